/*
 * Holds a table of locks in memory behind one mutex and copies changes to a store when there is
 * one. Requests to grant, refresh or release a lock first sweep out what has expired, then search
 * the table, change it, and pass the change to the store while the mutex is still held. Whether
 * two locks clash depends on their cleaned roots and on whether the upper one reaches down. Load
 * replaces the whole table, so it belongs before the first grant. The helpers that touch the table
 * or the store do not lock the mutex themselves, because it is not recursive.
 */
#include "backend/dav/locks.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "backend/fileutils/slashpath.h"
#include "backend/log/log.h"
#include "backend/strings/strings.h"

namespace dirvane::dav {

namespace {

namespace slashpath = fileutils::slashpath;

// Whether two locks' territories meet: one root holds the other and the upper one reaches it.
bool Overlap(std::string_view a_root, bool a_infinite, std::string_view b_root, bool b_infinite) {
  // Equal roots meet whatever the depths; cleaning makes "/a/" and "/a" the same root.
  if (slashpath::CleanAbs(a_root) == slashpath::CleanAbs(b_root)) return true;
  // Depth matters only for the upper lock: one on "/a" with depth infinity meets one on "/a/b",
  // while a depth-0 lock on "/a" does not.
  if (a_infinite && slashpath::Within(a_root, b_root)) return true;
  return b_infinite && slashpath::Within(b_root, a_root);
}

}  // namespace

std::int64_t ParseTimeout(std::string_view header) {
  // A list of choices in order of preference, separated by commas.
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = strings::TrimSpace(header.substr(0, comma));
    // The rest is cut off before the item is judged, so a `continue` below moves on to the next
    // choice and the loop ends after the last one.
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (strings::EqualFold(item, "Infinite")) return kMaxTimeout;
    constexpr std::string_view kSecond = "Second-";
    // A bare "Second-" has no digits and is passed over, hence `<=` rather than `<`.
    if (item.size() <= kSecond.size() ||
        !strings::EqualFold(item.substr(0, kSecond.size()), kSecond)) {
      continue;
    }
    std::string_view digits = item.substr(kSecond.size());
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // A number too big for 64 bits is still a wish for a long lock, so it gets the cap instead of
    // being skipped.
    if (ec == std::errc::result_out_of_range) return kMaxTimeout;
    // Parsing must use up the whole item: "Second-12x" stops early, and "Second--5" fails at once
    // because an unsigned parse takes no sign.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (seconds == 0) continue;
    // For example, 4100000000 comes out as 604800.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, kMaxTimeout));
  }
  return kDefaultTimeout;
}

// The 16 random bytes become 32 hex digits, cut 8-4-4-4-12; with four hyphens that is 36
// characters after the prefix.
errors::Result<std::string> NewLockToken() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return errors::Error::Message("no random bytes for a lock token");
  }
  // The low four bits stay random: 0xab becomes 0x4b.
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  std::string hex =
      strings::Hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  return "opaquelocktoken:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
         "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string BareToken(std::string_view text) {
  text = strings::TrimSpace(text);
  // The size check keeps front() and back() away from empty text. A lone "<" is returned as it is.
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') {
    text = strings::TrimSpace(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

bool Covers(const Lock& lock, std::string_view path) {
  if (slashpath::CleanAbs(lock.root) == slashpath::CleanAbs(path)) return true;
  return lock.infinite && slashpath::Within(lock.root, path);
}

// The store is a plain pointer that is never deleted here, so it must outlive the manager.
LockManager::LockManager(LockStore* store, Clock clock)
    : store_(store), clock_(clock ? std::move(clock) : Clock(strings::NowUnix)) {}

std::int64_t LockManager::Now() const { return clock_(); }

// The store is read before the mutex is taken; if that fails, the table stays as it was.
errors::Error LockManager::Load() {
  if (store_ == nullptr) return {};
  DV_ASSIGN_OR_RETURN(std::vector<Lock> stored, store_->All());
  std::lock_guard lock(mu_);
  locks_ = std::move(stored);
  DropExpiredLocked(Now());
  return {};
}

void LockManager::DropExpiredLocked(std::int64_t now) {
  // A lock ends at its expiry second, not after it: with `expires` 1060 it is gone at 1060.
  auto expired = [now](const Lock& l) { return l.expires <= now; };
  // The store is told first, while the tokens are still in the table.
  for (const Lock& l : locks_) {
    if (expired(l)) Unpersist(l.token);
  }
  std::erase_if(locks_, expired);
}

// Needs mu_ held and expired locks already dropped, since it does not look at `expires`. The
// result holds copies, which stay valid after the mutex is released.
std::vector<Lock> LockManager::ConflictingLocked(std::string_view path, bool exclusive,
                                                 bool infinite) const {
  std::vector<Lock> found;
  for (const Lock& l : locks_) {
    if (!exclusive && !l.exclusive) continue;  // shared locks coexist
    if (Overlap(l.root, l.infinite, path, infinite)) found.push_back(l);
  }
  return found;
}

errors::Result<Lock> LockManager::Create(const LockRequest& request) {
  DV_ASSIGN_OR_RETURN(std::string token, NewLockToken());
  Lock granted{.token = std::move(token),
               .root = slashpath::CleanAbs(request.root),
               .user = request.user,
               .exclusive = request.exclusive,
               .infinite = request.infinite,
               .owner_xml = request.owner_xml,
               .expires = 0,
               .lock_null = request.lock_null};
  {
    // The conflict check and the insertion share one hold of the mutex; otherwise two threads
    // could both find the place free and both get an exclusive lock.
    std::lock_guard lock(mu_);
    const std::int64_t now = Now();
    DropExpiredLocked(now);
    if (!ConflictingLocked(granted.root, granted.exclusive, granted.infinite).empty()) {
      return errors::ErrLocked;
    }
    // A zero or negative timeout is raised to one second, so a new lock is not born expired.
    granted.expires = now + std::clamp<std::int64_t>(request.timeout, 1, kMaxTimeout);
    locks_.push_back(granted);
    Persist(granted);
  }
  return granted;
}

errors::Result<Lock> LockManager::Refresh(std::string_view token, std::string_view path,
                                          UserId user, std::int64_t timeout) {
  const std::string bare = BareToken(token);
  std::lock_guard lock(mu_);
  const std::int64_t now = Now();
  DropExpiredLocked(now);
  for (Lock& l : locks_) {
    if (l.token != bare || l.user != user || !Covers(l, path)) continue;
    // The new time counts from now and replaces the old one, so a refresh can also shorten a lock.
    l.expires = now + std::clamp<std::int64_t>(timeout, 1, kMaxTimeout);
    Persist(l);
    return l;
  }
  return errors::ErrNotExist;
}

// The token and path are matched before the user, which is what tells a wrong holder from an
// unknown lock. Naming a path below an infinite lock's root releases the whole lock.
errors::Error LockManager::Unlock(std::string_view path, std::string_view token, UserId user) {
  const std::string bare = BareToken(token);
  std::lock_guard lock(mu_);
  DropExpiredLocked(Now());
  auto it = std::find_if(locks_.begin(), locks_.end(),
                         [&](const Lock& l) { return l.token == bare && Covers(l, path); });
  if (it == locks_.end()) return errors::ErrNotExist;
  if (it->user != user) return errors::ErrPermissionDenied;
  // This must come before the erase, which would leave `it->token` dangling.
  Unpersist(it->token);
  locks_.erase(it);
  return {};
}

std::vector<Lock> LockManager::Covering(std::string_view path) {
  std::lock_guard lock(mu_);
  DropExpiredLocked(Now());
  std::vector<Lock> found;
  for (const Lock& l : locks_) {
    if (Covers(l, path)) found.push_back(l);
  }
  return found;
}

std::vector<Lock> LockManager::Within(std::string_view path) {
  std::lock_guard lock(mu_);
  DropExpiredLocked(Now());
  std::vector<Lock> found;
  for (const Lock& l : locks_) {
    // Depth plays no part here: a lock counts by where its root lies, so one on an ancestor of
    // `path` is not found.
    if (slashpath::Within(path, l.root)) found.push_back(l);
  }
  return found;
}

// The answer can be out of date once the mutex is released; Create makes its own check.
std::vector<Lock> LockManager::Conflicting(std::string_view path, bool exclusive, bool infinite) {
  std::lock_guard lock(mu_);
  DropExpiredLocked(Now());
  return ConflictingLocked(path, exclusive, infinite);
}

void LockManager::Forget(std::string_view path) {
  std::lock_guard lock(mu_);
  // A lock rooted above `path` stays, even if it reaches down to it.
  auto gone = [path](const Lock& l) { return slashpath::Within(path, l.root); };
  for (const Lock& l : locks_) {
    if (gone(l)) Unpersist(l.token);
  }
  std::erase_if(locks_, gone);
}

void LockManager::Written(std::string_view path) {
  std::lock_guard lock(mu_);
  // Create stores cleaned roots, so the path has to be cleaned before a plain comparison.
  const std::string clean = slashpath::CleanAbs(path);
  for (Lock& l : locks_) {
    // The loop goes on after a match, since several shared locks may have the same root.
    if (!l.lock_null || l.root != clean) continue;
    l.lock_null = false;
    Persist(l);
  }
}

// A lock the store failed to keep still holds in this run; the failure only costs it the next
// restart, so it is logged rather than refused.
void LockManager::Persist(const Lock& lock) {
  if (store_ == nullptr) return;
  if (errors::Error err = store_->Save(lock); !err.ok()) {
    log::Print("could not store the lock on " + lock.root + ": " + err.message());
  }
}

// A failed delete is logged and goes no further; callers still drop the lock from memory.
void LockManager::Unpersist(const std::string& token) {
  if (store_ == nullptr) return;
  if (errors::Error err = store_->Delete(token); !err.ok()) {
    log::Print("could not remove a stored lock: " + err.message());
  }
}

}  // namespace dirvane::dav

// WebDAV write locks: the lock record, the store interface that keeps them across restarts, and
// the process-wide manager that grants, refreshes, finds and drops them. Paths here are the
// host paths of the locked resources, so that two accounts whose scopes overlap see one lock on
// one file, whatever each calls it in its own view.
#ifndef DIRVANE_BACKEND_DAV_LOCKS_H_
#define DIRVANE_BACKEND_DAV_LOCKS_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::dav {

using UserId = std::uint64_t;

struct Lock {
  std::string token;  // "opaquelocktoken:<uuid>"
  std::string root;   // the locked resource's host path, clean, without a trailing "/"
  UserId user = 0;    // who holds it
  bool exclusive = true;
  bool infinite = false;     // depth infinity
  std::string owner_xml;     // the <owner> element as sent, kept verbatim; may be empty
  std::int64_t expires = 0;  // Unix seconds
  // Created by LOCK on an unmapped URL: the empty file it made is still untouched.
  bool lock_null = false;
};

// Deliberate: see docs/BEHAVIOUR.md, "WebDAV: lock timeouts are capped at a week".
// How long a lock lives when the client asks for nothing, and the most it may ask for: a lock
// of a client that went away must not hold a file for good, and a week outlasts any editing
// session that refreshes its lock.
inline constexpr std::int64_t kDefaultTimeout = 3600;
inline constexpr std::int64_t kMaxTimeout = 7 * 24 * 3600;

// The seconds a `Timeout` header asks for (RFC 4918 10.7): the first "Second-N" or "Infinite"
// of its list that this server understands, capped at kMaxTimeout; kDefaultTimeout when the
// header is absent or names nothing understood.
std::int64_t ParseTimeout(std::string_view header);

// A new "opaquelocktoken:" URI with a random version-4 UUID.
errors::Result<std::string> NewLockToken();

// A lock token as the client sent it in a Lock-Token header or a Coded-URL: without its
// surrounding blanks and angle brackets, which some clients leave out.
std::string BareToken(std::string_view text);

// Whether a lock rooted at `root` with depth `infinite` covers `path` (the root itself, or a
// path below it for depth infinity).
bool Covers(const Lock& lock, std::string_view path);

class LockStore {
 public:
  virtual ~LockStore() = default;
  virtual errors::Result<std::vector<Lock>> All() = 0;
  // Inserts or replaces the lock with this token.
  virtual errors::Error Save(const Lock& lock) = 0;
  virtual errors::Error Delete(const std::string& token) = 0;
};

// What a client asks LOCK for.
struct LockRequest {
  std::string root;  // host path
  UserId user = 0;
  bool exclusive = true;
  bool infinite = false;
  std::string owner_xml;
  std::int64_t timeout = kDefaultTimeout;  // seconds, already capped
  bool lock_null = false;
};

// The locks of the process. Every method takes one mutex: the lock table is small and each
// call is short, while requests that look at it run on many threads. An expired lock is gone:
// every call drops the expired locks it meets, from the table and the store.
class LockManager {
 public:
  using Clock = std::function<std::int64_t()>;
  // `store` may be null (locks then live in memory only); `clock` gives Unix seconds and
  // defaults to the system's clock.
  explicit LockManager(LockStore* store, Clock clock = {});

  // Reads the stored locks, dropping the expired ones.
  errors::Error Load();

  // Grants a new lock. ErrLocked when it conflicts with a lock someone holds: an exclusive lock
  // conflicts with every other lock it overlaps, a shared one only with exclusive ones.
  errors::Result<Lock> Create(const LockRequest& request);
  // Gives the lock `token` a new timeout, when it covers `path` and `user` holds it;
  // ErrNotExist otherwise.
  errors::Result<Lock> Refresh(std::string_view token, std::string_view path, UserId user,
                               std::int64_t timeout);
  // Removes the lock `token` (with or without its angle brackets) that covers `path`:
  // ErrNotExist when no such lock covers it, ErrPermissionDenied when another user holds it.
  errors::Error Unlock(std::string_view path, std::string_view token, UserId user);
  // The locks on `path` or on an ancestor with depth infinity.
  std::vector<Lock> Covering(std::string_view path);
  // The locks rooted at or below `path`.
  std::vector<Lock> Within(std::string_view path);
  // The locks whose root conflicts with a new lock of this scope and depth on `path`.
  std::vector<Lock> Conflicting(std::string_view path, bool exclusive, bool infinite);
  // Drops the locks at and below `path`, after the resource was deleted or moved away.
  void Forget(std::string_view path);
  // The resource at `path` was written: a lock-null lock on it is an ordinary lock from now on.
  void Written(std::string_view path);

 private:
  std::int64_t Now() const;
  // With mu_ held: drops the expired locks.
  void DropExpiredLocked(std::int64_t now);
  std::vector<Lock> ConflictingLocked(std::string_view path, bool exclusive, bool infinite) const;
  void Persist(const Lock& lock);
  void Unpersist(const std::string& token);

  LockStore* store_;
  Clock clock_;
  std::mutex mu_;
  std::vector<Lock> locks_;
};

}  // namespace dirvane::dav

#endif  // DIRVANE_BACKEND_DAV_LOCKS_H_

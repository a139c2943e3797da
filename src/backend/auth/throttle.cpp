#include "backend/auth/throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace dirvane::auth {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

}  // namespace

LoginThrottle::LoginThrottle(Limits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)) {
  clients_.free_failures = limits_.free_failures_per_client;
  pairs_.free_failures = limits_.free_failures_per_pair;
  names_.free_failures = limits_.free_failures_per_name;
}

TimePoint LoginThrottle::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Gives the moment the key may try again, or now if it is free. With 3 free failures, a first wait
// of 1 s and a cap of 60 s, 3 failures give 1 s, 5 give 4 s, and 10 stop doubling at 64 s and give
// 60 s. Time runs from the last count, and entries that are old enough are dropped on the way.
TimePoint LoginThrottle::FreeAt(Table& table, const std::string& key, TimePoint now) {
  auto it = table.entries.find(key);
  if (it == table.entries.end()) return now;
  Entry& e = it->second;
  if (now - e.last >= limits_.forget_after) {
    Erase(table, key);
    return now;
  }
  const int past = e.failures - table.free_failures;
  if (past < 0) return now;
  // first_wait doubled `past` times, without overflowing on the way to the cap.
  auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.first_wait);
  const auto cap =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.max_wait);
  for (int i = 0; i < past && wait < cap; ++i) wait *= 2;
  return e.last + std::min(wait, cap);
}

void LoginThrottle::Count(Table& table, const std::string& key, TimePoint now) {
  auto [it, inserted] = table.entries.try_emplace(key);
  Entry& e = it->second;
  if (inserted) {
    table.recency.push_front(key);
  } else {
    // Moves the node to the front without allocating. The back is thus the key counted longest
    // ago, which is the one evicted below when the table is over its limit.
    table.recency.splice(table.recency.begin(), table.recency, e.order);
  }
  e.order = table.recency.begin();
  ++e.failures;
  e.last = now;
  while (table.entries.size() > limits_.max_keys) Erase(table, table.recency.back());
}

void LoginThrottle::Uncount(Table& table, const std::string& key) {
  auto it = table.entries.find(key);
  if (it == table.entries.end()) return;
  // The time of the last count is left alone, so taking one back lowers the wait but does not
  // restart it.
  if (--it->second.failures <= 0) Erase(table, key);
}

// The key may be a reference into the recency list itself, as when Count passes its last element.
// It must not be read once that node is erased, which is why the map entry goes by iterator.
void LoginThrottle::Erase(Table& table, const std::string& key) {
  auto it = table.entries.find(key);
  if (it == table.entries.end()) return;
  table.recency.erase(it->second.order);
  table.entries.erase(it);
}

std::int64_t LoginThrottle::Admit(std::string_view client, std::string_view username,
                                  Ticket* ticket) {
  ticket->client = ThrottleKeyOfAddress(client);
  ticket->pair = ThrottlePairKey(ticket->client, username);
  ticket->name = std::string(username);
  std::lock_guard lock(mu_);
  const TimePoint now = Now();
  if (std::int64_t wait = WaitLocked(ticket->client, ticket->pair, now)) return wait;
  ticket->delay = DelayLocked(ticket->name, now);
  Count(clients_, ticket->client, now);
  Count(pairs_, ticket->pair, now);
  Count(names_, ticket->name, now);
  return 0;
}

std::int64_t LoginThrottle::WaitOf(std::string_view client, std::string_view username) {
  const std::string key = ThrottleKeyOfAddress(client);
  std::lock_guard lock(mu_);
  return WaitLocked(key, ThrottlePairKey(key, username), Now());
}

void LoginThrottle::CountFailure(std::string_view client, std::string_view username) {
  const std::string key = ThrottleKeyOfAddress(client);
  std::lock_guard lock(mu_);
  const TimePoint now = Now();
  Count(clients_, key, now);
  Count(pairs_, ThrottlePairKey(key, username), now);
  Count(names_, std::string(username), now);
}

std::int64_t LoginThrottle::WaitLocked(const std::string& client, const std::string& pair,
                                       TimePoint now) {
  const TimePoint free_at = std::max(FreeAt(clients_, client, now), FreeAt(pairs_, pair, now));
  if (free_at <= now) return 0;
  // Whole seconds, rounded up: a client that waits as told is let through.
  const auto secs = std::chrono::ceil<std::chrono::seconds>(free_at - now).count();
  return std::max<std::int64_t>(secs, 1);
}

std::chrono::milliseconds LoginThrottle::DelayLocked(const std::string& name, TimePoint now) {
  auto it = names_.entries.find(name);
  if (it == names_.entries.end()) return std::chrono::milliseconds(0);
  if (now - it->second.last >= limits_.forget_after) {
    Erase(names_, name);
    return std::chrono::milliseconds(0);
  }
  const int past = it->second.failures - names_.free_failures;
  if (past < 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = limits_.first_delay;
  for (int i = 0; i < past && delay < limits_.max_delay; ++i) delay *= 2;
  return std::min(delay, limits_.max_delay);
}

void LoginThrottle::Refused(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  const TimePoint now = Now();
  for (auto [table, key] : {std::pair{&clients_, &ticket.client}, std::pair{&pairs_, &ticket.pair},
                            std::pair{&names_, &ticket.name}}) {
    if (auto it = table->entries.find(*key); it != table->entries.end()) {
      it->second.last = std::max(it->second.last, now);
    }
  }
}

void LoginThrottle::Succeeded(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  Uncount(clients_, ticket.client);
  Erase(pairs_, ticket.pair);
  Erase(names_, ticket.name);
}

void LoginThrottle::Failed(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  Uncount(clients_, ticket.client);
  Uncount(pairs_, ticket.pair);
  Uncount(names_, ticket.name);
}

std::string ThrottlePairKey(std::string_view client_key, std::string_view username) {
  std::string key(client_key);
  key.push_back('\n');
  key.append(username);
  return key;
}

std::string ThrottleKeyOfAddress(std::string_view address) {
  std::string text(address);
  unsigned char bytes[16];
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), bytes) != 1) {
    return text;
  }
  // This test has to come before the lower half is cleared: mapped addresses have eight zero bytes
  // in front, so they would otherwise share the key "::/64". They get the plain IPv4 text instead,
  // the same key as a direct IPv4 peer.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    char v4[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, bytes + 12, v4, sizeof v4) != nullptr) return v4;
    return text;
  }
  // Addresses that differ only in their last 64 bits share one key, so changing them within a
  // network does not give a new count.
  std::memset(bytes + 8, 0, 8);
  char v6[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes, v6, sizeof v6) == nullptr) return text;
  return std::string(v6) + "/64";
}

}  // namespace dirvane::auth

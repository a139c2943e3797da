/*
 * Makes clients wait after repeated logins, counting per address and per user name in two tables
 * of the same form. Admit checks both and, if neither asks for a wait, counts the attempt at once;
 * Succeeded and Failed later take counts back through the ticket, and an attempt reported to
 * neither stays counted. A table pairs a map with a list ordered by last count, and Count and
 * Erase must keep the two in step. The helpers that touch the tables do not lock, so their callers
 * hold mu_.
 */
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
  ticket->name = std::string(username);
  // Check and count share one lock, so parallel attempts see each other's counts. When a wait is
  // returned nothing was counted, and the ticket must not be handed to Succeeded or Failed.
  std::lock_guard lock(mu_);
  const TimePoint now = Now();
  if (std::int64_t wait = WaitLocked(ticket->client, ticket->name, now)) return wait;
  Count(clients_, ticket->client, now);
  Count(names_, ticket->name, now);
  return 0;
}

std::int64_t LoginThrottle::WaitOf(std::string_view client, std::string_view username) {
  std::lock_guard lock(mu_);
  return WaitLocked(ThrottleKeyOfAddress(client), std::string(username), Now());
}

void LoginThrottle::CountFailure(std::string_view client, std::string_view username) {
  std::lock_guard lock(mu_);
  const TimePoint now = Now();
  Count(clients_, ThrottleKeyOfAddress(client), now);
  Count(names_, std::string(username), now);
}

std::int64_t LoginThrottle::WaitLocked(const std::string& client, const std::string& name,
                                       TimePoint now) {
  const TimePoint free_at = std::max(FreeAt(clients_, client, now), FreeAt(names_, name, now));
  if (free_at <= now) return 0;
  // Whole seconds, rounded up: a client that waits as told is let through.
  const auto secs = std::chrono::ceil<std::chrono::seconds>(free_at - now).count();
  return std::max<std::int64_t>(secs, 1);
}

void LoginThrottle::Succeeded(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  // The address gets back this one attempt and keeps its earlier failures, whereas the name starts
  // afresh.
  Uncount(clients_, ticket.client);
  Erase(names_, ticket.name);
}

void LoginThrottle::Failed(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  Uncount(clients_, ticket.client);
  Uncount(names_, ticket.name);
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

// Slows down password guessing. Failed logins are counted per client address and per user
// name; past a few failures each key must wait, twice as long after every further failure, up
// to a cap. The counts live in memory only, are bounded in number, and are forgotten after a
// quiet spell.
#ifndef DIRVANE_BACKEND_AUTH_THROTTLE_H_
#define DIRVANE_BACKEND_AUTH_THROTTLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dirvane::auth {

// How many failures are free, how the wait grows, and how much is remembered.
struct LoginLimits {
  // Failures a key may have before it must wait. Many people can share one address, so
  // addresses get more than names.
  int free_failures_per_name = 5;
  int free_failures_per_client = 20;
  // The wait after the first failure past the free ones; it doubles with each further one.
  std::chrono::seconds first_wait{1};
  std::chrono::seconds max_wait{15 * 60};
  // A key without a failure for this long starts afresh. Longer than max_wait, so that
  // sitting out the longest wait does not also reset the count.
  std::chrono::seconds forget_after{60 * 60};
  // Keys kept of each kind; the least recently failed go first.
  std::size_t max_keys = 10000;
};

class LoginThrottle {
 public:
  using Limits = LoginLimits;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An attempt that was let through, to be settled with Refused, Succeeded or Failed.
  struct Ticket {
    std::string client;
    std::string name;
  };

  // `clock` stands in for the steady clock when given (tests).
  explicit LoginThrottle(Limits limits = Limits(), Clock clock = nullptr);

  // Lets an attempt of `client` (an address) for `username` through and counts it as a failure
  // until it is settled, so that concurrent guesses cannot all slip past the count. Gives the
  // whole seconds to wait instead when either key must wait (nothing is counted then).
  std::int64_t Admit(std::string_view client, std::string_view username, Ticket* ticket);
  // The credentials were wrong: the attempt stays counted.
  void Refused(const Ticket& ticket) { (void)ticket; }
  // The credentials were right: the name starts afresh, and the attempt no longer counts
  // against the address.
  void Succeeded(const Ticket& ticket);
  // The attempt ended in a failure of the server, which says nothing about the credentials.
  void Failed(const Ticket& ticket);

  // For attempts too cheap to hold a count while they run (a lookup): the whole seconds
  // `client` or `username` must still wait, counting nothing, and the count of one failure
  // found afterwards. Concurrent attempts can then pass the count together, each once.
  std::int64_t WaitOf(std::string_view client, std::string_view username);
  void CountFailure(std::string_view client, std::string_view username);

 private:
  struct Entry {
    int failures = 0;
    std::chrono::steady_clock::time_point last;
    std::list<std::string>::iterator order;  // position in the recency list
  };
  struct Table {
    int free_failures = 0;
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> recency;  // most recently failed first
  };

  std::chrono::steady_clock::time_point Now() const;
  // WaitOf with mu_ held and the keys made.
  std::int64_t WaitLocked(const std::string& client, const std::string& name,
                          std::chrono::steady_clock::time_point now);
  // The time `key` may try again; a past time when it may now. Forgets a stale entry.
  std::chrono::steady_clock::time_point FreeAt(Table& table, const std::string& key,
                                               std::chrono::steady_clock::time_point now);
  void Count(Table& table, const std::string& key, std::chrono::steady_clock::time_point now);
  void Uncount(Table& table, const std::string& key);
  void Erase(Table& table, const std::string& key);

  Limits limits_;
  Clock clock_;
  std::mutex mu_;
  Table clients_;
  Table names_;
};

// The key an address is counted under: the address itself, but an IPv6 address by its /64
// network, since a single host is commonly handed a whole /64 to pick from.
std::string ThrottleKeyOfAddress(std::string_view address);

}  // namespace dirvane::auth

#endif  // DIRVANE_BACKEND_AUTH_THROTTLE_H_

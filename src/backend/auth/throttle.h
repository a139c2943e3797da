// Slows down password guessing. Failed logins are counted per client address with the user name
// it tried, and per client address alone; past a few failures each key must wait, twice as long
// after every further failure, up to a cap. Failures of one name from any address only slow its
// answers a little: a name must never be refused outright for what others did with it, or any
// stranger could lock its owner out for good with one guess per wait. The counts live in memory
// only, are bounded in number, and are forgotten after a quiet spell.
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
  // Failures a key may have before it must wait: an address for one name, and an address for
  // all names. Many people can share one address, so it gets more on its own.
  int free_failures_per_pair = 5;
  int free_failures_per_client = 20;
  // The wait after the first failure past the free ones; it doubles with each further one.
  std::chrono::seconds first_wait{1};
  std::chrono::seconds max_wait{15 * 60};
  // Failures of one name from all addresses before its answers are slowed, and the delay: it
  // doubles with each further failure up to max_delay, which is short enough that the right
  // password still gets in at once for every human purpose.
  int free_failures_per_name = 5;
  std::chrono::milliseconds first_delay{100};
  std::chrono::milliseconds max_delay{1000};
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
    std::string pair;
    std::string name;
    // How long to hold the answer back: the name has failed often of late, from anywhere.
    std::chrono::milliseconds delay{0};
  };

  // `clock` stands in for the steady clock when given (tests).
  explicit LoginThrottle(Limits limits = Limits(), Clock clock = nullptr);

  // Lets an attempt of `client` (an address) for `username` through and counts it as a failure
  // until it is settled, so that concurrent guesses cannot all slip past the count. Gives the
  // whole seconds to wait instead when the address must wait, for this name or for all
  // (nothing is counted then). The name's own count never makes an attempt wait; it sets the
  // ticket's delay.
  std::int64_t Admit(std::string_view client, std::string_view username, Ticket* ticket);
  // The credentials were wrong: the attempt stays counted, and the wait runs from now, since an
  // answer held back by the delay must not have sat out the wait already.
  void Refused(const Ticket& ticket);
  // The credentials were right: the name and the address with it start afresh, and the attempt
  // no longer counts against the address.
  void Succeeded(const Ticket& ticket);
  // The attempt ended in a failure of the server, which says nothing about the credentials.
  void Failed(const Ticket& ticket);

  // For attempts too cheap to hold a count while they run (a lookup): the whole seconds
  // `client` must still wait, for `username` or for all, counting nothing; and the count of one
  // failure found afterwards. Concurrent attempts can then pass the count together, each once.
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
  std::int64_t WaitLocked(const std::string& client, const std::string& pair,
                          std::chrono::steady_clock::time_point now);
  // The delay the failures of `name` call for now.
  std::chrono::milliseconds DelayLocked(const std::string& name,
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
  Table pairs_;
  Table names_;
};

// The key of an address trying a name: the address key first, since no address holds a line
// break.
std::string ThrottlePairKey(std::string_view client_key, std::string_view username);

// The key an address is counted under: the address itself, but an IPv6 address by its /64
// network, since a single host is commonly handed a whole /64 to pick from.
std::string ThrottleKeyOfAddress(std::string_view address);

}  // namespace dirvane::auth

#endif  // DIRVANE_BACKEND_AUTH_THROTTLE_H_

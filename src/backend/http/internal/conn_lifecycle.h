// The life of one connection as the threads that share it see it: one state in one atomic word,
// changed only through the named transitions below. Each is a compare-and-swap that succeeds
// only from the states listed for it, and says whether it won. When two threads race from
// one state, the first compare-and-swap takes it and the other finds it gone and loses.
//
// Three kinds of thread touch a connection:
// - the worker serving it: a poller worker, or the connection's own thread when it cannot park;
// - the acceptor, which evicts connections to make room (under the table's lock);
// - the watchdog, the timer that shuts sockets whose deadline passed.
//
//   transition       from                                      to         taken by
//   ---------------  ----------------------------------------  ---------  --------
//   BeginHandshake   kIdle                                     kBusy      worker
//   EndHandshake     kBusy                                     kIdle      worker
//   BeginRead        kIdle                                     kReading   worker
//   EndRead(got)     kReading                                  kBusy      worker   (got > 0)
//                    kReading                                  kIdle      worker   (got == 0)
//   EndRequest       kBusy                                     kIdle      worker
//   BeginFarewell    kIdle, kBusy, kTimedOut                   kFarewell  worker
//   TryEvictIdle     kIdle                                     kEvicted   acceptor
//   TryEvictEnding   kFarewell, kTimedOut                      kEvicted   acceptor
//   DeadlinePassed   kIdle, kReading, kBusy, kFarewell,        kTimedOut  watchdog
//                    kTimedOut
//
//   state      what eviction may do to it
//   ---------  -------------------------------------------------------------------------------
//   kIdle      evict it, first choice, unless input waits unread (a request already sent)
//   kReading   nothing; a newcomer waits for the read, which may find the client gone
//   kBusy      nothing
//   kTimedOut  evict it, second choice: its socket is shut and it ends anyway
//   kFarewell  evict it, second choice: cutting a goodbye short loses at most the delivery of
//              an answer already written
//   kEvicted   nothing more; until its worker closes it, it counts against Limits::max_closing
//
// Consequences worth knowing:
// - A read that takes a request's first bytes is never cut by eviction: BeginRead and
//   TryEvictIdle race for kIdle, and the loser of the two does nothing.
// - A deadline is sticky: once kTimedOut, the connection is never idle or busy again, so a
//   request that completed after its deadline does not keep the connection alive.
// - kEvicted is final. Its socket is shut both ways, so a passing deadline has nothing to add.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_CONN_LIFECYCLE_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_CONN_LIFECYCLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace dirvane::http::internal {

enum class ConnState : std::uint8_t {
  // Nothing of a request in progress: accepted and waiting for its first bytes, or kept alive
  // between requests. Closing it loses nothing a client would not retry.
  kIdle,
  // A read of an idle connection is under way: the bytes it takes are no longer unread input,
  // yet until it ends they are not a request begun either.
  kReading,
  // A request is under way: its TLS handshake, its head arriving, its handler, a websocket.
  kBusy,
  // A deadline passed and the watchdog shut the socket; the worker finds out at its next read
  // or write.
  kTimedOut,
  // Saying goodbye: the answer is out and the connection ends by itself shortly.
  kFarewell,
  // Shut both ways to make room for a newcomer.
  kEvicted,
};

// For test failures and log lines.
constexpr std::string_view ConnStateName(ConnState s) {
  switch (s) {
    case ConnState::kIdle:
      return "idle";
    case ConnState::kReading:
      return "reading";
    case ConnState::kBusy:
      return "busy";
    case ConnState::kTimedOut:
      return "timed out";
    case ConnState::kFarewell:
      return "farewell";
    case ConnState::kEvicted:
      return "evicted";
  }
  return "?";
}

class ConnLifecycle {
 public:
  ConnLifecycle() = default;
  ConnLifecycle(const ConnLifecycle&) = delete;
  ConnLifecycle& operator=(const ConnLifecycle&) = delete;

  ConnState state() const { return state_.load(std::memory_order_acquire); }

  bool BeginHandshake() { return Move({ConnState::kIdle}, ConnState::kBusy); }
  bool EndHandshake() { return Move({ConnState::kBusy}, ConnState::kIdle); }
  bool BeginRead() { return Move({ConnState::kIdle}, ConnState::kReading); }
  // `got` is what the read took; 0 when the client was gone.
  bool EndRead(std::size_t got) {
    return Move({ConnState::kReading}, got > 0 ? ConnState::kBusy : ConnState::kIdle);
  }
  bool EndRequest() { return Move({ConnState::kBusy}, ConnState::kIdle); }
  bool BeginFarewell() {
    return Move({ConnState::kIdle, ConnState::kBusy, ConnState::kTimedOut}, ConnState::kFarewell);
  }
  bool TryEvictIdle() { return Move({ConnState::kIdle}, ConnState::kEvicted); }
  bool TryEvictEnding() {
    return Move({ConnState::kFarewell, ConnState::kTimedOut}, ConnState::kEvicted);
  }
  // The caller shuts the socket only when this wins.
  bool DeadlinePassed() {
    return Move({ConnState::kIdle, ConnState::kReading, ConnState::kBusy, ConnState::kFarewell,
                 ConnState::kTimedOut},
                ConnState::kTimedOut);
  }

 private:
  // From whichever of `from` holds now to `to`; false when the state is none of them.
  bool Move(std::initializer_list<ConnState> from, ConnState to) {
    ConnState now = state_.load(std::memory_order_acquire);
    while (IsOneOf(now, from)) {
      // A failed exchange loads the state that won, which the loop tests again.
      if (state_.compare_exchange_weak(now, to, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  }

  static bool IsOneOf(ConnState s, std::initializer_list<ConnState> set) {
    for (ConnState x : set) {
      if (x == s) return true;
    }
    return false;
  }

  std::atomic<ConnState> state_{ConnState::kIdle};
};

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_CONN_LIFECYCLE_H_

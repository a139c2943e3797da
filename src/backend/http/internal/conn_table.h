// The live connections of a listener, their deadlines and the cap on how many there are.
//
// A connection is served by blocking reads and writes, and waits between requests parked in
// the poller. Neither a blocked call nor a parked wait can be given a deadline directly, so each
// connection publishes the moment its current operation must have finished, and one watchdog
// thread per listener shuts the socket of any connection that missed it: the blocked call then
// returns, or the parked socket turns readable, and the connection ends.
//
// What the other threads may do to a connection (evict it, time it out) follows from its one
// state, a ConnLifecycle (conn_lifecycle.h, with the table of its transitions). The phase below
// is the serving thread's own: it only chooses which deadline applies.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_CONN_TABLE_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_CONN_TABLE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "backend/http/internal/conn_lifecycle.h"

namespace dirvane::http::internal {

// Zero turns a deadline off.
struct Limits {
  // From accept (covering a TLS handshake), or from the first byte of a later request, to the
  // end of the request head.
  std::chrono::milliseconds read_header{0};
  // Between requests on a kept-alive connection.
  std::chrono::milliseconds idle{0};
  // Longest wait for the next byte of a request body.
  std::chrono::milliseconds read{0};
  // Longest wait for the client to take the next byte of an answer.
  std::chrono::milliseconds write{0};
  // Open connections at most; at least 1.
  std::size_t max_connections = 1;
  // Sockets on their way out (evicted but not yet closed by their thread, or refused and
  // lingering) at most. They still hold descriptors, so an idle flood that evicts faster than
  // the evicted close must not push the process past its descriptor limit.
  std::size_t max_closing = 256;
};

class ConnTable;

// The deadline and the state of one connection. The thread serving the connection arms the
// deadline around each blocking operation and before parking; the watchdog and the accept loop
// only read it, and shut the socket when the connection's state lets them.
class ConnWatch {
 public:
  enum class Phase {
    kStart,    // accepted, first request not begun
    kIdle,     // kept alive between requests
    kHead,     // a request head is arriving
    kRequest,  // the request is being handled
    // Taken over as a websocket: waiting for the client's next message has no bound (a
    // terminal may sit unused), but a client that stops taking what is sent is still cut.
    kUpgraded,
  };

  ConnWatch(const ConnWatch&) = delete;
  ConnWatch& operator=(const ConnWatch&) = delete;
  ~ConnWatch();

  void Enter(Phase phase);
  Phase phase() const { return phase_; }

  // Around each read from the peer; `got` is what arrived (0 at its end or on failure).
  void BeginRead();
  void EndRead(std::size_t got);
  // Before each write and after each part of it that went out: the client must take the next
  // byte within the write deadline, however long the whole answer takes.
  void BeginWrite();
  void EndWrite();
  // Waiting parked for the next request, with no read in progress: the phase's deadline holds
  // as it would for a read, and the resumed read arms it again.
  void Park();
  // The TLS handshake: its reads and writes run inside the TLS library.
  void BeginHandshake();
  void EndHandshake();
  // The farewell (TLS close alert, reading away late input) gets a short bound of its own.
  void BeginFarewell();
  // A farewell that waits parked for late input: the socket's receiving side is shut after
  // `linger`, which wakes it for the last time.
  void Linger(std::chrono::milliseconds linger);
  // Stops watching; nobody touches the descriptor afterwards. Must come before it is closed.
  void Detach();

  ConnState state() const { return life_.state(); }
  // Whether a deadline passed and the socket was shut because of it.
  bool TimedOut() const { return state() == ConnState::kTimedOut; }
  // Whether the connection was shut to make room for a new one.
  bool Evicted() const { return state() == ConnState::kEvicted; }

 private:
  friend class ConnTable;
  ConnWatch(std::shared_ptr<ConnTable> table, int fd);

  void Arm(std::chrono::steady_clock::time_point at, int how);
  void Disarm();

  std::shared_ptr<ConnTable> table_;
  const int fd_;
  // Steady-clock nanoseconds; 0 for none. The watchdog takes it back to 0 by compare-and-swap
  // when it passed, so a deadline the connection moved on meanwhile is left alone.
  std::atomic<std::int64_t> deadline_{0};
  // How the watchdog shuts the socket when the deadline passes (SHUT_RD or SHUT_RDWR).
  std::atomic<int> shut_how_{0};
  ConnLifecycle life_;
  // Owned by the thread serving the connection.
  Phase phase_ = Phase::kStart;
  std::chrono::steady_clock::time_point phase_deadline_{};
  // Owned by the table, under its lock.
  bool attached_ = false;
  std::uint64_t delivery_mark_ = 0;
  std::list<ConnWatch*>::iterator pos_;
};

class ConnTable : public std::enable_shared_from_this<ConnTable> {
 public:
  static std::shared_ptr<ConnTable> Create(const Limits& limits);
  ~ConnTable();
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;

  struct Admission {
    // Null when the connection is not admitted.
    std::unique_ptr<ConnWatch> watch;
    // Not admitted only for now: connections shut to make room are still closing, or one is
    // being read that may find its client gone. Room may come shortly, so the caller should
    // try again for a moment rather than turn the client away.
    bool retry = false;
  };
  // Watches the connection just accepted on `fd`. At the cap the oldest idle connection is
  // shut to make room, else the oldest that is ending anyway; when there is none, the caller
  // turns `fd` away.
  Admission Admit(int fd);

  const Limits& limits() const { return limits_; }
  std::size_t size() const;

 private:
  friend class ConnWatch;
  explicit ConnTable(const Limits& limits);
  void Remove(ConnWatch* watch);
  // Shuts one connection to make room, as its state allows (see conn_lifecycle.h); false when
  // none may go. Under the lock.
  bool EvictOne();
  void Watchdog();

  const Limits limits_;
  const std::chrono::milliseconds tick_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  // In accept order, so the first idle one is the oldest.
  std::list<ConnWatch*> watches_;
  std::size_t leaving_ = 0;  // evicted but not yet gone
  std::thread watchdog_;
};

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_CONN_TABLE_H_

// Every fixed duration and spin count of the transport, with the reason for its value.
//
// The deadlines a client is held to (head, idle, body, write) are options (ServerOptions), not
// these. What is here are the server's own rhythms: how long it waits for room, for a goodbye,
// for a worker. A test never asserts a bound equal to one of them; tests wait for the thing
// itself, with a patience far beyond any of these.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_TIMING_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_TIMING_H_

#include <chrono>
#include <cstddef>

namespace dirvane::http::internal {

// ---- Accepting and the connection cap (accept_loop.cpp)

// A temporary accept failure (out of descriptors or memory) is retried after this pause, which
// doubles on each failure in a row up to kAcceptBackoffMax. Shorter would spin the accepting
// thread while nothing can succeed. Longer would leave clients in the backlog long after
// descriptors came free.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
// A second is as long as a client should queue unseen while the process is out of descriptors.
// Longer backoffs would outlast the client's own patience.
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// How long a newcomer at the cap waits, at most, for room that is on its way: evicted
// connections still closing, or a read that may find its client gone. Closing takes
// microseconds to a few milliseconds, so this is generous. Much shorter, and a loaded machine
// answers 503 to clients it could have served. Much longer, and a table full of busy
// connections stalls every client queued behind the newcomer.
inline constexpr std::chrono::milliseconds kClosingWait{1000};
// How often that newcomer looks again meanwhile. Room usually comes within this, and a timer
// of a millisecond costs the accepting thread nothing. Much longer would add its whole length
// to the newcomer's first answer.
inline constexpr std::chrono::milliseconds kClosingRetry{1};

// A refused client's socket is read away for this long before it is closed. A request that
// arrives after the 503 would otherwise make the kernel reset the connection, and the reset
// can destroy the answer before the client reads it. A second covers the client's request
// still in flight on any network. Much longer keeps the descriptors of clients that were
// turned away, which is what the refusal was to save. Much shorter loses answers to resets.
inline constexpr std::chrono::milliseconds kRefusedLinger{1000};

// Repeated conditions (a full table, no descriptors) are logged once per this at most, with a
// count of those held back. A flood of refusals then costs the log a line a second.
inline constexpr std::chrono::seconds kLogEvery{1};

// ---- A connection's life (connection.cpp, socket_conn.cpp, conn_table.cpp)

// How long a closing connection reads away what its client still sends. Unread input at close
// makes the kernel reset the connection, and the reset can destroy the last answer before the
// client read it. So the sending side is shut first and late input discarded for a moment. Half
// a second covers a client's round trip on any sane network. Much longer keeps the
// descriptors of clients that are gone, and under an idle flood those count against the cap.
inline constexpr std::chrono::milliseconds kFarewellLinger{500};

// The longest a farewell may take in all, TLS close alert included, before the watchdog shuts
// the socket. It only has to stop a client that stopped reading from holding a closing
// connection forever. It is well above kFarewellLinger, so it never cuts a normal goodbye.
inline constexpr std::chrono::milliseconds kCloseGrace{5000};

// The watchdog looks this often: a quarter of the shortest deadline in force (kCloseGrace
// included), kept between the two bounds below, so a deadline is kept to within a quarter of
// its length. The floor stops a deadline of a few milliseconds from turning the watchdog into
// a busy scan of every connection. The ceiling keeps long deadlines, and the farewell's
// grace, to within a quarter of a second. A ceiling of seconds would let a socket outlive its
// deadline by that long, holding a descriptor the cap counts.
inline constexpr int kWatchdogLooksPerDeadline = 4;
inline constexpr std::chrono::milliseconds kWatchdogTickMin{10};
inline constexpr std::chrono::milliseconds kWatchdogTickMax{250};

// ---- The worker pool (poller.cpp)

// A worker that just finished polls for the next ready connection this many times, yielding
// in between (about 100 µs), before it sleeps in the kernel. Under load the next connection is
// ready within microseconds, and sleeping and being woken for it costs more than the request.
// At 10,000 connections a third of the time went into switching. Yielding gives the processor
// to anything else runnable, so the look costs a busy machine nothing. Many more polls would
// burn an idle machine's processor for nothing.
inline constexpr int kSpinPolls = 256;

// A worker waiting this long without input retires, unless it is the last of its set. Shorter
// would let a burst's workers be torn down and started again on every burst. Longer keeps a
// thread stack per worker of the last burst for nothing.
inline constexpr std::chrono::milliseconds kRetireAfter{15000};

// How long every worker of a set may be blocked in its job, in the kernel, before another is
// started. Two milliseconds tell a worker waiting for a disk or a stalled client from one
// between two quick system calls. Much shorter starts workers for blocks that would have ended
// by themselves. Much longer lets one stalled client hold up the other connections of its set
// that long.
inline constexpr std::chrono::milliseconds kStallLook{2};
// How many of those looks a set may go without a finished job, while its workers run on a
// processor, before another worker is started all the same (20 ms), if the machine has a
// processor to spare. Busy workers will be done soon, and more of them only compete for the
// same processors. But a handler that computes for long must not starve the connections
// parked behind it while a processor could serve them.
inline constexpr int kBusyLooks = 10;
// The workers a set may have for such busy stretches whatever the machine's load. A few let
// the scheduler share a processor between long computations and the quick requests behind
// them. Many more on a machine whose processors are all taken only queue for them, and each
// keeps a stack and a share of the heap while it lives: memory grows with the thread count.
inline constexpr std::size_t kBusyWorkersPerSet = 2;

// How long after a worker retires the heap is trimmed. The wait lets the thread finish
// exiting (its thread-local state is freed last) and lets the rest of a wave of retirements
// share the trim. Much shorter trims before the thread's memory is free. Much longer keeps a
// burst's memory that much longer; the trim itself costs a few milliseconds.
inline constexpr std::chrono::milliseconds kTrimDelay{200};

// After a failed wait for input (other than an interruption), a worker pauses this long
// before it waits again. The failure is unexpected. Without the pause, a wait that keeps
// failing would spin a processor, and the pause is short enough to lose no client.
inline constexpr std::chrono::milliseconds kWaitFailurePause{10};

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_TIMING_H_

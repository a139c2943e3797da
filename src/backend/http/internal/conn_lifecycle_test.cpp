/*
 * Checks the connection state machine in three ways, from plain to concurrent. A table walks each
 * step from each state on one thread; a list of pairs plays both orders of chosen races by hand;
 * and the stress tests let real threads collide on the same connection and check who won and where
 * it ended. The three share a small vocabulary: a step is a value that Take turns into the call
 * and its verdict, and Reach drives a fresh connection into the starting state. The stress tests
 * can't know which order a round took, so they assert only what holds in every order.
 */
#include "backend/http/internal/conn_lifecycle.h"

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dirvane::http::internal {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConnState and outside the unnamed one below. With it, a failed comparison prints "idle" rather
// than the raw bytes of the enum.
void PrintTo(ConnState s, std::ostream* os) { *os << ConnStateName(s); }

namespace {

// The transitions as values, so that tables and threads can carry them. EndRead counts as two
// steps because its target depends on the bytes it got: kBusy for some, kIdle for none.
enum class Step {
  kBeginHandshake,
  kEndHandshake,
  kBeginRead,
  kEndReadSome,     // the read took bytes
  kEndReadNothing,  // the read found the client gone
  kEndRequest,
  kBeginFarewell,
  kTryEvictIdle,
  kTryEvictEnding,
  kDeadlinePassed,
};

std::string_view StepName(Step t) {
  switch (t) {
    case Step::kBeginHandshake:
      return "BeginHandshake";
    case Step::kEndHandshake:
      return "EndHandshake";
    case Step::kBeginRead:
      return "BeginRead";
    case Step::kEndReadSome:
      return "EndRead(some)";
    case Step::kEndReadNothing:
      return "EndRead(0)";
    case Step::kEndRequest:
      return "EndRequest";
    case Step::kBeginFarewell:
      return "BeginFarewell";
    case Step::kTryEvictIdle:
      return "TryEvictIdle";
    case Step::kTryEvictEnding:
      return "TryEvictEnding";
    case Step::kDeadlinePassed:
      return "DeadlinePassed";
  }
  return "?";
}

// Returns the transition's own verdict, true when it won. A new Step needs a case here and in
// StepName, or it falls through to false and "?".
bool Take(ConnLifecycle& life, Step t) {
  switch (t) {
    case Step::kBeginHandshake:
      return life.BeginHandshake();
    case Step::kEndHandshake:
      return life.EndHandshake();
    case Step::kBeginRead:
      return life.BeginRead();
    case Step::kEndReadSome:
      // Any count above zero does the same; 100 has no meaning of its own.
      return life.EndRead(100);
    case Step::kEndReadNothing:
      return life.EndRead(0);
    case Step::kEndRequest:
      return life.EndRequest();
    case Step::kBeginFarewell:
      return life.BeginFarewell();
    case Step::kTryEvictIdle:
      return life.TryEvictIdle();
    case Step::kTryEvictEnding:
      return life.TryEvictEnding();
    case Step::kDeadlinePassed:
      return life.DeadlinePassed();
  }
  return false;
}

// The order matters: column i of the transition table below is the outcome from kStates[i], so the
// two must change together.
constexpr std::array<ConnState, 6> kStates = {
    ConnState::kIdle,     ConnState::kReading,  ConnState::kBusy,
    ConnState::kTimedOut, ConnState::kFarewell, ConnState::kEvicted,
};

// Brings a new connection to `s` by the way a real one gets there.
void Reach(ConnLifecycle& life, ConnState s) {
  // Expects a connection still in kIdle, the state it is constructed in. The verdicts of the steps
  // are dropped, as the assertion at the end would catch a step that was refused.
  switch (s) {
    case ConnState::kIdle:
      break;
    case ConnState::kReading:
      life.BeginRead();
      break;
    case ConnState::kBusy:
      life.BeginRead();
      life.EndRead(100);
      break;
    case ConnState::kTimedOut:
      life.DeadlinePassed();
      break;
    case ConnState::kFarewell:
      life.BeginFarewell();
      break;
    case ConnState::kEvicted:
      life.TryEvictIdle();
      break;
  }
  // A failed ASSERT returns from Reach alone; the caller goes on with the failure recorded.
  ASSERT_EQ(life.state(), s);
}

// Ten steps from six states make 60 cases, refusals included, so a transition that starts to
// accept one state too many fails here as surely as one that accepts too few.
TEST(ConnLifecycleTest, EveryTransitionFromEveryState) {
  // An empty optional is not the same as an unchanged state: DeadlinePassed from kTimedOut ends in
  // kTimedOut and still reports that it won.
  constexpr std::optional<ConnState> no;  // refused: the state stays as it was
  constexpr ConnState kIdle = ConnState::kIdle, kReading = ConnState::kReading,
                      kBusy = ConnState::kBusy, kTimedOut = ConnState::kTimedOut,
                      kFarewell = ConnState::kFarewell, kEvicted = ConnState::kEvicted;
  const struct {
    Step step;
    // What the step leads to from each of kStates, in their order.
    std::array<std::optional<ConnState>, 6> to;
  } table[] = {
      //                          kIdle      kReading   kBusy      kTimedOut  kFarewell  kEvicted
      {Step::kBeginHandshake, {{kBusy, no, no, no, no, no}}},
      {Step::kEndHandshake, {{no, no, kIdle, no, no, no}}},
      {Step::kBeginRead, {{kReading, no, no, no, no, no}}},
      {Step::kEndReadSome, {{no, kBusy, no, no, no, no}}},
      {Step::kEndReadNothing, {{no, kIdle, no, no, no, no}}},
      {Step::kEndRequest, {{no, no, kIdle, no, no, no}}},
      {Step::kBeginFarewell, {{kFarewell, no, kFarewell, kFarewell, no, no}}},
      {Step::kTryEvictIdle, {{kEvicted, no, no, no, no, no}}},
      {Step::kTryEvictEnding, {{no, no, no, kEvicted, kEvicted, no}}},
      {Step::kDeadlinePassed, {{kTimedOut, kTimedOut, kTimedOut, kTimedOut, kTimedOut, no}}},
  };
  for (const auto& row : table) {
    for (std::size_t i = 0; i < kStates.size(); ++i) {
      SCOPED_TRACE(std::string(StepName(row.step)) + " from " +
                   std::string(ConnStateName(kStates[i])));
      // A fresh connection for each case, since the step before may have moved the last one, and
      // kEvicted can't be left again.
      ConnLifecycle life;
      Reach(life, kStates[i]);
      // For example, BeginFarewell from kBusy (i = 2) must win and end in kFarewell; from kReading
      // (i = 1) its entry is empty, so it must return false and leave kReading.
      EXPECT_EQ(Take(life, row.step), row.to[i].has_value());
      EXPECT_EQ(life.state(), row.to[i].value_or(kStates[i]));
    }
  }
}

// Two threads' transitions from one state, interleaved one way and then the other. The
// compare-and-swap makes the real race come out as one of these orders, whole.
TEST(ConnLifecycleTest, RacingTransitionsInEitherOrder) {
  // The second step wins only if it accepts the state the first one left. From kBusy,
  // BeginFarewell leads to kFarewell, which DeadlinePassed accepts, so both win and the end is
  // kTimedOut.
  const struct {
    std::string_view why;
    ConnState from;
    Step first, second;
    bool first_wins, second_wins;
    ConnState end;
  } races[] = {
      {"an evicted connection's read finds the socket shut", ConnState::kIdle, Step::kTryEvictIdle,
       Step::kBeginRead, true, false, ConnState::kEvicted},
      {"a read under way is not evicted: it may take a request's first bytes", ConnState::kIdle,
       Step::kBeginRead, Step::kTryEvictIdle, true, false, ConnState::kReading},
      {"an evicted connection says no goodbye", ConnState::kIdle, Step::kTryEvictIdle,
       Step::kBeginFarewell, true, false, ConnState::kEvicted},
      {"a connection saying goodbye is no longer an idle victim", ConnState::kIdle,
       Step::kBeginFarewell, Step::kTryEvictIdle, true, false, ConnState::kFarewell},
      {"an evicted connection is not shut again by its deadline", ConnState::kIdle,
       Step::kTryEvictIdle, Step::kDeadlinePassed, true, false, ConnState::kEvicted},
      {"a timed-out connection is not an idle victim", ConnState::kIdle, Step::kDeadlinePassed,
       Step::kTryEvictIdle, true, false, ConnState::kTimedOut},
      {"a handshake under way is not evicted", ConnState::kIdle, Step::kBeginHandshake,
       Step::kTryEvictIdle, true, false, ConnState::kBusy},
      {"an evicted connection's handshake fails on the shut socket", ConnState::kIdle,
       Step::kTryEvictIdle, Step::kBeginHandshake, true, false, ConnState::kEvicted},
      {"a request begun in time still has its deadline", ConnState::kReading, Step::kEndReadSome,
       Step::kDeadlinePassed, true, true, ConnState::kTimedOut},
      {"a read that ends after its deadline begins no request", ConnState::kReading,
       Step::kDeadlinePassed, Step::kEndReadSome, true, false, ConnState::kTimedOut},
      {"a read that finds the client gone after the deadline leaves it timed out",
       ConnState::kReading, Step::kDeadlinePassed, Step::kEndReadNothing, true, false,
       ConnState::kTimedOut},
      {"a connection idle again in time still has its idle deadline", ConnState::kBusy,
       Step::kEndRequest, Step::kDeadlinePassed, true, true, ConnState::kTimedOut},
      {"a request done after its deadline does not keep the connection alive", ConnState::kBusy,
       Step::kDeadlinePassed, Step::kEndRequest, true, false, ConnState::kTimedOut},
      {"a handshake done after its deadline leaves it timed out", ConnState::kBusy,
       Step::kDeadlinePassed, Step::kEndHandshake, true, false, ConnState::kTimedOut},
      {"a farewell has a deadline of its own", ConnState::kBusy, Step::kBeginFarewell,
       Step::kDeadlinePassed, true, true, ConnState::kTimedOut},
      {"a connection that timed out still says goodbye", ConnState::kBusy, Step::kDeadlinePassed,
       Step::kBeginFarewell, true, true, ConnState::kFarewell},
      {"an evicted farewell is not shut again by its deadline", ConnState::kFarewell,
       Step::kTryEvictEnding, Step::kDeadlinePassed, true, false, ConnState::kEvicted},
      {"a farewell past its deadline still gives way", ConnState::kFarewell, Step::kDeadlinePassed,
       Step::kTryEvictEnding, true, true, ConnState::kEvicted},
      {"an evicted timed-out connection says no goodbye", ConnState::kTimedOut,
       Step::kTryEvictEnding, Step::kBeginFarewell, true, false, ConnState::kEvicted},
      {"a timed-out connection saying goodbye still gives way", ConnState::kTimedOut,
       Step::kBeginFarewell, Step::kTryEvictEnding, true, true, ConnState::kEvicted},
  };
  for (const auto& r : races) {
    SCOPED_TRACE(r.why);
    ConnLifecycle life;
    Reach(life, r.from);
    EXPECT_EQ(Take(life, r.first), r.first_wins) << StepName(r.first);
    EXPECT_EQ(Take(life, r.second), r.second_wins) << StepName(r.second);
    EXPECT_EQ(life.state(), r.end);
  }
}

// Threads take their transitions on the same connection at once, released together by a
// barrier, over many connections; `check` sees each round's outcome.
template <std::size_t N>
void Race(ConnState from, const std::array<Step, N>& steps,
          const std::function<void(const std::array<bool, N>& won, ConnState end)>& check) {
  // One round seldom makes the threads truly collide; many rounds give the different orders a
  // chance to occur.
  constexpr std::size_t kRounds = 20000;
  // Allocated once at full size, because a ConnLifecycle can be neither copied nor moved.
  std::unique_ptr<ConnLifecycle[]> lives(new ConnLifecycle[kRounds]);
  // All connections are prepared before any thread starts, so the rounds hold nothing but the race
  // itself.
  for (std::size_t r = 0; r < kRounds; ++r) Reach(lives[r], from);
  // Each thread writes only its own slot i of a round. These are separate bool objects, so the
  // writes need no lock.
  std::vector<std::array<bool, N>> won(kRounds);
  // Counts the racing threads only, not this one. Each of them arrives exactly once per round, so
  // none is left waiting at the end.
  std::barrier start(static_cast<std::ptrdiff_t>(N));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < N; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest may be
    // references, as the threads are joined before this function returns.
    threads.emplace_back([&, i] {
      for (std::size_t r = 0; r < kRounds; ++r) {
        start.arrive_and_wait();
        won[r][i] = Take(lives[r], steps[i]);
      }
    });
  }
  // The joins make the plain bools in `won` visible here, so no result may be read before them.
  for (std::thread& t : threads) t.join();
  for (std::size_t r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    check(won[r], lives[r].state());
    // Stops at the first bad round instead of reporting thousands. HasFailure covers the whole
    // running test, so after a failure in an earlier Race a later one checks just its first round.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ConnLifecycleStressTest, ExactlyOneOfTwoRacingForAnIdleConnectionWins) {
  // Each rival starts from kIdle and leaves a state TryEvictIdle refuses, while kEvicted refuses
  // every rival. Hence exactly one can win.
  for (Step rival :
       {Step::kBeginRead, Step::kBeginFarewell, Step::kBeginHandshake, Step::kDeadlinePassed}) {
    SCOPED_TRACE(StepName(rival));
    // The last branch stands for kDeadlinePassed, so another rival would need a branch of its own.
    ConnState rival_to = rival == Step::kBeginRead        ? ConnState::kReading
                         : rival == Step::kBeginFarewell  ? ConnState::kFarewell
                         : rival == Step::kBeginHandshake ? ConnState::kBusy
                                                          : ConnState::kTimedOut;
    Race<2>(ConnState::kIdle, {Step::kTryEvictIdle, rival},
            [&](const std::array<bool, 2>& won, ConnState end) {
              // Leaves the lambda on failure, as the end state below is only defined by a single
              // winner. Index 0 is the eviction, following the order of the steps passed in.
              ASSERT_NE(won[0], won[1]) << "both or neither won";
              EXPECT_EQ(end, won[0] ? ConnState::kEvicted : rival_to);
            });
  }
}

TEST(ConnLifecycleStressTest, ADeadlineAlwaysEndsARacingRead) {
  // Whether the read ended in time or not, the deadline holds; the read wins only when it came
  // first, which leaves nothing to check but the end.
  for (Step end_read : {Step::kEndReadSome, Step::kEndReadNothing}) {
    SCOPED_TRACE(StepName(end_read));
    // If the read ends first with bytes, the state goes kReading, kBusy, kTimedOut; with none, it
    // passes through kIdle instead. If the deadline is first, EndRead is refused. A deadline whose
    // exchange fails must therefore try again from the new state, which this race exercises.
    Race<2>(ConnState::kReading, {end_read, Step::kDeadlinePassed},
            [](const std::array<bool, 2>& won, ConnState end) {
              EXPECT_TRUE(won[1]);
              EXPECT_EQ(end, ConnState::kTimedOut);
            });
  }
}

TEST(ConnLifecycleStressTest, EvictionOfAnEndingConnectionAlwaysWinsItsDeadline) {
  for (ConnState from : {ConnState::kFarewell, ConnState::kTimedOut}) {
    SCOPED_TRACE(ConnStateName(from));
    // From kFarewell, a deadline that comes first only moves the connection to kTimedOut, which
    // TryEvictEnding accepts as well. Whether the deadline won depends on the order, so it is left
    // unchecked.
    Race<2>(from, {Step::kTryEvictEnding, Step::kDeadlinePassed},
            [](const std::array<bool, 2>& won, ConnState end) {
              EXPECT_TRUE(won[0]);
              EXPECT_EQ(end, ConnState::kEvicted);
            });
  }
}

TEST(ConnLifecycleStressTest, ReadEvictionAndDeadlineAtOnce) {
  Race<3>(ConnState::kIdle, {Step::kBeginRead, Step::kTryEvictIdle, Step::kDeadlinePassed},
          [](const std::array<bool, 3>& won, ConnState end) {
            const bool read = won[0], evicted = won[1], deadline = won[2];
            ASSERT_FALSE(read && evicted) << "a read under way was evicted";
            // Eviction wins only from kIdle, so it came before both others, and each must then
            // have lost.
            if (evicted) {
              EXPECT_FALSE(deadline) << "an evicted connection was shut again";
              EXPECT_EQ(end, ConnState::kEvicted);
            } else {
              // The deadline came first or after the read; either way it holds.
              EXPECT_TRUE(deadline);
              EXPECT_EQ(end, ConnState::kTimedOut);
            }
          });
}

}  // namespace
}  // namespace dirvane::http::internal

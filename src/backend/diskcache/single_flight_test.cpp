#include "backend/diskcache/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace dirvane::diskcache {
namespace {

using namespace std::chrono_literals;
using Bytes = SingleFlight::Bytes;

// Work that counts its runs and blocks until opened.
struct GatedWork {
  std::atomic<int> runs = 0;
  std::promise<void> started;
  std::shared_future<void> open;
  errors::Result<Bytes> result = Bytes(std::make_shared<const std::string>("preview"));
  SingleFlight::Lease* keep = nullptr;  // where the work leaves a copy of its lease

  explicit GatedWork(std::shared_future<void> gate) : open(std::move(gate)) {}

  SingleFlight::Work Fn() {
    return [this](const SingleFlight::Lease& lease) -> errors::Result<Bytes> {
      if (runs++ == 0) started.set_value();
      open.wait();
      if (keep != nullptr) *keep = lease;
      return result;
    };
  }
};

// Gives the threads just started the time to reach their wait in Do; the pause is generous, so
// a thread arriving after the work ended (and running it again) does not happen in practice.
void LetThreadsArrive() { std::this_thread::sleep_for(100ms); }

TEST(SingleFlightTest, ConcurrentCallersOfOneKeyShareOneRun) {
  SingleFlight flight;
  std::promise<void> gate;
  GatedWork work(gate.get_future().share());
  std::vector<std::future<errors::Result<Bytes>>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async,
                               [&] { return flight.Do(img::Context(), "key", work.Fn()); }));
  }
  work.started.get_future().wait();
  LetThreadsArrive();
  gate.set_value();
  Bytes first;
  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(**result, "preview");
    if (!first) first = *result;
    EXPECT_EQ(result->get(), first.get());  // the same bytes, not copies
  }
  EXPECT_EQ(work.runs.load(), 1);
  EXPECT_EQ(flight.Keys(), 0u);
}

TEST(SingleFlightTest, DifferentKeysRunSideBySide) {
  SingleFlight flight;
  std::promise<void> gate;
  auto open = gate.get_future().share();
  GatedWork a(open), b(open);
  auto first = std::async(std::launch::async, [&] { return flight.Do({}, "a", a.Fn()); });
  auto second = std::async(std::launch::async, [&] { return flight.Do({}, "b", b.Fn()); });
  // Both started while neither could finish.
  EXPECT_EQ(a.started.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(b.started.get_future().wait_for(10s), std::future_status::ready);
  gate.set_value();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
}

TEST(SingleFlightTest, FailuresAreSharedThenForgotten) {
  struct Case {
    const char* name;
    errors::Error error;
    bool waiter_redoes;  // the waiter runs the work itself instead of taking the failure
  };
  const Case cases[] = {
      {"decoder error", errors::Error::Message("failed to decode"), false},
      {"leader's client left", img::ErrCanceled, true},
      {"leader's wait timed out", img::ErrDeadlineExceeded, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SingleFlight flight;
    std::promise<void> gate;
    GatedWork leader(gate.get_future().share());
    leader.result = c.error;
    auto led = std::async(std::launch::async, [&] { return flight.Do({}, "k", leader.Fn()); });
    leader.started.get_future().wait();

    std::atomic<int> waiter_runs = 0;
    auto waited = std::async(std::launch::async, [&] {
      return flight.Do({}, "k", [&](const SingleFlight::Lease&) -> errors::Result<Bytes> {
        ++waiter_runs;
        return Bytes(std::make_shared<const std::string>("own"));
      });
    });
    LetThreadsArrive();
    gate.set_value();
    auto led_result = led.get();
    ASSERT_FALSE(led_result.ok());
    EXPECT_EQ(led_result.error().message(), c.error.message());
    auto waiter_result = waited.get();
    if (c.waiter_redoes) {
      ASSERT_TRUE(waiter_result.ok());
      EXPECT_EQ(**waiter_result, "own");
    } else {
      ASSERT_FALSE(waiter_result.ok());
      EXPECT_EQ(waiter_result.error().message(), "failed to decode");
    }
    // The waiter runs its own work only when the failure was the leader's client leaving.
    EXPECT_EQ(waiter_runs.load() > 0, c.waiter_redoes);
    // Nothing is remembered: the next caller runs again.
    EXPECT_EQ(flight.Keys(), 0u);
    int again = 0;
    auto next = flight.Do({}, "k", [&](const SingleFlight::Lease&) -> errors::Result<Bytes> {
      ++again;
      return Bytes(std::make_shared<const std::string>("x"));
    });
    EXPECT_TRUE(next.ok());
    EXPECT_EQ(again, 1);
  }
}

TEST(SingleFlightTest, AWaiterWhoseClientLeftStopsWaiting) {
  SingleFlight flight;
  std::promise<void> gate;
  GatedWork work(gate.get_future().share());
  auto led = std::async(std::launch::async, [&] { return flight.Do({}, "k", work.Fn()); });
  work.started.get_future().wait();
  img::Context leaving = img::Context::WithCancel();
  auto waited = std::async(std::launch::async, [&] { return flight.Do(leaving, "k", work.Fn()); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  leaving.Cancel();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  auto gone = waited.get();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "context canceled");
  // The work itself goes on and finishes for the caller that started it.
  gate.set_value();
  EXPECT_TRUE(led.get().ok());
  EXPECT_EQ(work.runs.load(), 1);
}

TEST(SingleFlightTest, TheLeaseKeepsTheResultShared) {
  SingleFlight flight;
  std::promise<void> gate;
  gate.set_value();
  GatedWork work(gate.get_future().share());
  SingleFlight::Lease kept;
  work.keep = &kept;
  auto first = flight.Do({}, "k", work.Fn());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(flight.Keys(), 1u);

  // While the lease lives (the cache write runs), callers get the result without working.
  work.keep = nullptr;
  auto during = flight.Do({}, "k", work.Fn());
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during->get(), first->get());
  EXPECT_EQ(work.runs.load(), 1);

  // The lease may end on another thread; then the key is forgotten and work runs again.
  std::thread([lease = std::move(kept)]() mutable { lease.reset(); }).join();
  EXPECT_EQ(flight.Keys(), 0u);
  EXPECT_TRUE(flight.Do({}, "k", work.Fn()).ok());
  EXPECT_EQ(work.runs.load(), 2);
}

}  // namespace
}  // namespace dirvane::diskcache

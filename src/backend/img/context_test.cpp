#include "backend/img/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "backend/img/semaphore.h"

namespace dirvane::img {
namespace {

using namespace std::chrono_literals;

// Long enough for a blocked thread to have run into its wait, short enough to keep tests quick.
// Only used to assert that something has NOT happened.
constexpr auto kStillBlocked = 100ms;

TEST(ContextTest, EndsByCancelOrDeadline) {
  Context background;
  background.Cancel();
  EXPECT_TRUE(background.Err().ok());
  EXPECT_FALSE(background.Deadline().has_value());

  Context cancellable = Context::WithCancel();
  Context copy = cancellable;
  EXPECT_TRUE(copy.Err().ok());
  cancellable.Cancel();
  EXPECT_EQ(copy.Err().message(), "context canceled");

  EXPECT_EQ(Context::WithTimeout(-1s).Err().message(), "context deadline exceeded");
  Context later = Context::WithTimeout(1h);
  EXPECT_TRUE(later.Err().ok());
  later.Cancel();
  EXPECT_EQ(later.Err().message(), "context canceled");
}

TEST(SemaphoreTest, WaiterGetsTheSlotWhenItIsReleased) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(Context()).ok());
  auto second = std::async(std::launch::async, [&] { return sem.Acquire(Context()); });
  EXPECT_EQ(second.wait_for(kStillBlocked), std::future_status::timeout);
  sem.Release();
  EXPECT_TRUE(second.get().ok());
  sem.Release();
}

TEST(SemaphoreTest, EndedContextStopsTheWaitAndTakesNoSlot) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(Context()).ok());

  Context ctx = Context::WithCancel();
  auto cancelled = std::async(std::launch::async, [&] { return sem.Acquire(ctx); });
  EXPECT_EQ(cancelled.wait_for(kStillBlocked), std::future_status::timeout);
  ctx.Cancel();
  EXPECT_EQ(cancelled.get().message(), "context canceled");

  EXPECT_EQ(sem.Acquire(Context::WithTimeout(50ms)).message(), "context deadline exceeded");

  // Neither failed waiter kept a slot: after one release exactly one caller gets in.
  sem.Release();
  EXPECT_TRUE(sem.Acquire(Context::WithTimeout(1s)).ok());
  EXPECT_FALSE(sem.Acquire(Context::WithTimeout(10ms)).ok());
}

TEST(SemaphoreTest, EndedContextFailsEvenWithAFreeSlot) {
  Semaphore sem(2);
  Context ctx = Context::WithCancel();
  ctx.Cancel();
  EXPECT_EQ(sem.Acquire(ctx).message(), "context canceled");
}

}  // namespace
}  // namespace dirvane::img

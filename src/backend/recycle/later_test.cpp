#include "backend/recycle/later.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace dirvane::recycle {
namespace {

TEST(LaterTest, JobsRunInOrderBehindTheCallerAndAtOnceWhenFarBehind) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> first_ran;
  Later([&first_ran, released] {
    first_ran.set_value(std::this_thread::get_id());
    released.wait();
  });
  const std::thread::id background = first_ran.get_future().get();
  EXPECT_NE(background, std::this_thread::get_id());

  // The background thread is held: these fill the queue, in order.
  std::atomic<int> next{0};
  std::atomic<bool> in_order{true};
  constexpr int kQueued = 1024;
  for (int i = 0; i < kQueued; ++i) {
    Later([&next, &in_order, i] {
      if (next.fetch_add(1) != i) in_order = false;
    });
  }
  std::thread::id ran_on;
  Later([&ran_on] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (next.load() < kQueued && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(next.load(), kQueued);
  EXPECT_TRUE(in_order.load());
}

}  // namespace
}  // namespace dirvane::recycle

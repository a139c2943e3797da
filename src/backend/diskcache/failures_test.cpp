/*
 * Checks how long a failure is remembered and which one goes when the map is full, passing made-up
 * times so that no test waits on the clock.
 */
#include "backend/diskcache/failures.h"

#include <gtest/gtest.h>

#include <string>

namespace dirvane::diskcache {
namespace {

using Clock = FailedPreviews::Clock;

TEST(FailedPreviews, RemembersForTheKeepTimeOnly) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    Clock::duration later;
    bool remembered;
  };
  const Case cases[] = {
      {"at once", Clock::duration::zero(), true},
      {"a minute on", std::chrono::minutes(1), true},
      {"just before the end", FailedPreviews::kKeep - std::chrono::seconds(1), true},
      {"at the end", FailedPreviews::kKeep, false},
      {"long after", std::chrono::hours(5), false},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh object, because a lookup that finds its entry expired also erases
    // it.
    FailedPreviews failures;
    failures.Remember("key", "damaged", t0);
    auto got = failures.Recent("key", t0 + c.later);
    EXPECT_EQ(got.has_value(), c.remembered) << c.name;
    if (got) {
      EXPECT_EQ(*got, "damaged") << c.name;
    }
    EXPECT_FALSE(failures.Recent("other key", t0 + c.later)) << c.name;
  }
}

TEST(FailedPreviews, ForgetsTheOldestWhenFull) {
  FailedPreviews failures;
  const Clock::time_point t0{};
  for (std::size_t i = 0; i < FailedPreviews::kMaxEntries; ++i) {
    // Entry i is stamped i ms after t0, so k0 is the oldest and k4095, at 4.095 s, the latest.
    failures.Remember("k" + std::to_string(i), "x", t0 + std::chrono::milliseconds(i));
  }
  failures.Remember("newest", "x", t0 + std::chrono::seconds(10));
  // Still far inside the ten minutes for every entry, so a missing key was evicted, not expired.
  const auto now = t0 + std::chrono::seconds(11);
  EXPECT_FALSE(failures.Recent("k0", now));
  EXPECT_TRUE(failures.Recent("k1", now));
  EXPECT_TRUE(failures.Recent("newest", now));
}

}  // namespace
}  // namespace dirvane::diskcache

/*
 * Tests that the cap holds for each user separately and that a slot counts until its last owner is
 * destroyed, exactly once even after a move.
 */
#include "backend/sandbox/slots.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace dirvane::sandbox {
namespace {

TEST(UserSlotsTest, CapsEachUserAlone) {
  UserSlots slots;
  std::vector<UserSlots::Slot> held;
  for (int i = 0; i < 3; ++i) {
    std::optional<UserSlots::Slot> s = slots.Take(1, 3);
    ASSERT_TRUE(s.has_value()) << i;
    // Growing the vector moves the slots already in it, which must not change the count.
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(slots.Take(1, 3).has_value());
  EXPECT_EQ(slots.Held(1), 3u);
  // Another user's cap is their own.
  std::optional<UserSlots::Slot> other = slots.Take(2, 3);
  EXPECT_TRUE(other.has_value());
  EXPECT_EQ(slots.Held(2), 1u);
  // A slot given back can be taken again, once.
  held.pop_back();
  EXPECT_EQ(slots.Held(1), 2u);
  std::optional<UserSlots::Slot> again = slots.Take(1, 3);
  EXPECT_TRUE(again.has_value());
  EXPECT_FALSE(slots.Take(1, 3).has_value());
}

TEST(UserSlotsTest, MovedSlotIsGivenBackOnce) {
  UserSlots slots;
  {
    std::optional<UserSlots::Slot> s = slots.Take(7, 1);
    ASSERT_TRUE(s.has_value());
    UserSlots::Slot moved(std::move(*s));
    // Destroys the emptied source while the moved slot lives, so the count must stay at 1.
    s.reset();
    EXPECT_EQ(slots.Held(7), 1u);
  }
  EXPECT_EQ(slots.Held(7), 0u);
  // A cap of zero refuses even a user who holds nothing.
  EXPECT_FALSE(slots.Take(7, 0).has_value());
}

}  // namespace
}  // namespace dirvane::sandbox

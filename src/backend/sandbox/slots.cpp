/*
 * Counts held slots per user under one mutex. Take adds to the count and its Slot gives it back on
 * destruction, while a moved-from Slot has no owner and gives back nothing.
 */
#include "backend/sandbox/slots.h"

#include <utility>

namespace dirvane::sandbox {

UserSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), user_(other.user_) {}

UserSlots::Slot::~Slot() {
  if (owner_ != nullptr) owner_->Give(user_);
}

std::optional<UserSlots::Slot> UserSlots::Take(std::uint64_t user, std::uint64_t max) {
  std::lock_guard lock(mu_);
  std::uint64_t& n = held_[user];
  if (n >= max) {
    // The lookup above created an entry at zero; with a max of 0 it must go again.
    if (n == 0) held_.erase(user);
    return std::nullopt;
  }
  ++n;
  return Slot(this, user);
}

std::uint64_t UserSlots::Held(std::uint64_t user) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(user);
  return it == held_.end() ? 0 : it->second;
}

void UserSlots::Give(std::uint64_t user) {
  std::lock_guard lock(mu_);
  auto it = held_.find(user);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

}  // namespace dirvane::sandbox

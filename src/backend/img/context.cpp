#include "backend/img/context.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace dirvane::img {

struct Context::State {
  std::optional<Clock::time_point> deadline;
  // Read without the mutex so that waiters holding their own locks can test it.
  std::atomic<bool> canceled{false};
  // Guards the callbacks; held while they run, so a registration removed under it is never
  // called afterwards.
  std::mutex mu;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
};

Context Context::WithCancel() { return Context(std::make_shared<State>()); }

Context Context::WithDeadline(Clock::time_point deadline) {
  auto state = std::make_shared<State>();
  state->deadline = deadline;
  return Context(std::move(state));
}

Context Context::WithTimeout(Clock::duration timeout) {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->canceled.exchange(true)) return;
  for (auto& [id, wake] : state_->callbacks) wake();
  state_->callbacks.clear();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

errors::Error Context::Err() const {
  if (!state_) return {};
  if (state_->canceled.load()) return ErrCanceled;
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return {};
}

Context::OnCancel::OnCancel(const Context& ctx, std::function<void()> wake) {
  if (!ctx.state_) return;
  Context::State& s = *ctx.state_;
  std::lock_guard lock(s.mu);
  if (s.canceled.load()) return;  // the waiter sees Err() itself
  id_ = s.next_id++;
  s.callbacks.emplace(id_, std::move(wake));
  state_ = ctx.state_;
}

Context::OnCancel::~OnCancel() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id_);
}

}  // namespace dirvane::img

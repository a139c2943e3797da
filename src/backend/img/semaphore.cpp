#include "backend/img/semaphore.h"

namespace dirvane::img {

Semaphore::Semaphore(int slots) : available_(slots) {}

errors::Error Semaphore::Acquire(const Context& ctx) {
  // An ended context fails even when a slot is free, so that cancellation is deterministic.
  if (errors::Error err = ctx.Err()) return err;
  {
    std::lock_guard lock(mu_);
    if (available_ > 0) {
      --available_;
      return {};
    }
  }
  Waiter self;
  // Registered before mu_ is taken and removed after it is released: the context calls this
  // under its own lock, so the order is always context lock, then mu_.
  Context::OnCancel wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (available_ > 0) {
    --available_;
    return {};
  }
  auto it = waiters_.insert(waiters_.end(), &self);
  const auto deadline = ctx.Deadline();
  while (!self.granted && ctx.Err().ok()) {
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  if (self.granted) return {};
  waiters_.erase(it);
  return ctx.Err();
}

void Semaphore::Release() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  waiters_.front()->granted = true;
  waiters_.pop_front();
  cv_.notify_all();
}

}  // namespace dirvane::img

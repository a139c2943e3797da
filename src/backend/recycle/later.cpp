#include "backend/recycle/later.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace dirvane::recycle {
namespace {

constexpr std::size_t kMaxQueued = 1024;

class Queue {
 public:
  // Never destroyed: its thread may still run while the process exits.
  static Queue& Get() {
    static Queue* queue = new Queue;
    return *queue;
  }

  // False when the queue is full.
  bool Add(std::function<void()>& job) {
    std::lock_guard lock(mu_);
    if (jobs_.size() >= kMaxQueued) return false;
    jobs_.push_back(std::move(job));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    wake_.notify_one();
    return true;
  }

 private:
  [[noreturn]] void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

}  // namespace

void Later(std::function<void()> job) {
  if (!Queue::Get().Add(job)) job();
}

}  // namespace dirvane::recycle

#include "backend/http/internal/poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "backend/log/log.h"

namespace dirvane::http::internal {
namespace {

// A worker waiting this long without input retires, unless the pool is at its minimum.
constexpr int kRetireAfterMs = 15000;
// How long every worker may be stuck in its job before another one is started.
constexpr std::chrono::milliseconds kStallLook{2};
// Far beyond the connections a listener admits; a guard against runaway growth only.
constexpr std::size_t kMaxWorkers = 16384;

std::size_t MinWorkers() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores == 0 ? 4 : cores, 2, 64);
}

}  // namespace

Poller& Poller::Get() {
  // Never destroyed: workers and parked connections may be in use while the process exits.
  static Poller* poller = new Poller();
  return *poller;
}

Poller::Poller() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), min_workers_(MinWorkers()) {
  if (epoll_fd_ < 0) {
    log::Print("http: cannot create the connection poller: " + std::string(strerror(errno)) +
               "; connections keep a thread each");
    return;
  }
  for (std::size_t i = 0; i < min_workers_; ++i) StartWorker();
  try {
    std::thread([this] { Supervise(); }).detach();
  } catch (const std::system_error& e) {
    log::Print(std::string("http: cannot start the worker supervisor: ") + e.what());
  }
}

errors::Error Poller::Park(int fd, Waiter* waiter, bool* registered) {
  if (epoll_fd_ < 0) return errors::Error::Message("http: no connection poller");
  epoll_event ev{};
  // One-shot: the socket is handed to one worker and stays out of the set until parked again.
  // Level-triggered, so input that arrived before this call is reported at once.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = waiter;
  const bool was = *registered;
  // Set first: once the call succeeds, another worker may own the flag's connection.
  *registered = true;
  if (::epoll_ctl(epoll_fd_, was ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
    *registered = was;
    return errors::Error::FromErrno("epoll_ctl");
  }
  return {};
}

void Poller::Forget(int fd, bool* registered) {
  if (!*registered) return;
  *registered = false;
  if (fd >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void Poller::StartWorker() {
  if (workers_.fetch_add(1) >= kMaxWorkers) {
    workers_.fetch_sub(1);
    return;
  }
  try {
    std::thread([this] { Work(); }).detach();
  } catch (const std::system_error& e) {
    workers_.fetch_sub(1);
    log::Print(std::string("http: cannot start a worker: ") + e.what());
  }
}

void Poller::Work() {
  while (true) {
    waiting_.fetch_add(1);
    epoll_event ev{};
    int n = ::epoll_wait(epoll_fd_, &ev, 1, kRetireAfterMs);
    const std::size_t left = waiting_.fetch_sub(1) - 1;
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (n == 0) {
      std::size_t count = workers_.load();
      while (count > min_workers_) {
        if (workers_.compare_exchange_weak(count, count - 1)) return;
      }
      continue;
    }
    // The last waiting worker is about to be busy: the supervisor watches whether any gets
    // free again soon. The flag and the count pair up with the supervisor's store and load in
    // the opposite order, so one of the two sides always sees the other.
    if (left == 0 && !starving_.load() && !starving_.exchange(true)) {
      std::lock_guard lock(mu_);
      starving_cv_.notify_one();
    }
    static_cast<Waiter*>(ev.data.ptr)->Ready();
    finished_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Poller::Supervise() {
  std::unique_lock lock(mu_);
  while (true) {
    starving_cv_.wait(lock, [this] { return starving_.load(); });
    std::uint64_t seen = finished_.load(std::memory_order_relaxed);
    while (true) {
      starving_cv_.wait_for(lock, kStallLook);
      if (waiting_.load() > 0) {
        starving_.store(false);
        if (waiting_.load() > 0) break;
        starving_.store(true);
        continue;
      }
      std::uint64_t now = finished_.load(std::memory_order_relaxed);
      if (now == seen) {
        lock.unlock();
        StartWorker();
        lock.lock();
      }
      seen = now;
    }
  }
}

}  // namespace dirvane::http::internal

#include "backend/http/internal/poller.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/http/internal/timing.h"
#include "backend/log/log.h"

namespace dirvane::http::internal {
namespace {

// Far beyond the connections a listener admits; a guard against runaway growth only.
constexpr std::size_t kMaxWorkersPerShard = 16384;

// The processors this process may run on: its affinity mask, as taskset or a container's
// cpuset leaves it, rather than every processor the machine has.
std::size_t Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 4 : cores;
}

std::size_t ShardCount() { return std::clamp<std::size_t>(Processors(), 2, 64); }

// Whether fewer threads are runnable on the machine than this process has processors, i.e. a
// worker started now would get a processor rather than a place in the queue for one. The
// count is the kernel's (the fourth field of /proc/loadavg, "running/total"), and it includes
// the thread asking. Without /proc the answer is yes, as it was before anyone asked.
bool ProcessorSpare() {
  static const std::size_t processors = Processors();
  int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  unsigned long running = 0;
  if (std::sscanf(buf, "%*s %*s %*s %lu/", &running) != 1) return true;
  return running <= processors;
}

}  // namespace

std::size_t Poller::Descriptors() { return ShardCount(); }

Poller& Poller::Get() {
  // Never destroyed: workers and parked connections may be in use while the process exits.
  static Poller* poller = new Poller();
  return *poller;
}

Poller::Poller() : retire_after_ms_(kRetireAfter.count()) {
  const std::size_t count = ShardCount();
  for (std::size_t i = 0; i < count; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (shard->epoll_fd < 0) {
      log::Print("http: cannot create a connection poller: " + std::string(strerror(errno)));
      break;
    }
    shards_.push_back(std::move(shard));
  }
  // Without any set, connections keep a thread each, as Park fails.
  if (shards_.empty()) return;
  for (auto& shard : shards_) StartWorker(shard.get());
  try {
    std::thread([this] { Supervise(); }).detach();
  } catch (const std::system_error& e) {
    log::Print(std::string("http: cannot start the worker supervisor: ") + e.what());
  }
}

std::size_t Poller::workers() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) n += shard->workers.load(std::memory_order_relaxed);
  return n;
}

std::size_t Poller::waiting() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) n += shard->waiting.load(std::memory_order_relaxed);
  return n;
}

errors::Error Poller::Park(int fd, Waiter* waiter, Slot* slot) {
  if (shards_.empty()) return errors::Error::Message("http: no connection poller");
  const int was = slot->shard;
  const int index =
      was >= 0
          ? was
          : static_cast<int>(next_shard_.fetch_add(1, std::memory_order_relaxed) % shards_.size());
  epoll_event ev{};
  // One-shot: the socket is handed to one worker and stays out of the set until parked again.
  // Level-triggered, so input that arrived before this call is reported at once.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = waiter;
  // Set first: once the call succeeds, another worker may own the slot's connection.
  slot->shard = index;
  if (::epoll_ctl(shards_[static_cast<std::size_t>(index)]->epoll_fd,
                  was >= 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
    slot->shard = was;
    return errors::Error::FromErrno("epoll_ctl");
  }
  return {};
}

void Poller::Forget(int fd, Slot* slot) {
  if (slot->shard < 0) return;
  const int index = std::exchange(slot->shard, -1);
  if (fd >= 0) {
    ::epoll_ctl(shards_[static_cast<std::size_t>(index)]->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  }
}

void Poller::StartWorker(Shard* shard) {
  if (shard->workers.fetch_add(1) >= kMaxWorkersPerShard) {
    shard->workers.fetch_sub(1);
    return;
  }
  try {
    std::thread([this, shard] { Work(shard); }).detach();
  } catch (const std::system_error& e) {
    shard->workers.fetch_sub(1);
    log::Print(std::string("http: cannot start a worker: ") + e.what());
  }
}

bool Poller::AnyRunnable(Shard& shard) {
  std::vector<int> tids;
  {
    std::lock_guard lock(shard.tids_mu);
    tids = shard.tids;
  }
  for (int tid : tids) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // The state follows the command name, which is in parentheses and may hold any byte.
    const char* paren = std::strrchr(buf, ')');
    if (paren != nullptr && paren[1] == ' ' && paren[2] == 'R') return true;
  }
  return false;
}

void Poller::Work(Shard* shard) {
  const int tid = static_cast<int>(::gettid());
  {
    std::lock_guard lock(shard->tids_mu);
    shard->tids.push_back(tid);
  }
  while (true) {
    shard->waiting.fetch_add(1);
    epoll_event ev{};
    // A worker that just finished looks for the next ready connection a while before it
    // sleeps, yielding in between (kSpinPolls says why).
    int n = ::epoll_wait(shard->epoll_fd, &ev, 1, 0);
    for (int spin = 0; n == 0 && spin < kSpinPolls; ++spin) {
      ::sched_yield();
      n = ::epoll_wait(shard->epoll_fd, &ev, 1, 0);
    }
    if (n == 0)
      n = ::epoll_wait(shard->epoll_fd, &ev, 1, static_cast<int>(retire_after_ms_.load()));
    const std::size_t left = shard->waiting.fetch_sub(1) - 1;
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kWaitFailurePause);
      continue;
    }
    if (n == 0) {
      std::size_t count = shard->workers.load();
      while (count > 1) {
        if (shard->workers.compare_exchange_weak(count, count - 1)) {
          {
            std::lock_guard lock(shard->tids_mu);
            std::erase(shard->tids, tid);
          }
          retired_.fetch_add(1);
          std::lock_guard lock(mu_);
          starving_cv_.notify_one();
          return;
        }
      }
      continue;
    }
    // The last waiting worker of the set is about to be busy: the supervisor watches whether
    // any gets free again soon. The flag and the count pair up with the supervisor's store and
    // load in the opposite order, so one of the two sides always sees the other.
    if (left == 0 && !shard->starving.load() && !shard->starving.exchange(true)) {
      std::lock_guard lock(mu_);
      starving_cv_.notify_one();
    }
    static_cast<Waiter*>(ev.data.ptr)->Ready();
    shard->finished.fetch_add(1, std::memory_order_relaxed);
  }
}

void Poller::Supervise() {
  auto any_starving = [this] {
    return std::any_of(shards_.begin(), shards_.end(),
                       [](const auto& shard) { return shard->starving.load(); });
  };
  std::uint64_t trimmed = 0;
  auto trim_due = [&] { return retired_.load() != trimmed; };
  std::vector<std::uint64_t> seen(shards_.size(), 0);
  std::vector<bool> watched(shards_.size(), false);
  std::vector<int> stalled(shards_.size(), 0);
  std::unique_lock lock(mu_);
  while (true) {
    starving_cv_.wait(lock, [&] { return any_starving() || trim_due(); });
    if (!any_starving()) {
      // Workers retired: once they are gone (their thread-local state freed too), the memory
      // they used lies free in the allocator's arenas, which keep it. Trimming hands those
      // pages back to the system. A wave of retirements shares one trim.
      if (starving_cv_.wait_for(lock, kTrimDelay, any_starving)) continue;
      const std::uint64_t retired = retired_.load();
      lock.unlock();
      TrimHeap();
      lock.lock();
      trimmed = retired;
      continue;
    }
    // Looks until no set is starving any more.
    while (true) {
      bool starving = false;
      for (std::size_t i = 0; i < shards_.size(); ++i) {
        Shard& shard = *shards_[i];
        if (!shard.starving.load()) {
          watched[i] = false;
          continue;
        }
        if (shard.waiting.load() > 0) {
          shard.starving.store(false);
          if (shard.waiting.load() > 0) {
            watched[i] = false;
            continue;
          }
          shard.starving.store(true);
        }
        starving = true;
        std::uint64_t now = shard.finished.load(std::memory_order_relaxed);
        stalled[i] = watched[i] && now == seen[i] ? stalled[i] + 1 : 0;
        watched[i] = true;
        seen[i] = now;
        if (stalled[i] > 0 && NeedsWorker(shard, stalled[i])) {
          stalled[i] = 0;
          lock.unlock();
          StartWorker(&shard);
          lock.lock();
        }
      }
      if (!starving) break;
      starving_cv_.wait_for(lock, kStallLook);
    }
  }
}

bool Poller::NeedsWorker(Shard& shard, int stalled_looks) {
  // Every worker blocked in the kernel (for a client or a disk): another one serves the rest.
  if (!AnyRunnable(shard)) return true;
  // Workers that compute, or wait for a processor, will be done soon. One more is worth it
  // only for a handler that computes for long: a few per set, so that quick requests parked
  // behind long ones get a turn from the kernel's scheduler, and beyond that only while a
  // processor is free for it. On a machine whose processors are all busy, it would only queue
  // for one with the others, and each such worker keeps its stack and its share of the heap.
  if (stalled_looks < kBusyLooks) return false;
  return shard.workers.load() < kBusyWorkersPerSet || ProcessorSpare();
}

void Poller::TrimHeap() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  trims_.fetch_add(1);
}

}  // namespace dirvane::http::internal

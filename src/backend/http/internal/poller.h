// Where connections wait between requests without holding a thread, and the workers that serve
// them once input arrives.
//
// A connection with nothing to do parks its socket here, in one of a few epoll sets (one per
// core). The worker threads of a set wait on it together, and the kernel hands each readable
// socket to exactly one of them, which then serves the connection with blocking calls until it
// has nothing to do again. So a kept-alive connection between requests costs a descriptor and
// its buffers, not a thread, and a request costs no handover between threads.
//
// Handlers may block for as long as a transfer takes. The pool therefore grows: when no worker
// of a set has been waiting for input, none has finished its work for a moment and none is on
// a processor (all wait in the kernel, for a client or a disk), another is started, so a
// stalled client costs no other client its turn. Busy workers of a set that stays starved
// longer get company too, while the machine has a processor to spare. Workers idle for long
// retire, down to one per set, and the heap is trimmed after them, so a burst leaves no
// memory behind.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_POLLER_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_POLLER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::http::internal {

class Poller {
 public:
  // What runs on a worker when a parked socket becomes readable or hangs up.
  class Waiter {
   public:
    virtual void Ready() = 0;

   protected:
    ~Waiter() = default;
  };

  // Where a connection's socket is parked; kept by the connection between parks.
  struct Slot {
    int shard = -1;  // -1 while in no set
  };

  // The process's poller, started on first use and kept for the process's life: parked
  // connections may outlive the listener that accepted them.
  static Poller& Get();

  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Parks `fd` until it is readable (at once if it already is); then `waiter->Ready()` runs
  // once on a worker. The caller must not touch what `waiter` owns after a success, since
  // another thread may already be serving it. `slot` is kept up to date here.
  errors::Error Park(int fd, Waiter* waiter, Slot* slot);
  // Takes `fd` out of its set; must come before the descriptor is closed, so that a number
  // reused later is never mistaken for it. `fd` must not be parked.
  void Forget(int fd, Slot* slot);

  // The descriptors the poller holds once started (its epoll sets), for a budget of them.
  static std::size_t Descriptors();

  // Workers alive, and how many of them wait for input right now.
  std::size_t workers() const;
  std::size_t waiting() const;
  // Heap trims done after workers retired.
  std::uint64_t trims() const { return trims_.load(); }

  // How long a worker waits without input before it retires (kRetireAfter unless set): tests
  // cannot wait a quarter of a minute for a burst's workers to go. Waits already begun keep
  // their length.
  void SetRetireAfter(std::chrono::milliseconds after) { retire_after_ms_.store(after.count()); }

 private:
  // One epoll set and the workers that wait on it. The sets are many because the kernel
  // serialises every wait and change of one set on a lock; a connection stays in one set.
  struct alignas(64) Shard {
    int epoll_fd = -1;
    std::atomic<std::size_t> workers{0};
    std::atomic<std::size_t> waiting{0};
    // Counts the jobs finished; unchanged over a look means every worker is stuck in one.
    std::atomic<std::uint64_t> finished{0};
    std::atomic<bool> starving{false};
    // The kernel's ids of the workers, to tell one blocked in its job from one on a processor.
    std::mutex tids_mu;
    std::vector<int> tids;
  };

  Poller();
  ~Poller() = default;
  void StartWorker(Shard* shard);
  void Work(Shard* shard);
  void Supervise();
  // Whether a worker of `shard` is running or waiting only for a processor.
  static bool AnyRunnable(Shard& shard);
  // Whether a set starving for `stalled_looks` looks without a finished job gets a worker.
  static bool NeedsWorker(Shard& shard, int stalled_looks);
  // Hands the allocator's free pages back to the system.
  void TrimHeap();

  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> next_shard_{0};
  // Workers retired so far; the supervisor trims the heap after each wave of them.
  std::atomic<std::uint64_t> retired_{0};
  std::atomic<std::uint64_t> trims_{0};
  std::atomic<std::chrono::milliseconds::rep> retire_after_ms_;
  std::mutex mu_;
  std::condition_variable starving_cv_;
};

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_POLLER_H_

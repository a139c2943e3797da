// A counting semaphore whose wait a Context can end. Waiters are served in arrival order, so a
// steady stream of new callers cannot starve one that has waited long.
#ifndef DIRVANE_BACKEND_IMG_SEMAPHORE_H_
#define DIRVANE_BACKEND_IMG_SEMAPHORE_H_

#include <condition_variable>
#include <list>
#include <mutex>

#include "backend/errors/errors.h"
#include "backend/img/context.h"

namespace dirvane::img {

class Semaphore {
 public:
  explicit Semaphore(int slots);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one slot, waiting as long as needed. Fails with the context's error, holding no slot,
  // when the context has ended before a slot was given to this caller.
  errors::Error Acquire(const Context& ctx);
  // Gives a slot back; the longest waiter gets it.
  void Release();

 private:
  struct Waiter {
    bool granted = false;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  // Free slots. Never positive while someone waits: Release hands a slot straight to a waiter.
  int available_;
  std::list<Waiter*> waiters_;
};

}  // namespace dirvane::img

#endif  // DIRVANE_BACKEND_IMG_SEMAPHORE_H_

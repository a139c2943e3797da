// A cancellation token with an optional deadline. It bounds how long a caller is willing to
// wait (for an image slot, for instance); copies share one state, so cancelling any copy ends
// them all. A default-constructed context never ends.
#ifndef DIRVANE_BACKEND_IMG_CONTEXT_H_
#define DIRVANE_BACKEND_IMG_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "backend/errors/errors.h"

namespace dirvane::img {

// The errors of an ended context.
inline const errors::Error ErrCanceled = errors::Error::Message("context canceled");
inline const errors::Error ErrDeadlineExceeded =
    errors::Error::Message("context deadline exceeded");

class Context {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  // Never ends; Cancel has no effect on it.
  Context() = default;

  // Ends when Cancel is called.
  static Context WithCancel();
  // Ends when Cancel is called or at `deadline`, whichever comes first.
  static Context WithDeadline(Clock::time_point deadline);
  static Context WithTimeout(Clock::duration timeout);

  void Cancel() const;

  std::optional<Clock::time_point> Deadline() const;
  // No error while the context runs; ErrCanceled or ErrDeadlineExceeded once it has ended.
  errors::Error Err() const;

  // Runs `wake` when the context is cancelled, for as long as the registration lives. A waiter
  // uses it to be woken; deadlines are not reported through it (wait with the deadline instead).
  // `wake` runs on the cancelling thread and must not call back into the context.
  class OnCancel {
   public:
    OnCancel(const Context& ctx, std::function<void()> wake);
    ~OnCancel();
    OnCancel(const OnCancel&) = delete;
    OnCancel& operator=(const OnCancel&) = delete;

   private:
    std::shared_ptr<Context::State> state_;
    std::uint64_t id_ = 0;
  };

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace dirvane::img

#endif  // DIRVANE_BACKEND_IMG_CONTEXT_H_

#include "backend/diskcache/single_flight.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace dirvane::diskcache {
namespace {

bool IsContextError(const errors::Error& err) {
  const std::string& text = err.message();
  return err.kind() == errors::Kind::kOther &&
         (text == img::ErrCanceled.message() || text == img::ErrDeadlineExceeded.message());
}

}  // namespace

struct SingleFlight::State {
  struct Call {
    bool done = false;
    std::optional<errors::Result<Bytes>> result;
  };

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<Call>, std::less<>> calls;  // guarded by mu

  // Forgets `call` if the key still names it.
  void Forget(const std::string& key, const std::shared_ptr<Call>& call) {
    std::lock_guard lock(mu);
    auto it = calls.find(key);
    if (it != calls.end() && it->second == call) calls.erase(it);
  }
};

SingleFlight::SingleFlight() : state_(std::make_shared<State>()) {}

std::size_t SingleFlight::Keys() const {
  std::lock_guard lock(state_->mu);
  return state_->calls.size();
}

errors::Result<SingleFlight::Bytes> SingleFlight::Do(const img::Context& ctx, std::string_view key,
                                                     const Work& work) {
  State& s = *state_;
  while (true) {
    std::shared_ptr<State::Call> call;
    bool lead = false;
    {
      std::unique_lock lock(s.mu);
      auto it = s.calls.find(key);
      if (it == s.calls.end()) {
        call = std::make_shared<State::Call>();
        s.calls.emplace(std::string(key), call);
        lead = true;
      } else {
        call = it->second;
      }
    }

    if (lead) {
      // The lease forgets the key when its last copy goes, which may be on another thread
      // after this call returned; it keeps the state alive for that.
      std::string name(key);
      Lease lease(call.get(),
                  [state = state_, name, call](const void*) mutable { state->Forget(name, call); });
      errors::Result<Bytes> result = work(lease);
      {
        std::lock_guard lock(s.mu);
        call->done = true;
        call->result = result;
        s.cv.notify_all();
      }
      // A failure is not kept for later callers; a success is, while the lease lives.
      if (!result.ok()) s.Forget(name, call);
      return result;
    }

    // Woken when the work ends or the context is cancelled; deadlines are waited for.
    img::Context::OnCancel wake(ctx, [&s] {
      std::lock_guard lock(s.mu);
      s.cv.notify_all();
    });
    std::unique_lock lock(s.mu);
    const auto deadline = ctx.Deadline();
    while (!call->done && ctx.Err().ok()) {
      if (deadline) {
        s.cv.wait_until(lock, *deadline);
      } else {
        s.cv.wait(lock);
      }
    }
    if (!call->done) return ctx.Err();
    const errors::Result<Bytes>& result = *call->result;
    if (!result.ok() && IsContextError(result.error())) continue;  // its caller left; try again
    return result;
  }
}

}  // namespace dirvane::diskcache

// Runs one piece of work per key at a time and shares its result: callers that ask for a key
// while its work runs wait for that result instead of doing the work again. A folder of photos
// opened by two browsers at once is thus resized once, not twice.
//
// A result stays shared for as long as the work's lease lives, not only while the work runs:
// the work hands a copy of its lease to whatever finishes its job later (the write of the
// result to the cache), so that a caller arriving between the end of the work and the end of
// that write is served the result too rather than repeating the work.
#ifndef DIRVANE_BACKEND_DISKCACHE_SINGLE_FLIGHT_H_
#define DIRVANE_BACKEND_DISKCACHE_SINGLE_FLIGHT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/img/context.h"

namespace dirvane::diskcache {

class SingleFlight {
 public:
  using Bytes = std::shared_ptr<const std::string>;
  // Keeps the key's result shared while any copy of it lives.
  using Lease = std::shared_ptr<const void>;
  using Work = std::function<errors::Result<Bytes>(const Lease& lease)>;

  SingleFlight();
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The result of `work` for `key`: run here when no work of that key runs or is shared, or
  // else the running one's, waited for until it ends or `ctx` ends (then the context's error).
  // A failure is handed to the callers that waited for it and then forgotten, so the next
  // caller tries again; a failure that only says the working caller's own context ended (its
  // client left) is not handed on: a waiter whose context still runs does the work itself.
  errors::Result<Bytes> Do(const img::Context& ctx, std::string_view key, const Work& work);

  // How many keys have work running or a result shared now.
  std::size_t Keys() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace dirvane::diskcache

#endif  // DIRVANE_BACKEND_DISKCACHE_SINGLE_FLIGHT_H_

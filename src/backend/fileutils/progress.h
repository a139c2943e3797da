// How a long file operation (a copy, a removal, an extraction) tells its caller how far it got,
// and learns that it should stop. The operation reports each entry it finished and the bytes it
// moved, and asks between entries and between buffers whether to go on; an operation told to
// stop fails with the host's ECANCELED after taking back the entry it was on.
#ifndef DIRVANE_BACKEND_FILEUTILS_PROGRESS_H_
#define DIRVANE_BACKEND_FILEUTILS_PROGRESS_H_

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "backend/errors/errors.h"

namespace dirvane::fileutils {

class Progress {
 public:
  virtual ~Progress() = default;
  // Totals found by a counting pass, or as they are discovered; added to what is known.
  virtual void AddTotals(std::uint64_t entries, std::uint64_t bytes) = 0;
  // Work finished since the last report.
  virtual void AddDone(std::uint64_t entries, std::uint64_t bytes) = 0;
  // Whether the operation should stop at the next entry or buffer.
  virtual bool Cancelled() const = 0;
};

// The failure of an operation that stopped because it was asked to.
inline errors::Error Cancelled(std::string_view op, std::string_view path) {
  return errors::Error::Host(ECANCELED, op, path);
}
inline bool IsCancelled(const errors::Error& err) { return err.errnum() == ECANCELED; }

}  // namespace dirvane::fileutils

#endif  // DIRVANE_BACKEND_FILEUTILS_PROGRESS_H_

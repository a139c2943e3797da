// Streams a body of unknown length into a file write: one thread reads the next chunk while
// one writer thread, the same for the whole body, stores the last. The copy then runs at the
// speed of the slower side rather than the sum of both, and memory stays at two chunks
// whatever the size of the body.
#ifndef DIRVANE_BACKEND_FILEUTILS_STREAM_WRITE_H_
#define DIRVANE_BACKEND_FILEUTILS_STREAM_WRITE_H_

#include <cstddef>
#include <functional>

#include "backend/errors/errors.h"
#include "backend/fileutils/atomic_file.h"

namespace dirvane::fileutils {

// Fills up to `n` bytes at `buf`; 0 at the end of the body.
using ReadFn = std::function<errors::Result<std::size_t>(char* buf, std::size_t n)>;

inline constexpr std::size_t kStreamChunk = 1024 * 1024;

// Reads `read` to its end into `file` (not committed). The first failure of either side is
// answered, and the other side stops at once: a write failure stops the reading, a read failure
// leaves the file with what was written before it.
errors::Error StreamInto(AtomicFile& file, const ReadFn& read, std::size_t chunk = kStreamChunk);

}  // namespace dirvane::fileutils

#endif  // DIRVANE_BACKEND_FILEUTILS_STREAM_WRITE_H_

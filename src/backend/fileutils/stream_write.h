// Streams a body of unknown length into a file write, with memory bounded whatever its size.
// A body read into memory is read and written by two threads, one reading the next chunk while
// the other stores the last, so that the copy runs at the speed of the slower side rather than
// the sum of both. A body that a socket can splice goes through a pipe instead, never copied
// through this process: the kernel holds what arrives while the file takes the last piece.
#ifndef DIRVANE_BACKEND_FILEUTILS_STREAM_WRITE_H_
#define DIRVANE_BACKEND_FILEUTILS_STREAM_WRITE_H_

#include <cstddef>
#include <functional>

#include "backend/errors/errors.h"
#include "backend/fileutils/atomic_file.h"

namespace dirvane::fileutils {

// Fills up to `n` bytes at `buf`; 0 at the end of the body.
using ReadFn = std::function<errors::Result<std::size_t>(char* buf, std::size_t n)>;

// Moves up to `n` body bytes into the pipe `pipe_fd`, which is empty; 0 at the end of the body.
using SpliceFn = std::function<errors::Result<std::size_t>(int pipe_fd, std::size_t n)>;

inline constexpr std::size_t kStreamChunk = 1024 * 1024;

// Reads `read` to its end into `file` (not committed). The first failure of either side is
// answered, and the other side stops at once: a write failure stops the reading, a read failure
// leaves the file with what was written before it.
errors::Error StreamInto(AtomicFile& file, const ReadFn& read, std::size_t chunk = kStreamChunk);

// Moves `fill` to its end into `file` (not committed) through a pipe. A failure of either side
// is answered at once; a read failure leaves the file with what was written before it.
errors::Error SpliceInto(AtomicFile& file, const SpliceFn& fill);

}  // namespace dirvane::fileutils

#endif  // DIRVANE_BACKEND_FILEUTILS_STREAM_WRITE_H_

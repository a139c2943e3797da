// What a decoder worker gives up before it reads its first file: memory and processor time
// beyond its limits, new privileges, and every system call decoding does not need (no
// sockets, no connections, no writable opens, no new programs).
#ifndef DIRVANE_BACKEND_DECODER_CONFINE_H_
#define DIRVANE_BACKEND_DECODER_CONFINE_H_

#include <cstdint>

#include "backend/errors/errors.h"

namespace dirvane::decoder {

struct Limits {
  // Address space. A preview within the pixel limit is decoded in strips, so the decoders'
  // own tables, their thread stacks and the libraries' mappings are most of it.
  std::uint64_t address_space = std::uint64_t{2} << 30;
  // Processor seconds of one job; the server's wall-clock watchdog is the bound that always
  // holds, this one ends a worker that spins even when the server is slow to notice.
  std::uint64_t cpu_seconds_per_job = 60;
};

// Sets the memory limit and the ceiling of processor time of the whole worker's life.
errors::Error ApplyLimits(const Limits& limits);

// Moves the soft processor-time limit to `cpu_seconds_per_job` past what the worker has used.
errors::Error StartJobClock(const Limits& limits);

// The trees a worker may still open files in, for reading only: the libraries and their data
// that decoders load as they meet a format (codecs, poppler's tables, fonts). Nothing of the
// served files, the database or the server's configuration.
inline constexpr const char* kReadableTrees[] = {
    "/usr",
    "/lib",
    "/lib64",
    "/etc/fonts",
    "/etc/ld.so.cache",
    "/etc/gnutls",
    "/etc/gcrypt",
    "/etc/ssl",
    "/etc/localtime",
    "/var/cache/fontconfig",
    "/sys/devices/system/cpu",
    "/proc/self",
};

// Limits every later open to kReadableTrees, read-only, with Landlock. Files opened before
// (and the descriptors the server hands over) stay readable. False, with no error, where the
// kernel has no Landlock: the system-call filter is then the only bound on opens.
errors::Result<bool> RestrictOpens();

// Sets PR_SET_NO_NEW_PRIVS and loads the system-call filter. Calls outside the allow list fail
// with EPERM; after this the worker can read what it was handed, but no longer reach the
// network or write anywhere but its socket and standard error.
errors::Error LoadFilter();

}  // namespace dirvane::decoder

#endif  // DIRVANE_BACKEND_DECODER_CONFINE_H_

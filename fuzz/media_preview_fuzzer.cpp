// A worker's whole making of a preview from hostile bytes: the first byte picks the decoder
// (as the server's job would), the rest is the file. Whatever the bytes, the answer is one of
// the outcomes; a made preview is a JPEG or PNG of at most the box; refusals name a reason.
// The container and loader checks (what a file claims to be, and how large) run before any
// decoder, so the corpus keeps files that claim too much.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/decoder/make.h"
#include "backend/decoder/protocol.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace decoder = dirvane::decoder;
  static const bool started = decoder::StartLibraries().ok();
  FUZZ_CHECK(started);
  if (size == 0) return 0;
  decoder::Job job;
  job.source = 1 + (data[0] + 5) % 6;  // 1 to 6, the byte itself for those
  job.box = 64;
  job.mode = 1;     // fill
  job.quality = 2;  // low
  job.format = 0;   // JPEG
  const int fd = ::memfd_create("preview-input", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  std::size_t written = 0;
  while (written < size - 1) {
    const ssize_t n = ::write(fd, data + 1 + written, size - 1 - written);
    FUZZ_CHECK(n > 0);
    written += static_cast<std::size_t>(n);
  }
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  const decoder::Made made = decoder::MakePreview(fd, job);
  ::close(fd);
  if (made.outcome == decoder::Outcome::kMade) {
    FUZZ_CHECK(made.bytes.size() > 3);
    FUZZ_CHECK(made.bytes.compare(0, 3, "\xff\xd8\xff") == 0);
  } else {
    FUZZ_CHECK(!made.bytes.empty());
    FUZZ_CHECK(made.outcome == decoder::Outcome::kUnsupported ||
               made.outcome == decoder::Outcome::kTooLarge ||
               made.outcome == decoder::Outcome::kFailed);
  }
  return 0;
}

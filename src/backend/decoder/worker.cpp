#include "backend/decoder/worker.h"

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "backend/decoder/confine.h"
#include "backend/decoder/make.h"
#include "backend/decoder/protocol.h"

namespace dirvane::decoder {
namespace {

// How long a worker keeps the heap its jobs left once no job comes: the thumbnails of one
// listing arrive within milliseconds of each other, and an idle worker holds little.
constexpr int kIdleTrimMs = 2000;

// Waits up to `ms` for the next job; true when one (or the end of the stream) is there.
bool JobWithin(int sock, int ms) {
  pollfd pfd{sock, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, ms);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

// Tells the server why this worker ends (its log has no other way in: a worker's standard
// error goes nowhere, so that no library's warning breaks the log's lines).
int Complain(int sock, const std::string& what) {
  (void)SendReply(sock, Outcome::kFailed, what);
  return 2;
}

}  // namespace

int RunWorker(int sock) {
  const Limits limits;
  // Freed pictures stay in the heap for the next job instead of going back to the system and
  // being faulted in and zeroed again page by page: that was a tenth of a JPEG thumbnail's
  // time (its decoder's buffers are tens of MB). It is given back once the worker is idle
  // (kIdleTrimMs).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 96 << 20);
  // A write past the file-size limit of nothing fails rather than ending the worker.
  std::signal(SIGXFSZ, SIG_IGN);
  if (errors::Error err = ApplyLimits(limits); !err.ok()) return Complain(sock, err.message());
  if (errors::Error err = StartLibraries(); !err.ok()) return Complain(sock, err.message());
  if (auto restricted = RestrictOpens(); !restricted.ok()) {
    return Complain(sock, restricted.error().message());
  }
  if (errors::Error err = LoadFilter(); !err.ok()) return Complain(sock, err.message());
  // Confined and ready: the server hands out no job before this.
  if (errors::Error err = SendReply(sock, Outcome::kMade, kReady); !err.ok()) {
    return Complain(sock, err.message());
  }
  bool used = false;
  while (true) {
    if (used && !JobWithin(sock, kIdleTrimMs)) {
      malloc_trim(0);
      used = false;
    }
    Job job;
    int fd = -1;
    auto got = ReceiveJob(sock, &job, &fd);
    if (!got.ok()) return Complain(sock, got.error().message());
    if (!*got) return 0;
    Made made;
    if (fd < 0) {
      made = {Outcome::kFailed, "no file came with the job"};
    } else if (errors::Error err = StartJobClock(limits); !err.ok()) {
      made = {Outcome::kFailed, err.message()};
    } else {
      made = MakePreview(fd, job);
    }
    if (fd >= 0) ::close(fd);
    if (errors::Error err = SendReply(sock, made.outcome, made.bytes); !err.ok()) {
      return Complain(sock, err.message());
    }
    used = true;
  }
}

}  // namespace dirvane::decoder

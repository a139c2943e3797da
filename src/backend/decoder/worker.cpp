#include "backend/decoder/worker.h"

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "backend/decoder/confine.h"
#include "backend/decoder/make.h"
#include "backend/decoder/protocol.h"

namespace dirvane::decoder {
namespace {

// The free heap a worker keeps between jobs: enough for the next photograph's thumbnail, not
// all of what a large preview of a large picture needed.
constexpr std::size_t kKeptFree = std::size_t{128} << 20;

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
  // time (its decoder's buffers are tens of MB). What a large job leaves is given back after
  // it (see kKeptFree).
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
  while (true) {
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
    // After the answer, off the request's time.
    if (mallinfo2().fordblks > kKeptFree) malloc_trim(0);
  }
}

}  // namespace dirvane::decoder

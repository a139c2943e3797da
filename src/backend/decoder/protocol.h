// The messages between the server and a decoder worker, over one end of a Unix stream socket
// pair each. The server sends a job with the file's open descriptor attached (SCM_RIGHTS); the
// worker answers with a reply head and its payload: the encoded preview, or the reason it
// failed. The worker is treated as hostile once it has read a file: every reply is checked
// before anything of it is used.
#ifndef DIRVANE_BACKEND_DECODER_PROTOCOL_H_
#define DIRVANE_BACKEND_DECODER_PROTOCOL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"

namespace dirvane::decoder {

// What one preview is made as. Plain integers on the wire, checked by the worker.
struct Job {
  std::uint32_t source = 0;   // decoder::Source
  std::int32_t box = 0;       // width and height of the box, pixels
  std::uint32_t mode = 0;     // img::ResizeMode
  std::uint32_t quality = 0;  // img::Quality
  std::int32_t format = -1;   // img::Format of the output, -1: the source's own (raster) or JPEG
};

enum class Outcome : std::uint32_t {
  kMade = 0,
  kUnsupported = 1,  // not what its name says, or a kind this build cannot decode
  kTooLarge = 2,     // declares more pixels than allowed
  kFailed = 3,       // damaged, or the decoder gave up
};

struct ReplyHead {
  std::uint32_t outcome = 0;
  std::uint32_t reserved = 0;
  std::uint64_t length = 0;
};

// The payload of the reply a worker sends once, unasked, when it has confined itself.
inline constexpr std::string_view kReady = "ready";

// The largest payload a worker may send: more than any preview of the box sizes in use.
inline constexpr std::uint64_t kMaxReply = 64u << 20;

// Checks a reply head read from a worker: a known outcome and a bounded length.
errors::Error CheckReplyHead(const ReplyHead& head);

// Writes `job` on `sock` with `fd` attached. Blocking; the job is small enough for any socket
// buffer.
errors::Error SendJob(int sock, const Job& job, int fd);
// Reads a job and its descriptor (owned by the caller, -1 when none came). False at the end of
// the stream (the server went away).
errors::Result<bool> ReceiveJob(int sock, Job* job, int* fd);

// Writes a reply head and its payload, whole.
errors::Error SendReply(int sock, Outcome outcome, std::string_view payload);

// Reads exactly `length` bytes into `out`, waiting no later than `deadline`. The error says
// "timed out" or "ended" (the peer closed) when that is why it stopped.
errors::Error ReadFull(int sock, void* out, std::size_t length,
                       std::chrono::steady_clock::time_point deadline);

inline const errors::Error ErrTimedOut = errors::Error::Message("preview decoder timed out");
inline const errors::Error ErrEnded = errors::Error::Message("preview decoder ended");

}  // namespace dirvane::decoder

#endif  // DIRVANE_BACKEND_DECODER_PROTOCOL_H_

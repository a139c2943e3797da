// The server's side of the decoder workers: a fixed number of worker processes, each the
// server's executable started again as `dirvane __decoder`, started with the server and
// replaced in the background whenever one crashes, hangs past the time limit or is killed.
//
// Re-executing rather than forking: by the time a worker must be replaced the server runs many
// threads (a fork would copy their locks mid-use), and a fresh image carries none of the
// server's memory (its database pages, keys, other users' data) into the process that reads
// hostile files.
#ifndef DIRVANE_BACKEND_DECODER_POOL_H_
#define DIRVANE_BACKEND_DECODER_POOL_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/decoder/protocol.h"
#include "backend/errors/errors.h"
#include "backend/img/context.h"
#include "backend/img/semaphore.h"

namespace dirvane::decoder {

struct PoolOptions {
  int workers = 1;
  // The executable to start; empty: the running one (/proc/self/exe).
  std::string executable;
  // How long one preview may take before its worker is killed.
  std::chrono::milliseconds timeout{30'000};
};

// "preview decoder failed": a damaged file, one that is not what its name says, or a worker
// that crashed or ran out of time. Test with IsDecodeFailure.
inline const errors::Error ErrDecodeFailed = errors::Error::Message("preview decoder failed");
bool IsDecodeFailure(const errors::Error& err);

// True for bytes that begin as a JPEG, PNG, GIF, TIFF or BMP does: the only previews a worker
// makes (an image's large preview keeps its own format).
bool IsPicture(std::string_view bytes);

class Pool {
  struct Worker;

 public:
  // Starts every worker; fails when the first cannot be started.
  static errors::Result<std::shared_ptr<Pool>> Start(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A worker held for one preview; given back (or replaced) when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    // The process id of the leased worker; -1 while it is not running.
    pid_t pid() const;

   private:
    friend class Pool;
    Lease(Pool* pool, Worker* worker) : pool_(pool), worker_(worker) {}
    Pool* pool_;
    Worker* worker_;
  };

  // Waits for a worker, no longer than `ctx` allows.
  errors::Result<Lease> Acquire(const img::Context& ctx);

  // Makes the preview `job` says of the open file `fd` on the leased worker. Outcomes other
  // than made come back as errors: img::ErrUnsupportedFormat and img::ErrTooLarge (wrapped),
  // ErrDecodeFailed for the rest.
  errors::Result<std::string> Make(Lease& lease, int fd, const Job& job);

 private:
  explicit Pool(PoolOptions options);
  // Starts a worker process (Launch), waits until it has confined itself (Ready); Spawn does
  // both.
  errors::Error Launch(Worker& worker);
  errors::Error Ready(Worker& worker);
  errors::Error Spawn(Worker& worker);
  void Reap(Worker& worker);
  void GiveBack(Worker* worker);
  void ReplaceLater(Worker* worker);

  PoolOptions options_;
  img::Semaphore ready_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
  std::condition_variable replaced_;
  int replacing_ = 0;
  bool stopping_ = false;
};

}  // namespace dirvane::decoder

#endif  // DIRVANE_BACKEND_DECODER_POOL_H_

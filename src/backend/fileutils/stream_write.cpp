#include "backend/fileutils/stream_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace dirvane::fileutils {
namespace {

// Two buffers handed back and forth between the reader (this thread) and the writer.
class Pipeline {
 public:
  Pipeline(AtomicFile& file, std::size_t chunk) : file_(file) {
    for (Slot& slot : slots_) slot.data.resize(chunk);
    writer_ = std::thread([this] { WriteLoop(); });
  }
  ~Pipeline() { (void)Finish(); }

  // The buffer to fill next, once the writer is done with it; null when the writer failed.
  std::vector<char>* NextToFill() {
    std::unique_lock lock(mu_);
    Slot& slot = slots_[fill_];
    changed_.wait(lock, [&] { return !slot.full || !error_.ok(); });
    return error_.ok() ? &slot.data : nullptr;
  }

  // Hands the buffer just filled to the writer.
  void Filled(std::size_t size) {
    {
      std::lock_guard lock(mu_);
      slots_[fill_].size = size;
      slots_[fill_].full = true;
      fill_ ^= 1;
    }
    changed_.notify_all();
  }

  // Waits for the writer to store what it was given, stops it, and answers its failure.
  errors::Error Finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
    return error_;
  }

 private:
  struct Slot {
    std::vector<char> data;
    std::size_t size = 0;
    bool full = false;
  };

  void WriteLoop() {
    std::size_t next = 0;
    for (;;) {
      Slot* slot;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return slots_[next].full || closing_; });
        if (!slots_[next].full) return;
        slot = &slots_[next];
      }
      errors::Error err = file_.Write(std::string_view(slot->data.data(), slot->size));
      {
        std::lock_guard lock(mu_);
        slot->full = false;
        if (!err.ok()) error_ = std::move(err);
      }
      changed_.notify_all();
      if (!error_.ok()) return;
      next ^= 1;
    }
  }

  AtomicFile& file_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<Slot, 2> slots_;  // guarded by mu_, but for the data of the slot being written
  std::size_t fill_ = 0;       // used by the reader only
  bool closing_ = false;       // guarded by mu_
  errors::Error error_;        // guarded by mu_; set by the writer only
  std::thread writer_;
};

}  // namespace

errors::Error StreamInto(AtomicFile& file, const ReadFn& read, std::size_t chunk) {
  Pipeline pipeline(file, chunk);
  for (;;) {
    std::vector<char>* buf = pipeline.NextToFill();
    if (buf == nullptr) return pipeline.Finish();
    std::size_t filled = 0;
    bool end = false;
    while (filled < buf->size()) {
      errors::Result<std::size_t> n = read(buf->data() + filled, buf->size() - filled);
      if (!n.ok()) {
        (void)pipeline.Finish();
        return n.error();
      }
      if (*n == 0) {
        end = true;
        break;
      }
      filled += *n;
    }
    if (filled > 0) pipeline.Filled(filled);
    if (end) return pipeline.Finish();
  }
}

errors::Error SpliceInto(AtomicFile& file, const SpliceFn& fill) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errors::Error::FromErrno("pipe");
  struct Closer {
    int* fds;
    ~Closer() {
      (void)CloseDescriptor(fds[0]);
      (void)CloseDescriptor(fds[1]);
    }
  } closer{ends};
  // A larger pipe moves more per pair of calls; the default is 64 KiB, and a process may grow
  // it to the system's limit (1 MiB unless changed). Whatever it ends at is what each fill asks.
  (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kStreamChunk));
  int size = ::fcntl(ends[1], F_GETPIPE_SZ);
  const std::size_t room = size > 0 ? static_cast<std::size_t>(size) : 64 * 1024;
  for (;;) {
    DV_ASSIGN_OR_RETURN(std::size_t n, fill(ends[1], room));
    if (n == 0) return {};
    DV_RETURN_IF_ERROR(file.WriteFromPipe(ends[0], n));
  }
}

}  // namespace dirvane::fileutils

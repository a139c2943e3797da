// Parallel block compression for the streamed archives: a byte stream is cut into fixed-size
// blocks, the blocks are encoded on a process-wide pool of worker threads, and the encoded
// blocks come back to the writing thread in stream order. Only a bounded number of blocks is
// in flight, so memory stays the same however long the stream runs.
#ifndef DIRVANE_BACKEND_ARCHIVE_INTERNAL_BLOCK_PIPELINE_H_
#define DIRVANE_BACKEND_ARCHIVE_INTERNAL_BLOCK_PIPELINE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::archive::internal {

// A fixed set of threads, one per core, shared by every archive being written in the process so
// that concurrent downloads divide the cores between them instead of multiplying threads.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool, started on first use with one thread per core.
  static WorkerPool& Shared();

  std::size_t size() const { return threads_.size(); }
  // Runs `task` on some worker. Tasks must not throw.
  void Submit(std::function<void()> task);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One slice of the stream on its way through a worker.
struct Block {
  std::uint64_t index = 0;  // position in the stream, from 0
  bool last = false;        // the final block (possibly empty)
  std::string input;
  // The end of the previous block's input (up to the codec's history size), for codecs that
  // prime their dictionary with it; empty for the first block.
  std::string history;
  std::string output;
  std::uint32_t check = 0;  // a checksum of `input` the codec may compute
  errors::Error error;      // set by the encoder when it could not encode
  bool done = false;        // the pipeline's own flag: the encoder has returned
  // The codec's own marks on a block it cut itself (see BlockPipeline::Push); 0 otherwise.
  std::uint32_t flags = 0;
};

class BlockPipeline {
 public:
  struct Codec {
    std::size_t block_size = 128 * 1024;
    std::size_t history_size = 0;
    // Fills `output` (and `check`) from `input`; runs on a worker thread, must not throw.
    std::function<void(Block&)> encode;
    // Receives the encoded blocks in stream order on the writing thread; an error stops the
    // stream and is returned by the Write or Finish that is under way and every later call.
    std::function<errors::Error(Block&)> emit;
  };

  // `pool` must outlive the pipeline.
  BlockPipeline(Codec codec, WorkerPool& pool);
  // Waits for blocks that are still being encoded; blocks not yet started are skipped.
  ~BlockPipeline();
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  errors::Error Write(std::string_view bytes);
  // Encodes what remains as the last block and emits everything still in flight.
  errors::Error Finish();

  // For codecs that cut the blocks themselves (one file's content after another, say) instead
  // of having Write cut one stream: a cleared block, its storage reused where possible, to
  // fill and hand to Push. Its index is the next in stream order.
  std::unique_ptr<Block> NewBlock();
  // Encodes `block` (input, history and flags as the caller set them) and emits it after every
  // block pushed before it; waits for the oldest while too many are in flight. Not to be mixed
  // with Write on the same pipeline.
  errors::Error Push(std::unique_ptr<Block> block);
  // Emits every block still in flight.
  errors::Error Flush();

 private:
  struct Shared;

  void Submit(std::unique_ptr<Block> block);
  // Emits finished blocks from the front; waits for the front while more than `keep` are in
  // flight.
  errors::Error Drain(std::size_t keep);
  errors::Error Fail(errors::Error err);

  Codec codec_;
  WorkerPool& pool_;
  std::size_t max_in_flight_;
  std::shared_ptr<Shared> shared_;
  std::deque<std::unique_ptr<Block>> in_flight_;
  std::vector<std::unique_ptr<Block>> spare_;
  std::unique_ptr<Block> current_;
  std::string history_;
  std::uint64_t next_index_ = 0;
  bool finished_ = false;
  errors::Error failed_;
};

}  // namespace dirvane::archive::internal

#endif  // DIRVANE_BACKEND_ARCHIVE_INTERNAL_BLOCK_PIPELINE_H_

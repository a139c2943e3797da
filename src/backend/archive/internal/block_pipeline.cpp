#include "backend/archive/internal/block_pipeline.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

namespace dirvane::archive::internal {

WorkerPool::WorkerPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

WorkerPool& WorkerPool::Shared() {
  // Never destroyed: a download may still be submitting blocks while the process exits.
  static WorkerPool* pool = new WorkerPool(std::thread::hardware_concurrency());
  return *pool;
}

void WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

// What the pipeline shares with its tasks. Tasks hold it by shared pointer, so the last one to
// finish may outlive the pipeline's wait without touching freed memory.
struct BlockPipeline::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
};

namespace {
// The input that blocks in flight may hold at most; with their output and history a stream
// then holds about two and a half times this.
constexpr std::size_t kMaxInFlightInput = 8 * 1024 * 1024;
}  // namespace

BlockPipeline::BlockPipeline(Codec codec, WorkerPool& pool)
    : codec_(std::move(codec)),
      pool_(pool),
      // Enough blocks to keep every worker busy while the writing thread waits on the oldest:
      // blocks take unequal times (a stored one is quick, a text one is not, and a worker may
      // lose its core for a while), and a worker that finds no block queued idles. Four per
      // worker took a quarter less time than one per worker; the cap bounds the memory of a
      // stream on a machine of many cores. codec_ is set by now: it is declared first.
      max_in_flight_(std::clamp<std::size_t>(
          kMaxInFlightInput / std::max<std::size_t>(codec_.block_size, 1), 2, 4 * pool.size() + 3)),
      shared_(std::make_shared<Shared>()) {}

BlockPipeline::~BlockPipeline() {
  shared_->cancelled = true;
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [this] {
    return std::all_of(in_flight_.begin(), in_flight_.end(),
                       [](const std::unique_ptr<Block>& b) { return b->done; });
  });
}

std::unique_ptr<Block> BlockPipeline::NewBlock() {
  std::unique_ptr<Block> block;
  if (!spare_.empty()) {
    block = std::move(spare_.back());
    spare_.pop_back();
    block->input.clear();
    block->history.clear();
    block->output.clear();
    block->check = 0;
    block->error = {};
    block->done = false;
    block->last = false;
    block->flags = 0;
  } else {
    block = std::make_unique<Block>();
    block->input.reserve(codec_.block_size);
  }
  block->index = next_index_++;
  return block;
}

errors::Error BlockPipeline::Write(std::string_view bytes) {
  if (failed_) return failed_;
  if (finished_) return errors::Error::Message("write after the end of the stream");
  while (!bytes.empty()) {
    if (!current_) current_ = NewBlock();
    std::size_t take = std::min(codec_.block_size - current_->input.size(), bytes.size());
    current_->input.append(bytes.data(), take);
    bytes.remove_prefix(take);
    if (current_->input.size() == codec_.block_size) {
      Submit(std::move(current_));
      if (auto err = Drain(max_in_flight_ - 1)) return Fail(err);
    }
  }
  return {};
}

errors::Error BlockPipeline::Finish() {
  if (failed_) return failed_;
  if (finished_) return {};
  finished_ = true;
  if (!current_) current_ = NewBlock();
  current_->last = true;
  Submit(std::move(current_));
  if (auto err = Drain(0)) return Fail(err);
  return {};
}

errors::Error BlockPipeline::Push(std::unique_ptr<Block> block) {
  if (failed_) return failed_;
  if (finished_) return errors::Error::Message("write after the end of the stream");
  Submit(std::move(block));
  if (auto err = Drain(max_in_flight_ - 1)) return Fail(err);
  return {};
}

errors::Error BlockPipeline::Flush() {
  if (failed_) return failed_;
  if (auto err = Drain(0)) return Fail(err);
  return {};
}

errors::Error BlockPipeline::Fail(errors::Error err) {
  // Blocks still queued behind the failure are of no use to anyone.
  shared_->cancelled = true;
  failed_ = std::move(err);
  return failed_;
}

void BlockPipeline::Submit(std::unique_ptr<Block> block) {
  if (codec_.history_size > 0) {
    // Only the last block can be short, and nothing follows it, so the history is always the
    // tail of one block.
    block->history = history_;
    const std::string& in = block->input;
    std::size_t keep = std::min(codec_.history_size, in.size());
    history_.assign(in, in.size() - keep, keep);
  }
  Block* raw = block.get();
  in_flight_.push_back(std::move(block));
  pool_.Submit([shared = shared_, raw, encode = &codec_.encode] {
    if (!shared->cancelled) {
      try {
        (*encode)(*raw);
      } catch (const std::exception& e) {
        raw->error = errors::Error::Message(e.what());
      } catch (...) {
        raw->error = errors::Error::Message("block encoder failed");
      }
    }
    std::lock_guard lock(shared->mu);
    raw->done = true;
    shared->cv.notify_all();
  });
}

errors::Error BlockPipeline::Drain(std::size_t keep) {
  while (!in_flight_.empty()) {
    Block* front = in_flight_.front().get();
    {
      std::unique_lock lock(shared_->mu);
      if (!front->done) {
        if (in_flight_.size() <= keep) return {};
        shared_->cv.wait(lock, [front] { return front->done; });
      }
    }
    std::unique_ptr<Block> block = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (block->error) return block->error;
    if (auto err = codec_.emit(*block)) return err;
    if (spare_.size() < max_in_flight_) spare_.push_back(std::move(block));
  }
  return {};
}

}  // namespace dirvane::archive::internal

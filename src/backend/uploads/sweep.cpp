/*
 * Brings upload records and spool files back into agreement. Recover compares the two sides once
 * and cuts files, so it must run before uploads are being written; Sweeper later runs SweepExpired
 * on its own thread, which removes uploads through Discard. A failed removal or save ends the
 * pass, and the rest waits for the next.
 */
#include "backend/uploads/sweep.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "backend/log/log.h"
#include "backend/strings/strings.h"

namespace dirvane::uploads {
namespace {

// Expiry counts in hours; a sweep every ten minutes frees an expired upload's disk soon
// enough, and a request meeting one before the sweep does answers 410 and removes it itself.
constexpr std::chrono::minutes kSweepEvery{10};

}  // namespace

// The file goes first: if deleting the record then fails, the record still leads a later Discard
// here, and Remove accepts a file already gone.
errors::Error Discard(Store& store, const Spool& spool, const Upload& u) {
  DV_RETURN_IF_ERROR(spool.Remove(u.id));
  return store.Delete(u.id);
}

errors::Result<Swept> Recover(Store& store, const Spool& spool) {
  Swept out;
  DV_ASSIGN_OR_RETURN(std::vector<Upload> all, store.All());
  DV_ASSIGN_OR_RETURN(std::vector<std::string> ids, spool.Ids());
  std::set<std::string> recorded;
  for (Upload& u : all) {
    recorded.insert(u.id);
    if (u.finished) continue;  // its file has left for its target
    errors::Result<std::uint64_t> size = spool.Size(u.id);
    if (!size.ok()) {
      DV_RETURN_IF_ERROR(store.Delete(u.id));
      ++out.orphans;
      continue;
    }
    // With offset 100, a file of 130 bytes is cut to 100, while one of 70 moves the record back to
    // 70.
    const std::uint64_t committed = std::min(u.offset, *size);
    if (*size != committed) {
      DV_RETURN_IF_ERROR(spool.Truncate(u.id, committed));
      ++out.trimmed;
    }
    if (u.offset != committed) {
      u.offset = committed;
      DV_RETURN_IF_ERROR(store.Save(u));
      ++out.trimmed;
    }
  }
  for (const std::string& id : ids) {
    if (recorded.contains(id)) continue;
    DV_RETURN_IF_ERROR(spool.Remove(id));
    ++out.orphans;
  }
  return out;
}

errors::Result<Swept> SweepExpired(Store& store, const Spool& spool, std::int64_t now) {
  Swept out;
  DV_ASSIGN_OR_RETURN(std::vector<Upload> all, store.All());
  for (const Upload& u : all) {
    if (!Expired(u, now)) continue;
    DV_RETURN_IF_ERROR(Discard(store, spool, u));
    ++out.expired;
  }
  return out;
}

struct Sweeper::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

Sweeper::Sweeper(std::shared_ptr<Store> store, std::shared_ptr<const Spool> spool)
    : state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_, store, spool] {
    std::unique_lock lock(state->mu);
    // The lock is dropped during a sweep, so the destructor can set `stop` meanwhile; the
    // predicate is tested before each wait, so that signal is not lost.
    while (!state->cv.wait_for(lock, kSweepEvery, [&] { return state->stop; })) {
      lock.unlock();
      errors::Result<Swept> swept = SweepExpired(*store, *spool, strings::NowUnix());
      if (!swept.ok()) log::Print("uploads: sweep: " + swept.error().message());
      lock.lock();
    }
  });
}

Sweeper::~Sweeper() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
}

}  // namespace dirvane::uploads

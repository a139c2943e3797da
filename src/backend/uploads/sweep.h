// Keeping the spool and the store in step: at start, after a crash, and on a timer.
#ifndef DIRVANE_BACKEND_UPLOADS_SWEEP_H_
#define DIRVANE_BACKEND_UPLOADS_SWEEP_H_

#include <cstdint>
#include <memory>

#include "backend/errors/errors.h"
#include "backend/uploads/spool.h"
#include "backend/uploads/upload.h"

namespace dirvane::uploads {

struct Swept {
  std::uint64_t expired = 0;  // records and files of uploads past their expiry
  std::uint64_t orphans = 0;  // files without a record, records without a file
  std::uint64_t trimmed = 0;  // files cut back to what their record committed
};

// At start: a crash may leave bytes written but not committed, or a committed offset whose
// bytes never reached the disk. What counts is min(committed offset, file size): the file is
// cut to it and the record says it. Files without a record go, records of unfinished uploads
// without a file too. Expired uploads are left for Sweep (and answer 410 until then).
errors::Result<Swept> Recover(Store& store, const Spool& spool);

// Removes the uploads expired at `now`, their files with them.
errors::Result<Swept> SweepExpired(Store& store, const Spool& spool, std::int64_t now);

// Forgets `u`: its file and its record.
errors::Error Discard(Store& store, const Spool& spool, const Upload& u);

// Runs SweepExpired every `kSweepEvery` on a thread of its own until the returned handle goes.
class Sweeper {
 public:
  Sweeper(std::shared_ptr<Store> store, std::shared_ptr<const Spool> spool);
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace dirvane::uploads

#endif  // DIRVANE_BACKEND_UPLOADS_SWEEP_H_

// The background sweep of expired trash entries and versions: once at start-up, which also
// takes what expired while the server was down, then at a fixed period.
#ifndef DIRVANE_BACKEND_RECYCLE_SWEEPER_H_
#define DIRVANE_BACKEND_RECYCLE_SWEEPER_H_

#include <chrono>
#include <memory>

#include "backend/recycle/store.h"
#include "backend/settings/settings.h"

namespace dirvane::recycle {

// Retention is counted in days; an hour's delay past the day is nobody's loss, and a sweep
// walks every record.
inline constexpr std::chrono::seconds kSweepPeriod{3600};

// Starts the sweep on a thread of its own that lives as long as the process; `root` is the
// server root.
void StartSweeper(std::shared_ptr<Store> store, std::shared_ptr<settings::Storage> set,
                  std::string root, std::chrono::seconds period = kSweepPeriod);

}  // namespace dirvane::recycle

#endif  // DIRVANE_BACKEND_RECYCLE_SWEEPER_H_

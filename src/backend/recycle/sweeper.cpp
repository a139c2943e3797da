/*
 * Runs Sweep in an endless loop on a detached thread, which owns its share of the store and the
 * settings.
 */
#include "backend/recycle/sweeper.h"

#include <thread>
#include <utility>

#include "backend/log/log.h"
#include "backend/recycle/trash.h"
#include "backend/strings/strings.h"

namespace dirvane::recycle {

void StartSweeper(std::shared_ptr<Store> store, std::shared_ptr<settings::Storage> set,
                  std::string root, std::chrono::seconds period) {
  std::thread([store = std::move(store), set = std::move(set), root = std::move(root), period] {
    // Removing needs no protected paths: they only decide where new entries may go.
    const Bin bin{root, nullptr, store.get()};
    for (;;) {
      // Settings are fetched anew each round, so changed limits apply from the next sweep; a
      // failure is only logged and the loop goes on.
      errors::Result<std::shared_ptr<const settings::Settings>> current = set->GetShared();
      errors::Error err =
          current.ok() ? Sweep(bin, **current, strings::NowUnix()) : current.error();
      if (!err.ok()) log::Print("trash sweep: " + err.message());
      std::this_thread::sleep_for(period);
    }
  }).detach();
}

}  // namespace dirvane::recycle

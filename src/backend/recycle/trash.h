// The trash: moving an item into its user's trash with one rename, listing, restoring and
// removing entries for good, and the sweep of what has outlived its retention.
#ifndef DIRVANE_BACKEND_RECYCLE_TRASH_H_
#define DIRVANE_BACKEND_RECYCLE_TRASH_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/fileutils/base_fs.h"
#include "backend/fileutils/protected_paths.h"
#include "backend/recycle/store.h"
#include "backend/settings/settings.h"

namespace dirvane::recycle {

// The run's trash: the server root the records' paths lie below, the protected paths (a top
// is used only while its hidden directory is one of them: a file system mounted after the
// start has no hidden place yet), and the records.
struct Bin {
  std::string root;
  const fileutils::ProtectedPaths* guard = nullptr;
  Store* store = nullptr;
};

// An item as its user's view and the server root name it.
struct Item {
  const fileutils::BasePathFs* view = nullptr;
  std::string view_path;  // clean and absolute
  std::string root_path;  // below the server root
};

// The item at `view_path` of `view`, whose root is the server root or below it; ErrNotExist
// when the view lies elsewhere.
errors::Result<Item> ItemOf(const Bin& bin, const fileutils::BasePathFs& view,
                            std::string_view view_path);
// The path of `root_path` in `view`, when the view holds it.
std::optional<std::string> ViewPathOf(const Bin& bin, const fileutils::BasePathFs& view,
                                      std::string_view root_path);

// Moves the item into the trash of `user_id`, its versions with it. Nothing when the item's
// file system has no trash (no top, one that is not protected, a hidden directory that cannot
// be made, a rename the file system refuses): the caller then deletes as before; the reason
// is logged. A directory costs one rename however much it holds: its size is measured after
// the answer, on a thread of its own that `store` keeps alive, and reads as 0 until then.
errors::Result<std::optional<TrashEntry>> MoveToTrash(const Bin& bin, const Item& item,
                                                      std::uint64_t user_id,
                                                      std::shared_ptr<Store> store);
// The entries of `user_id` that must go, oldest first, for the trash to fit `max_bytes`.
errors::Result<std::vector<TrashEntry>> OverLimit(const Bin& bin, std::uint64_t user_id,
                                                  std::uint64_t max_bytes);
// Removes the entry for good: its files, its versions and its record.
errors::Error Purge(const Bin& bin, const TrashEntry& entry);
// Puts the entry back at `to` (a free place of `to.view`), recreating missing parents, and its
// versions with it. The place taken meanwhile is EEXIST; the entry then stays.
errors::Error Restore(const Bin& bin, const TrashEntry& entry, const Item& to);
// Removes the trash entries and versions that have outlived the settings' retention at `now`,
// and the oldest entries of each user whose trash holds more than the settings allow.
errors::Error Sweep(const Bin& bin, const settings::Settings& set, std::int64_t now);

}  // namespace dirvane::recycle

#endif  // DIRVANE_BACKEND_RECYCLE_TRASH_H_

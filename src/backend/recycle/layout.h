// Where the trash and the kept versions live, and the pure decisions about them. Each file
// system below the server root gets one hidden directory at its top (the server root itself,
// or a mount point below it), so that moving an item into the trash, or keeping a file's old
// content, is a rename or a link within one file system and never a copy:
//
//   <top>/.dirvane-trash/trash/<user id>/<entry id>
//   <top>/.dirvane-trash/versions/<version id>
//
// The directory is one of the server's protected paths, so no user reaches it through a view.
#ifndef DIRVANE_BACKEND_RECYCLE_LAYOUT_H_
#define DIRVANE_BACKEND_RECYCLE_LAYOUT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/fileutils/protected_paths.h"

namespace dirvane::recycle {

inline constexpr std::string_view kDirName = ".dirvane-trash";

// The tops below `root_real` (an absolute, resolved host path) that the mount table
// `mountinfo` (the text of /proc/self/mountinfo) names, as paths below the root: "/" first,
// then each mount point below it.
std::vector<std::string> TopsIn(std::string_view mountinfo, std::string_view root_real);
// The tops of the host's current mount table below `root`.
std::vector<std::string> Tops(const std::string& root);
// The top whose trash takes the item at `path` (below the root): the longest top that holds
// it, never the item itself. Empty when none does (the root itself).
std::string TopFor(std::span<const std::string> tops, std::string_view path);

// The hidden directory of `top`, and its parts, as paths below the root.
std::string HiddenDir(std::string_view top);
std::string TrashDir(std::string_view top, std::uint64_t user_id);
std::string VersionsDir(std::string_view top);

// Makes the hidden directory of every top of `root` one of `paths`.
void Protect(fileutils::ProtectedPaths* paths, const std::string& root);

// Whether something stamped `stamp` (Unix seconds) has outlived `retention_days` at `now`;
// 0 days never expire.
bool Expired(std::int64_t stamp, std::uint64_t retention_days, std::int64_t now);

struct Sized {
  std::string id;
  std::uint64_t size = 0;
};
// The entries (newest first) that must go, oldest first, for the rest to hold at most
// `max_bytes`; 0 is no limit.
std::vector<std::string> OverLimit(std::span<const Sized> newest_first, std::uint64_t max_bytes);
// The ids beyond the first `keep` of `newest_first`.
std::vector<std::string> BeyondKeep(std::span<const std::string> newest_first, std::uint64_t keep);

// A new random id: 24 lower-case hexadecimal digits.
errors::Result<std::string> NewId();

}  // namespace dirvane::recycle

#endif  // DIRVANE_BACKEND_RECYCLE_LAYOUT_H_

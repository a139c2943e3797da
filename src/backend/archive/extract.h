// Unpacking an archive (zip, tar plain or compressed, 7z, and whatever else libarchive reads)
// into a new folder of a file-system view. The archive is not trusted: every entry name is
// cleaned and must stay inside the folder, links may point only inside it, files are written
// through a view rooted at the folder (so no link, however made, leads a write out), device
// files and pipes are left out, and no set-user-id, set-group-id or sticky bit survives. The
// content is unpacked into a hidden folder beside the destination and renamed into place only
// when complete, so a refused or failed archive leaves nothing visible.
#ifndef DIRVANE_BACKEND_ARCHIVE_EXTRACT_H_
#define DIRVANE_BACKEND_ARCHIVE_EXTRACT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/fileutils/base_fs.h"
#include "backend/fileutils/progress.h"

namespace dirvane::archive {

// Bounds against archives made to fill the disk; exceeding one refuses the whole archive. A
// bound of 0 is none.
struct ExtractLimits {
  std::uint64_t max_bytes = std::uint64_t{10} << 30;  // content of all entries
  std::uint64_t max_entries = 100000;
  // Content bytes per byte read from the archive, judged once the content passes
  // kRatioFloorBytes (small archives compress well without being bombs).
  std::uint64_t max_ratio = 1000;
};
inline constexpr std::uint64_t kRatioFloorBytes = std::uint64_t{1} << 20;

// The entry name `name` as a relative path below the destination ("a/b.txt"), "" for the
// destination itself ("./"), or nullopt when it would lead outside: absolute, or climbing
// above the destination with "..". Bytes that are not UTF-8 are kept as they are.
std::optional<std::string> CleanEntryName(std::string_view name);

// Whether a link at the relative path `link_path` with target `target` points inside the
// destination: a relative target that never climbs above it.
bool LinkStaysInside(std::string_view link_path, std::string_view target);

// The name of the folder an archive unpacks to by default: its name without the archive's
// extensions ("photos.tar.gz" -> "photos", "a.zip" -> "a", "notes" -> "notes").
std::string FolderNameOf(std::string_view archive_name);

// Unpacks the archive at `archive_path` into the new directory `destination` (both paths of
// `fs`; nothing may exist at `destination`, its parent must). Progress counts the bytes read
// from the archive against its size and the entries made; a stop asked through it removes
// what was unpacked. A refused entry or a limit exceeded fails with an error wrapping
// ErrInvalidRequestParams that names it.
// `allowed`, when set, is asked of every entry's relative path; a refused entry is left out.
errors::Error Extract(const fileutils::BasePathFs& fs, std::string_view archive_path,
                      std::string_view destination, const ExtractLimits& limits,
                      fileutils::Progress* progress = nullptr,
                      const std::function<bool(const std::string& relative)>& allowed = {});

}  // namespace dirvane::archive

#endif  // DIRVANE_BACKEND_ARCHIVE_EXTRACT_H_

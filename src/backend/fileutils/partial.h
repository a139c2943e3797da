// The names of files being written. Uploads, saves and copies write into a temporary file
// beside their target and rename it into place once complete, so a reader never meets half a
// file. Such temporary files carry this prefix; they are hidden from every user and removed
// at start when a crash left them behind.
#ifndef DIRVANE_BACKEND_FILEUTILS_PARTIAL_H_
#define DIRVANE_BACKEND_FILEUTILS_PARTIAL_H_

#include <string_view>

namespace dirvane::fileutils {

inline constexpr std::string_view kPartialPrefix = ".dirvane-partial-";

// Whether the base name `name` is that of a file still being written.
inline bool IsPartialName(std::string_view name) { return name.starts_with(kPartialPrefix); }

}  // namespace dirvane::fileutils

#endif  // DIRVANE_BACKEND_FILEUTILS_PARTIAL_H_

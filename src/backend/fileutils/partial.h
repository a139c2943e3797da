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

// A folder filled before it is renamed into place (an extraction's) carries this longer prefix;
// it is hidden like a temporary file, and a crash's leftover goes whole at the next start.
inline constexpr std::string_view kPartialFolderPrefix = ".dirvane-partial-folder-";
inline bool IsPartialFolderName(std::string_view name) {
  return name.starts_with(kPartialFolderPrefix);
}

// A write in progress holds an exclusive flock(2) on its temporary file for as long as the file
// carries a partial name, and the sweep removes only what it can lock itself. A sweep started
// by another server on the same tree (a second instance, one serving a folder above this one,
// a restart while the old process still finishes) thus never takes a file that is being
// written, however old. Both sides take the lock without waiting and then look again that the
// name still is the locked file, so neither acts on a name the other has just taken.
enum class PartialClaim {
  kClaimed,  // locked, and the name still is this file
  kHeld,     // another holds it, or the name went
  kNoLocks,  // the file system takes no flock: the caller decides without it
};
PartialClaim ClaimPartial(int dir_fd, const char* name, int fd);

}  // namespace dirvane::fileutils

#endif  // DIRVANE_BACKEND_FILEUTILS_PARTIAL_H_

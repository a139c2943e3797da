// Archives of directory trees in a file-system view: the walk that feeds a Writer. It follows
// symbolic links, so an entry is archived as what it points to, yet it ends on every tree: a
// link back to a directory it is already inside is left out, and anything that is neither a
// regular file nor a directory (a pipe, a socket, a device, reached directly or through a
// link) is never opened. What it leaves out or cannot read is logged, a bounded number of
// lines per archive.
#ifndef DIRVANE_BACKEND_ARCHIVE_TREE_H_
#define DIRVANE_BACKEND_ARCHIVE_TREE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "backend/archive/archive.h"
#include "backend/fileutils/base_fs.h"
#include "backend/fileutils/progress.h"

namespace dirvane::archive {

// How many entries of one archive are logged one by one; the rest are counted in one line.
inline constexpr std::size_t kMaxLoggedEntries = 10;

struct TreeOptions {
  // The access test. A refused path is left out with everything below it, and not logged.
  std::function<bool(const std::string& path)> allowed;
  // Receives "Failed to archive <path>: <reason>" per entry left out or failed, at most
  // kMaxLoggedEntries of them, then once "Failed to archive <n> more entries".
  std::function<void(const std::string& line)> log;
  // Told of every entry archived with its bytes, and asked between entries whether to stop;
  // none when null. (Between the buffers of a large file the sink is the place to stop.)
  fileutils::Progress* progress = nullptr;
};

// Adds each of `paths` (paths of `fs`), with everything below the directories among them, to
// a started `writer`. Entries are named by their path with `common_dir` and the "/" after it
// cut off; a path equal to `common_dir` gets no entry of its own, only its contents. An entry
// that fails is left out and the walk goes on with the next; once the writer itself has
// failed (the client went away) the walk stops and logs nothing more.
void AddTrees(Writer& writer, const fileutils::BasePathFs& fs,
              const std::vector<std::string>& paths, const std::string& common_dir,
              const TreeOptions& options);

}  // namespace dirvane::archive

#endif  // DIRVANE_BACKEND_ARCHIVE_TREE_H_

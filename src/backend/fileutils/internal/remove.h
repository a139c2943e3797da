// Removing a tree through the descriptor of its directory, for the view's RemoveAll and the
// sweep of temporary folders left by a crash.
#ifndef DIRVANE_BACKEND_FILEUTILS_INTERNAL_REMOVE_H_
#define DIRVANE_BACKEND_FILEUTILS_INTERNAL_REMOVE_H_

#include <string>

#include "backend/errors/errors.h"
#include "backend/fileutils/progress.h"

namespace dirvane::fileutils::internal {

// Removes everything inside the directory open as `dir_fd` (known as `view` for messages).
// Descending goes through descriptors opened without following links, so a directory swapped
// for a link while the removal runs cannot lead it outside the tree. Keeps going after a
// failure and reports the first one; `progress`, when set, hears of every entry removed and may
// stop the removal between entries.
errors::Error RemoveContents(int dir_fd, const std::string& view, Progress* progress);

}  // namespace dirvane::fileutils::internal

#endif  // DIRVANE_BACKEND_FILEUTILS_INTERNAL_REMOVE_H_

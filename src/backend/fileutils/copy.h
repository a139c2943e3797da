// Copying and moving inside one file-system view, and the common directory of a set of
// paths. These operations know nothing of users, permissions or access rules: callers check
// those first. All paths are slash paths within the view.
#ifndef DIRVANE_BACKEND_FILEUTILS_COPY_H_
#define DIRVANE_BACKEND_FILEUTILS_COPY_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/fileutils/base_fs.h"

namespace dirvane::fileutils {

// Whether an entry met while copying a tree may be copied; the path is the entry's clean
// absolute path in the view. An empty filter lets everything through.
using PathFilter = std::function<bool(std::string_view path)>;

// Copies a file or a whole directory tree. Refuses the root as source or destination and a
// source equal to its destination with the host's "invalid argument". The destination must
// not lie inside the source. Entries of a tree that `allow` refuses are left out, with
// everything below them, so a copy cannot reveal what the access rules hide.
errors::Error Copy(const BasePathFs& fs, std::string_view src, std::string_view dst,
                   const PathFilter& allow = {});

// Copies the tree at `src` into `dst`, merging into an existing directory. Entries are copied
// by their own attributes: directories recursively, everything else with CopyFile (so a link
// to a directory fails). A failing entry does not stop the copy; the result then carries
// every failure's message, each followed by a line feed.
errors::Error CopyDir(const BasePathFs& fs, std::string_view src, std::string_view dst,
                      const PathFilter& allow = {});

// Copies the content of `src` (through links) to `dst`, creating missing parents and
// replacing an existing file, then gives `dst` the permission bits of `src`. Times and
// ownership are not copied; a partly written destination stays.
errors::Error CopyFile(const BasePathFs& fs, std::string_view src, std::string_view dst);

// Renames `src` to `dst`; when the rename fails (another device, say), copies the file and
// removes the source. A failed copy removes what it wrote at `dst`.
errors::Error MoveFile(const BasePathFs& fs, std::string_view src, std::string_view dst);

// The longest common directory of `paths`, without a trailing separator: "/a/b" for "/a/b/x"
// and "/a/b/y", "" for "/x" and "/y". A single path is answered cleaned, even a file's.
std::string CommonPrefix(char sep, const std::vector<std::string>& paths);

}  // namespace dirvane::fileutils

#endif  // DIRVANE_BACKEND_FILEUTILS_COPY_H_

// Copying and moving inside one file-system view, and the common directory of a set of
// paths. These operations know nothing of users, permissions or access rules: callers check
// those first. All paths are slash paths within the view.
#ifndef DIRVANE_BACKEND_FILEUTILS_COPY_H_
#define DIRVANE_BACKEND_FILEUTILS_COPY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/fileutils/base_fs.h"
#include "backend/fileutils/progress.h"

namespace dirvane::fileutils {

// Whether a path met while copying a tree may be used; the path is a clean absolute path in
// the view. An empty filter lets everything through.
using PathFilter = std::function<bool(std::string_view path)>;

struct CopyOptions {
  // Entries of the source tree that may be copied. A refused one is left out with everything
  // below it and not mentioned, so a copy cannot reveal what the access rules hide.
  PathFilter source;
  // Destination paths that may be written. A refused one inside the tree is left as it is (a
  // hidden file is never overwritten, nothing is created where its owner could not see it) and
  // not mentioned either, since a failure would tell that something hidden is there.
  PathFilter destination;
  // Told of every entry copied and every buffer written, and asked between them whether to
  // stop; none when null. A copy told to stop discards the file it was writing (its temporary
  // file, never seen under the real name) and fails with Cancelled.
  Progress* progress = nullptr;
};

// Copies a file or a whole directory tree. Refuses the root as source or destination and a
// source equal to its destination with the host's "invalid argument", and a refused
// destination with "permission denied". The destination must not lie inside the source.
errors::Error Copy(const BasePathFs& fs, std::string_view src, std::string_view dst,
                   const CopyOptions& opts = {});
// A copy by one user, whose access test `allow` governs both sides: entries it hides are not
// copied, and paths it hides are not written.
errors::Error Copy(const BasePathFs& fs, std::string_view src, std::string_view dst,
                   const PathFilter& allow);

// Copies the tree at `src` into `dst`, merging into an existing directory. Entries are copied
// by their own attributes: directories recursively, everything else with CopyFile (so a link
// to a directory fails, and a named pipe, socket or device is refused). A failing entry does
// not stop the copy; the result then carries every failure's message, each followed by a
// line feed.
errors::Error CopyDir(const BasePathFs& fs, std::string_view src, std::string_view dst,
                      const CopyOptions& opts = {});

// Copies the content of `src` (through links) to `dst`, creating missing parents and
// replacing an existing file, then gives `dst` the permission bits of `src`. Times and
// ownership are not copied. The copy is written beside `dst` and renamed onto it when
// complete, so a failed copy leaves `dst` as it was.
errors::Error CopyFile(const BasePathFs& fs, std::string_view src, std::string_view dst,
                       Progress* progress = nullptr);

// Renames `src` to `dst`; when the rename fails (another device, say), copies the file and
// removes the source. A failed copy leaves `dst` as it was.
errors::Error MoveFile(const BasePathFs& fs, std::string_view src, std::string_view dst,
                       Progress* progress = nullptr);

// What a tree holds, for the totals of a long operation's progress.
struct TreeSize {
  std::uint64_t entries = 0;  // everything below the root, the root itself only for a file
  std::uint64_t bytes = 0;    // of the regular files among them
};
// Counts the tree at `root` without following links; entries `allow` refuses are left out
// with everything below them, as a copy leaves them. A missing root counts nothing.
TreeSize CountTree(const BasePathFs& fs, std::string_view root, const PathFilter& allow = {});

// The longest common directory of `paths`, without a trailing separator: "/a/b" for "/a/b/x"
// and "/a/b/y", "" for "/x" and "/y". A single path is answered cleaned, even a file's.
std::string CommonPrefix(char sep, const std::vector<std::string>& paths);

}  // namespace dirvane::fileutils

#endif  // DIRVANE_BACKEND_FILEUTILS_COPY_H_

// A view of the host file system rooted at one directory: the user's scope, a shared item, or
// the preview cache. Every name given to it is taken as a slash path relative to the root and
// cleaned lexically as an absolute path first, so ".." and absolute names never climb out of
// the root; a name holding a NUL byte is refused before the host is asked, since the C file
// APIs would silently cut it there. Host errors keep their errno and name the path as the view
// knows it ("open /docs/a.txt: no such file or directory").
//
// Symbolic links are followed only while they stay below the view's link boundary: its own
// root, unless a wider one was given (WithLinkBoundary). A name whose links would lead
// anywhere else fails with ErrLinkOutside, wrapped with the operation and the path, whatever
// the operation; the link itself can still be looked at (Lstat), listed, renamed and removed.
// Every name is resolved relative to a descriptor of the boundary opened once per view (and
// shared by its copies), never by a host path, so what a link or a swapped directory points
// to is decided at the moment of use and cannot lead out.
#ifndef DIRVANE_BACKEND_FILEUTILS_BASE_FS_H_
#define DIRVANE_BACKEND_FILEUTILS_BASE_FS_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/fileutils/file.h"

namespace dirvane::fileutils {

class ProtectedPaths;
class Progress;

// What a walk callback asks for next.
enum class WalkStep {
  kContinue,
  // For a directory: do not descend into it. For anything else: skip the rest of the
  // directory that holds it.
  kSkipDir,
  // End the walk.
  kStop,
};

// Called for every entry a walk reaches with the entry's view path. `info` is null when the
// entry's attributes could not be read (`err` says why). For a directory that could not be
// listed, `info` is set and `err` holds the listing failure; it is then not descended.
using WalkFunc = std::function<WalkStep(const std::string& path, const FileStat* info,
                                        const errors::Error& err)>;

class BasePathFs {
 public:
  // `root` is a host path; it need not exist. The root itself may be a link: it is the
  // administrator's choice, and opened as such.
  explicit BasePathFs(std::string root);

  const std::string& root() const { return root_; }

  // The host path of `name`: the root joined with the cleaned absolute form of `name`. Purely
  // lexical, so a name for messages, keys and comparisons only: opened by the host, it would
  // follow links this view refuses. A NUL byte is not looked for (use Resolve where that
  // matters).
  std::string RealPath(std::string_view name) const;
  // Like RealPath, but refuses a name with a NUL byte (ErrInvalidRequestParams).
  errors::Result<std::string> Resolve(std::string_view name) const;
  // A view rooted at what `name` resolves to (its links followed within this view), named by
  // that entry's real host path. Its paths cannot leave it, and neither can its links. A
  // missing entry is ENOENT.
  errors::Result<BasePathFs> Sub(std::string_view name) const;
  // The same view, whose links may lead anywhere below the host directory `outer` rather than
  // only below its root. `outer` must hold the root (lexically); otherwise the view is
  // answered as it is.
  BasePathFs WithLinkBoundary(std::string_view outer) const;
  // The same view, in which no link leads to one of `paths` (which must outlive the view and
  // its copies) either: those lie inside, yet no user may reach them, and a link's host path
  // is not the name a caller judged. Views made by Sub keep them.
  BasePathFs WithProtectedPaths(const ProtectedPaths* paths) const;
  // Fails with ErrLinkOutside when the directories on the way to `name`, and with
  // `follow_last` a link in the last place, lead outside the link boundary. A missing entry
  // and the like are no failure here: the answer is only about where links lead.
  errors::Error CheckInside(std::string_view name, bool follow_last) const;

  // Attributes, following symbolic links.
  errors::Result<FileStat> Stat(std::string_view name) const;
  // Attributes of the entry itself; a symbolic link is not followed.
  errors::Result<FileStat> Lstat(std::string_view name) const;
  // Opens for reading.
  errors::Result<File> Open(std::string_view name) const;
  // Opens with open(2) flags and, when creating, permission bits `mode` (before the umask).
  // Only regular files and directories are opened: a named pipe, socket or device (also
  // behind a link) fails with NotRegularFile, so no reader waits on a pipe for ever or reads
  // /dev/zero until memory runs out.
  errors::Result<File> OpenFile(std::string_view name, int flags, mode_t mode) const;
  // Creates `name` and its missing parents with `mode` (before the umask). Existing
  // directories are not an error.
  errors::Error MkdirAll(std::string_view name, mode_t mode) const;
  // Opens the directory that holds `name` (its links followed within the view) for the *at
  // calls of an entry created or replaced in it, and tells the entry's name there; a link in
  // the last place is followed as well, so the name is what a write of `name` lands on.
  errors::Result<std::pair<File, std::string>> OpenParent(std::string_view name) const;
  // The target of the link `name`, as written.
  errors::Result<std::string> Readlink(std::string_view name) const;
  // Makes `name` a link to `target` (kept as written), in place of a file or link there.
  errors::Error Symlink(std::string_view target, std::string_view name) const;
  // Removes a file, a symbolic link or an empty directory.
  errors::Error Remove(std::string_view name) const;
  // Removes `name` with everything below it. A symbolic link is removed itself, never what it
  // points to, also when met inside the tree; a missing `name` is no error. `progress`, when
  // set, hears of every entry removed and may stop the removal between entries (what was
  // removed by then stays removed).
  errors::Error RemoveAll(std::string_view name, Progress* progress = nullptr) const;
  errors::Error Rename(std::string_view from, std::string_view to) const;
  // Sets the permission bits with set-user-id, set-group-id and sticky.
  errors::Error Chmod(std::string_view name, mode_t mode) const;
  // The entries of a directory with their own attributes, sorted by name byte by byte.
  errors::Result<std::vector<FileStat>> ReadDir(std::string_view name) const;
  // The entry names of a directory, sorted byte by byte.
  errors::Result<std::vector<std::string>> ReadDirNames(std::string_view name) const;
  // Walks the tree at `root` depth first: each directory before its entries, the entries in
  // byte order of their names, by their own attributes, so symbolic links are reported and
  // never followed. Paths handed to `fn` are `root` joined with the entry names.
  void Walk(std::string_view root, const WalkFunc& fn) const;

 private:
  struct Anchor;
  struct Where;

  BasePathFs(std::string root, std::shared_ptr<Anchor> anchor);
  // Where `name` lands; `op` and `label` (the view path when empty) name it in messages.
  errors::Result<Where> Locate(std::string_view name, bool follow_last, std::string_view op,
                               std::string_view label = {}) const;
  errors::Error MkdirIn(const std::string& view, mode_t mode) const;

  std::string root_;
  // The root, opened on first use and shared by copies of the view.
  std::shared_ptr<Anchor> anchor_;
  // A wider link boundary, when there is one, and the root's path below it.
  std::shared_ptr<Anchor> boundary_;
  std::string prefix_;
  const ProtectedPaths* protect_ = nullptr;
};

// Creates a host directory and its missing parents with `mode` (before the umask).
errors::Error MkdirAllHost(const std::string& path, mode_t mode);

}  // namespace dirvane::fileutils

#endif  // DIRVANE_BACKEND_FILEUTILS_BASE_FS_H_

#include "backend/fileutils/base_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "backend/fileutils/internal/remove.h"
#include "backend/fileutils/internal/resolve.h"
#include "backend/fileutils/progress.h"
#include "backend/fileutils/protected_paths.h"
#include "backend/fileutils/slashpath.h"

namespace dirvane::fileutils {
namespace {

// fchmodat2(2), Linux 6.6; the number is the same on every architecture.
constexpr long kSysFchmodat2 = 452;

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the view opens: regular files and directories, nothing that could block or not end.
bool IsOpenable(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

bool HasNul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// The path as the view reports it in messages.
std::string ViewPath(std::string_view name) { return slashpath::CleanAbs(name); }

std::string ChildPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace

namespace internal {

errors::Error RemoveContents(int dir_fd, const std::string& view, Progress* progress) {
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errors::Error::FromErrno("readdirent", view);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    errors::Error err = errors::Error::FromErrno("readdirent", view);
    (void)CloseDescriptor(copy);
    return err;
  }
  std::vector<std::string> names;
  errors::Error first;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) first = errors::Error::FromErrno("readdirent", view);
      break;
    }
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);

  for (const std::string& name : names) {
    if (progress != nullptr && progress->Cancelled()) return Cancelled("remove", view);
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) {
      if (progress != nullptr) progress->AddDone(1, 0);
      continue;
    }
    int err = errno;
    std::string child = ChildPath(view, name);
    if (err != EISDIR && err != EPERM) {
      if (first.ok()) first = errors::Error::Host(err, "unlinkat", child);
      continue;
    }
    int child_fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd < 0) {
      // EPERM from unlink on something that is not a directory: that was the real failure.
      int open_err = errno;
      bool not_dir = open_err == ENOTDIR || open_err == ELOOP;
      if (first.ok()) {
        first = not_dir ? errors::Error::Host(err, "unlinkat", child)
                        : errors::Error::Host(open_err, "open", child);
      }
      continue;
    }
    errors::Error sub = RemoveContents(child_fd, child, progress);
    (void)CloseDescriptor(child_fd);
    if (IsCancelled(sub)) return sub;
    if (!sub.ok() && first.ok()) first = sub;
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first.ok()) {
      first = errors::Error::FromErrno("unlinkat", child);
    }
    if (progress != nullptr) progress->AddDone(1, 0);
  }
  return first;
}

}  // namespace internal

struct BasePathFs::Anchor {
  // Opened from `path` on first use.
  explicit Anchor(std::string host_path) : path(std::move(host_path)) {}
  // Open already: a directory, or with `file` the directory that holds the view's one file.
  Anchor(int opened, std::string file, std::vector<std::string> names)
      : leaf(std::move(file)), forms(std::move(names)), fd(opened) {}
  Anchor(const Anchor&) = delete;
  Anchor& operator=(const Anchor&) = delete;
  ~Anchor() { (void)CloseDescriptor(fd.load()); }

  // The descriptor, or an errno when the directory cannot be opened (yet: a root that does
  // not exist now may be made later, so a failure is not kept).
  int Get(int* out) {
    int f = fd.load(std::memory_order_acquire);
    if (f < 0) {
      std::lock_guard lock(mu);
      f = fd.load(std::memory_order_relaxed);
      if (f < 0) {
        f = ::open(path.empty() ? "/" : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (f < 0) return errno;
        std::string lexical = slashpath::CleanAbs(path.empty() ? "/" : path);
        std::string real = internal::PathOfFd(f);
        forms.push_back(lexical);
        if (!real.empty() && real != lexical) forms.push_back(std::move(real));
        fd.store(f, std::memory_order_release);
      }
    }
    *out = f;
    return 0;
  }

  const std::string path;
  // Set for a view of one file: its name in the directory `fd`.
  const std::string leaf;
  // The host paths naming the directory; written once, before `fd` is published.
  std::vector<std::string> forms;
  std::mutex mu;
  std::atomic<int> fd{-1};
};

struct BasePathFs::Where {
  internal::Located at;
  std::string view;
};

namespace {

// The failure `err` (an errno or internal::kOutside) of `op` on `label`.
errors::Error Failure(int err, std::string_view op, std::string_view label) {
  if (err == internal::kOutside) {
    std::string message(op);
    message.push_back(' ');
    message.append(label);
    message.append(": ");
    message.append(errors::ErrLinkOutside.message());
    return errors::Error::Wrap(std::move(message), errors::ErrLinkOutside);
  }
  return errors::Error::Host(err, op, label);
}

// A real descriptor of the directory `dir` (which may be open with O_PATH only).
int ReopenDir(int dir, int flags) {
  int fd;
  do {
    fd = ::openat(dir, ".", flags | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

BasePathFs::BasePathFs(std::string root)
    : root_(std::move(root)), anchor_(std::make_shared<Anchor>(root_)) {}

BasePathFs::BasePathFs(std::string root, std::shared_ptr<Anchor> anchor)
    : root_(std::move(root)), anchor_(std::move(anchor)) {}

std::string BasePathFs::RealPath(std::string_view name) const {
  // Cleaning `name` as an absolute path first is what keeps the result below the root: no
  // ".." survives to climb out of it.
  std::string inside = slashpath::CleanAbs(name);
  if (root_.empty()) return inside;
  return slashpath::Join({root_, inside});
}

errors::Result<std::string> BasePathFs::Resolve(std::string_view name) const {
  if (HasNul(name)) return errors::ErrInvalidRequestParams;
  return RealPath(name);
}

errors::Result<BasePathFs::Where> BasePathFs::Locate(std::string_view name, bool follow_last,
                                                     std::string_view op,
                                                     std::string_view label) const {
  if (HasNul(name)) return errors::ErrInvalidRequestParams;
  Where where;
  where.view = ViewPath(name);
  if (label.empty()) label = where.view;
  int root_fd;
  if (int err = anchor_->Get(&root_fd); err != 0) return Failure(err, op, label);
  if (!anchor_->leaf.empty()) {
    // A view of one file has nothing below it, and any link in its place leads out of it.
    if (where.view != "/") return Failure(ENOTDIR, op, label);
    internal::Located& at = where.at;
    at.dir = internal::Fd::Borrowed(root_fd);
    at.leaf = anchor_->leaf;
    if (::fstatat(root_fd, at.leaf.c_str(), &at.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Failure(errno, op, label);
      at.exists = false;
      return where;
    }
    at.exists = true;
    if (follow_last && S_ISLNK(at.st.st_mode)) return Failure(internal::kOutside, op, label);
    return where;
  }
  internal::Boundary b{root_fd, &anchor_->forms, protect_};
  std::string rel = where.view.substr(1);
  if (boundary_ != nullptr) {
    int outer_fd;
    if (int err = boundary_->Get(&outer_fd); err != 0) return Failure(err, op, label);
    b = internal::Boundary{outer_fd, &boundary_->forms, protect_};
    rel = rel.empty() ? prefix_ : prefix_ + "/" + rel;
  }
  if (int err = internal::Locate(b, rel, follow_last, &where.at); err != 0) {
    return Failure(err, op, label);
  }
  return where;
}

errors::Result<BasePathFs> BasePathFs::Sub(std::string_view name) const {
  DV_ASSIGN_OR_RETURN(Where where, Locate(name, true, "open"));
  const internal::Located& at = where.at;
  if (!at.exists) return Failure(ENOENT, "open", where.view);
  const std::string lexical = RealPath(name);
  if (at.leaf == "." || S_ISDIR(at.st.st_mode)) {
    int fd = ::openat(at.dir.get(), at.leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Failure(errno, "open", where.view);
    std::string root = internal::PathOfFd(fd);
    if (root.empty()) root = lexical;
    std::vector<std::string> forms = {root};
    if (lexical != root) forms.push_back(lexical);
    BasePathFs view(root, std::make_shared<Anchor>(fd, "", std::move(forms)));
    view.protect_ = protect_;
    return view;
  }
  // A single file: the view holds the directory it is in and its name there.
  int fd = ::openat(at.dir.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failure(errno, "open", where.view);
  std::string dir = internal::PathOfFd(fd);
  std::string root = dir.empty() ? lexical : slashpath::Join({dir, at.leaf});
  BasePathFs view(root, std::make_shared<Anchor>(fd, at.leaf, std::vector<std::string>{}));
  view.protect_ = protect_;
  return view;
}

BasePathFs BasePathFs::WithLinkBoundary(std::string_view outer) const {
  if (!anchor_->leaf.empty() || root_.empty() || outer.empty()) return *this;
  const std::string wide = slashpath::CleanAbs(outer);
  const std::string own = slashpath::CleanAbs(root_);
  if (own == wide) return *this;
  const std::string below = wide == "/" ? wide : wide + "/";
  if (!own.starts_with(below)) return *this;
  BasePathFs view = *this;
  view.boundary_ = std::make_shared<Anchor>(wide);
  view.prefix_ = own.substr(below.size());
  return view;
}

BasePathFs BasePathFs::WithProtectedPaths(const ProtectedPaths* paths) const {
  BasePathFs view = *this;
  view.protect_ = paths != nullptr && !paths->empty() ? paths : nullptr;
  return view;
}

errors::Error BasePathFs::CheckInside(std::string_view name, bool follow_last) const {
  errors::Result<Where> where = Locate(name, follow_last, "resolve");
  if (!where.ok() && (errors::IsLinkOutside(where.error()) ||
                      where.error().IsExactly(errors::Kind::kInvalidRequestParams))) {
    return where.error();
  }
  return {};
}

errors::Result<FileStat> BasePathFs::Stat(std::string_view name) const {
  DV_ASSIGN_OR_RETURN(Where where, Locate(name, true, "stat"));
  if (!where.at.exists) return Failure(ENOENT, "stat", where.view);
  FileStat st;
  st.sys = where.at.st;
  st.name = slashpath::Base(RealPath(name));
  return st;
}

errors::Result<FileStat> BasePathFs::Lstat(std::string_view name) const {
  DV_ASSIGN_OR_RETURN(Where where, Locate(name, false, "lstat"));
  if (!where.at.exists) return Failure(ENOENT, "lstat", where.view);
  FileStat st;
  st.sys = where.at.st;
  st.name = slashpath::Base(RealPath(name));
  return st;
}

errors::Result<File> BasePathFs::Open(std::string_view name) const {
  return OpenFile(name, O_RDONLY, 0);
}

errors::Result<File> BasePathFs::OpenFile(std::string_view name, int flags, mode_t mode) const {
  if (HasNul(name)) return errors::ErrInvalidRequestParams;
  const bool follow = (flags & O_NOFOLLOW) == 0;
  if ((flags & O_DIRECTORY) != 0 && anchor_->leaf.empty()) {
    // The kernel opens nothing but a directory, and opening one is no act of its own: one
    // resolution and one open suffice.
    const std::string view = ViewPath(name);
    int root_fd;
    if (int err = anchor_->Get(&root_fd); err != 0) return Failure(err, "open", view);
    internal::Boundary b{root_fd, &anchor_->forms, protect_};
    std::string rel = view.substr(1);
    if (boundary_ != nullptr) {
      int outer_fd;
      if (int err = boundary_->Get(&outer_fd); err != 0) return Failure(err, "open", view);
      b = internal::Boundary{outer_fd, &boundary_->forms, protect_};
      rel = rel.empty() ? prefix_ : prefix_ + "/" + rel;
    }
    internal::OpenResult opened = internal::Open(b, rel, flags | O_NOCTTY, mode);
    if (opened.fd < 0) return Failure(opened.err, "open", view);
    return File(opened.fd, view);
  }
  // Special files are refused before they are opened, since opening some is itself an act (a
  // pipe waits for a writer, a tape rewinds). The open is relative to the directory the
  // look was in and follows no link, so it reaches what was looked at or fails; the check is
  // repeated on the descriptor, opened without blocking, in case the entry was swapped in
  // between.
  for (int tries = 0;; ++tries) {
    DV_ASSIGN_OR_RETURN(Where where, Locate(name, follow, "open"));
    const internal::Located& at = where.at;
    if (at.exists && !S_ISLNK(at.st.st_mode) && !IsOpenable(at.st.st_mode)) {
      return NotRegularFile("open", where.view);
    }
    int fd;
    do {
      fd = ::openat(at.dir.get(), at.leaf.c_str(),
                    flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // A link put in the entry's place since it was looked at: look again.
      if (errno == ELOOP && follow && tries < internal::kMaxLinks) continue;
      return Failure(errno, "open", where.view);
    }
    File file(fd, where.view);
    struct stat st;
    if (::fstat(fd, &st) != 0) return errors::Error::FromErrno("stat", where.view);
    if (!IsOpenable(st.st_mode)) return NotRegularFile("open", where.view);
    if ((flags & O_NONBLOCK) == 0) {
      int fl = ::fcntl(fd, F_GETFL);
      if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        return errors::Error::FromErrno("open", where.view);
      }
    }
    return file;
  }
}

errors::Result<std::pair<File, std::string>> BasePathFs::OpenParent(std::string_view name) const {
  DV_ASSIGN_OR_RETURN(Where where, Locate(name, true, "open"));
  const int fd = ReopenDir(where.at.dir.get(), O_RDONLY);
  if (fd < 0) return Failure(errno, "open", where.view);
  return std::make_pair(File(fd, where.view), std::move(where.at.leaf));
}

errors::Error BasePathFs::MkdirAll(std::string_view name, mode_t mode) const {
  if (HasNul(name)) return errors::ErrInvalidRequestParams;
  const std::string view = ViewPath(name);
  int root_fd;
  if (anchor_->Get(&root_fd) == ENOENT && anchor_->leaf.empty()) {
    // The root is the administrator's path, made on the host like any directory of theirs.
    errors::Error err = MkdirAllHost(root_.empty() ? "/" : root_, mode);
    if (!err.ok()) return errors::Error::Host(err.errnum(), "mkdir", view);
  }
  return MkdirIn(view, mode);
}

errors::Error BasePathFs::MkdirIn(const std::string& view, mode_t mode) const {
  errors::Result<Where> where = Locate(view, true, "mkdir");
  if (!where.ok() && where.error().errnum() == ENOENT && view != "/") {
    DV_RETURN_IF_ERROR(MkdirIn(slashpath::Dir(view), mode));
    where = Locate(view, true, "mkdir");
  }
  if (!where.ok()) return where.error();
  const internal::Located& at = where->at;
  if (at.exists) {
    if (S_ISDIR(at.st.st_mode)) return {};
    return Failure(ENOTDIR, "mkdir", view);
  }
  if (::mkdirat(at.dir.get(), at.leaf.c_str(), mode) == 0) return {};
  const int err = errno;
  // Another request (or a link to a directory) may have made it in the meantime.
  if (err == EEXIST) {
    if (errors::Result<FileStat> st = Stat(view); st.ok() && st->IsDir()) return {};
  }
  return Failure(err, "mkdir", view);
}

errors::Result<std::string> BasePathFs::Readlink(std::string_view name) const {
  DV_ASSIGN_OR_RETURN(Where where, Locate(name, false, "readlink"));
  const internal::Located& at = where.at;
  if (!at.exists) return Failure(ENOENT, "readlink", where.view);
  if (!S_ISLNK(at.st.st_mode)) return Failure(EINVAL, "readlink", where.view);
  std::string target(static_cast<std::size_t>(at.st.st_size) + 1, '\0');
  const ssize_t n = ::readlinkat(at.dir.get(), at.leaf.c_str(), target.data(), target.size());
  if (n < 0) return Failure(errno, "readlink", where.view);
  // Grown since it was looked at: changed under the caller, who may look again.
  if (static_cast<std::size_t>(n) >= target.size()) return Failure(EAGAIN, "readlink", where.view);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

errors::Error BasePathFs::Symlink(std::string_view target, std::string_view name) const {
  if (HasNul(target)) return errors::ErrInvalidRequestParams;
  DV_ASSIGN_OR_RETURN(Where where, Locate(name, false, "symlink"));
  const internal::Located& at = where.at;
  if (at.leaf == ".") return Failure(EEXIST, "symlink", where.view);
  const std::string to(target);
  if (at.exists && !S_ISDIR(at.st.st_mode) && ::unlinkat(at.dir.get(), at.leaf.c_str(), 0) != 0 &&
      errno != ENOENT) {
    return Failure(errno, "symlink", where.view);
  }
  if (::symlinkat(to.c_str(), at.dir.get(), at.leaf.c_str()) != 0) {
    return Failure(errno, "symlink", where.view);
  }
  return {};
}

errors::Error BasePathFs::Remove(std::string_view name) const {
  DV_ASSIGN_OR_RETURN(Where where, Locate(name, false, "remove"));
  const internal::Located& at = where.at;
  if (at.leaf == ".") return Failure(EBUSY, "remove", where.view);
  if (::unlinkat(at.dir.get(), at.leaf.c_str(), 0) == 0) return {};
  int unlink_err = errno;
  if (::unlinkat(at.dir.get(), at.leaf.c_str(), AT_REMOVEDIR) == 0) return {};
  int rmdir_err = errno;
  // rmdir of anything but a directory says ENOTDIR, so any other answer of it is the real
  // reason; otherwise unlink's answer is.
  int err = rmdir_err != ENOTDIR ? rmdir_err : unlink_err;
  return Failure(err, "remove", where.view);
}

errors::Error BasePathFs::RemoveAll(std::string_view name, Progress* progress) const {
  errors::Result<Where> found = Locate(name, false, "lstat");
  if (!found.ok()) {
    if (found.error().errnum() == ENOENT) return {};
    return found.error();
  }
  const internal::Located& at = found->at;
  const std::string& view = found->view;
  if (!at.exists) return {};
  if (!S_ISDIR(at.st.st_mode)) {
    if (::unlinkat(at.dir.get(), at.leaf.c_str(), 0) != 0 && errno != ENOENT) {
      return errors::Error::FromErrno("remove", view);
    }
    return {};
  }
  int fd = ::openat(at.dir.get(), at.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return errors::Error::FromErrno("open", view);
  }
  errors::Error err = internal::RemoveContents(fd, view, progress);
  (void)CloseDescriptor(fd);
  if (IsCancelled(err)) return err;
  // The root stays: it is the view itself, and only its contents are the view's to remove.
  if (at.leaf != "." && ::unlinkat(at.dir.get(), at.leaf.c_str(), AT_REMOVEDIR) != 0 &&
      errno != ENOENT && err.ok()) {
    err = errors::Error::FromErrno("remove", view);
  }
  return err;
}

errors::Error BasePathFs::Rename(std::string_view from, std::string_view to) const {
  const std::string label = ViewPath(from) + " " + ViewPath(to);
  DV_ASSIGN_OR_RETURN(Where src, Locate(from, false, "rename", label));
  DV_ASSIGN_OR_RETURN(Where dst, Locate(to, false, "rename", label));
  if (src.at.leaf == "." || dst.at.leaf == ".") return Failure(EBUSY, "rename", label);
  if (::renameat(src.at.dir.get(), src.at.leaf.c_str(), dst.at.dir.get(), dst.at.leaf.c_str()) !=
      0) {
    return Failure(errno, "rename", label);
  }
  return {};
}

errors::Error BasePathFs::Chmod(std::string_view name, mode_t mode) const {
  DV_ASSIGN_OR_RETURN(Where where, Locate(name, true, "chmod"));
  const internal::Located& at = where.at;
  if (!at.exists) return Failure(ENOENT, "chmod", where.view);
  // Never through a link: one put in the entry's place since it was looked at could point
  // anywhere. fchmodat2 takes the flag itself; older kernels have the C library emulate it.
  long rc =
      ::syscall(kSysFchmodat2, at.dir.get(), at.leaf.c_str(), mode & 07777, AT_SYMLINK_NOFOLLOW);
  if (rc != 0 && errno == ENOSYS) {
    rc = ::fchmodat(at.dir.get(), at.leaf.c_str(), mode & 07777, AT_SYMLINK_NOFOLLOW);
  }
  if (rc != 0) return Failure(errno, "chmod", where.view);
  return {};
}

errors::Result<std::vector<FileStat>> BasePathFs::ReadDir(std::string_view name) const {
  DV_ASSIGN_OR_RETURN(File dir, OpenFile(name, O_RDONLY | O_DIRECTORY, 0));
  DV_ASSIGN_OR_RETURN(std::vector<FileStat> entries, dir.ReadDir());
  std::sort(entries.begin(), entries.end(),
            [](const FileStat& a, const FileStat& b) { return a.name < b.name; });
  return entries;
}

errors::Result<std::vector<std::string>> BasePathFs::ReadDirNames(std::string_view name) const {
  DV_ASSIGN_OR_RETURN(File dir, OpenFile(name, O_RDONLY | O_DIRECTORY, 0));
  DV_ASSIGN_OR_RETURN(std::vector<std::string> names, dir.ReadDirNames());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// One step of a walk below an entry already known to be `info`; answers kStop when the walk
// must end, kSkipDir when the rest of the enclosing directory is to be skipped.
WalkStep WalkEntry(const BasePathFs& fs, const std::string& path, const FileStat& info,
                   const WalkFunc& fn) {
  if (!info.IsDir()) return fn(path, &info, {});

  errors::Result<std::vector<std::string>> names = fs.ReadDirNames(path);
  WalkStep step = fn(path, &info, names.ok() ? errors::Error() : names.error());
  if (!names.ok() || step != WalkStep::kContinue) return step;

  for (const std::string& name : *names) {
    std::string child = slashpath::Join({path, name});
    errors::Result<FileStat> child_info = fs.Lstat(child);
    if (!child_info.ok()) {
      step = fn(child, nullptr, child_info.error());
      if (step != WalkStep::kContinue) return step;
      continue;
    }
    step = WalkEntry(fs, child, *child_info, fn);
    if (step == WalkStep::kStop) return step;
    // A directory asked to be skipped has been; a file asking so ends its directory.
    if (step == WalkStep::kSkipDir && !child_info->IsDir()) return WalkStep::kContinue;
  }
  return WalkStep::kContinue;
}

}  // namespace

void BasePathFs::Walk(std::string_view root, const WalkFunc& fn) const {
  std::string path(root);
  errors::Result<FileStat> info = Lstat(path);
  if (!info.ok()) {
    fn(path, nullptr, info.error());
    return;
  }
  WalkEntry(*this, path, *info, fn);
}

errors::Error MkdirAllHost(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Error::Host(ENOTDIR, "mkdir", path);
  }

  // Create the parent first, then this element; trailing slashes are not an element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
    if (parent_end > 0) DV_RETURN_IF_ERROR(MkdirAllHost(path.substr(0, parent_end), mode));
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process (or a symlink to a directory) may have made it in the meantime.
    if (err == EEXIST && IsDirectory(path)) return {};
    return errors::Error::Host(err, "mkdir", path);
  }
  return {};
}

}  // namespace dirvane::fileutils

#include "backend/fileutils/base_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "backend/fileutils/slashpath.h"

namespace dirvane::fileutils {
namespace {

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

// Removes everything inside the directory open as `dir_fd`. Descending goes through
// descriptors opened without following links, so a directory swapped for a link while the
// removal runs cannot lead it outside the tree. Keeps going after a failure and reports the
// first one.
errors::Error RemoveContents(int dir_fd, const std::string& view) {
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errors::Error::FromErrno("readdirent", view);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    errors::Error err = errors::Error::FromErrno("readdirent", view);
    ::close(copy);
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
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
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
    errors::Error sub = RemoveContents(child_fd, child);
    ::close(child_fd);
    if (!sub.ok() && first.ok()) first = sub;
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first.ok()) {
      first = errors::Error::FromErrno("unlinkat", child);
    }
  }
  return first;
}

}  // namespace

BasePathFs::BasePathFs(std::string root) : root_(std::move(root)) {}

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

errors::Result<BasePathFs> BasePathFs::Sub(std::string_view name) const {
  DV_ASSIGN_OR_RETURN(std::string host, Resolve(name));
  return BasePathFs(std::move(host));
}

errors::Result<FileStat> BasePathFs::Stat(std::string_view name) const {
  DV_ASSIGN_OR_RETURN(std::string host, Resolve(name));
  FileStat st;
  if (::stat(host.c_str(), &st.sys) != 0) return errors::Error::FromErrno("stat", ViewPath(name));
  st.name = slashpath::Base(host);
  return st;
}

errors::Result<FileStat> BasePathFs::Lstat(std::string_view name) const {
  DV_ASSIGN_OR_RETURN(std::string host, Resolve(name));
  FileStat st;
  if (::lstat(host.c_str(), &st.sys) != 0) {
    return errors::Error::FromErrno("lstat", ViewPath(name));
  }
  st.name = slashpath::Base(host);
  return st;
}

errors::Result<File> BasePathFs::Open(std::string_view name) const {
  return OpenFile(name, O_RDONLY, 0);
}

errors::Result<File> BasePathFs::OpenFile(std::string_view name, int flags, mode_t mode) const {
  DV_ASSIGN_OR_RETURN(std::string host, Resolve(name));
  if ((flags & O_DIRECTORY) != 0) {
    // The kernel opens nothing but a directory, and opening one is no act of its own.
    int fd;
    do {
      fd = ::open(host.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errors::Error::FromErrno("open", ViewPath(name));
    return File(fd, ViewPath(name));
  }
  // Special files are refused before they are opened, since opening some is itself an act (a
  // pipe waits for a writer, a tape rewinds). The check is repeated on the descriptor, opened
  // without blocking, in case the entry was swapped in between.
  if (struct stat st; ::stat(host.c_str(), &st) == 0 && !IsOpenable(st.st_mode)) {
    return NotRegularFile("open", ViewPath(name));
  }
  int fd;
  do {
    fd = ::open(host.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Error::FromErrno("open", ViewPath(name));
  File file(fd, ViewPath(name));
  struct stat st;
  if (::fstat(fd, &st) != 0) return errors::Error::FromErrno("stat", ViewPath(name));
  if (!IsOpenable(st.st_mode)) return NotRegularFile("open", ViewPath(name));
  if ((flags & O_NONBLOCK) == 0) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      return errors::Error::FromErrno("open", ViewPath(name));
    }
  }
  return file;
}

errors::Error BasePathFs::MkdirAll(std::string_view name, mode_t mode) const {
  DV_ASSIGN_OR_RETURN(std::string host, Resolve(name));
  errors::Error err = MkdirAllHost(host, mode);
  if (err.ok()) return err;
  return errors::Error::Host(err.errnum(), "mkdir", ViewPath(name));
}

errors::Error BasePathFs::Remove(std::string_view name) const {
  DV_ASSIGN_OR_RETURN(std::string host, Resolve(name));
  if (::unlink(host.c_str()) == 0) return {};
  int unlink_err = errno;
  if (::rmdir(host.c_str()) == 0) return {};
  int rmdir_err = errno;
  // rmdir of anything but a directory says ENOTDIR, so any other answer of it is the real
  // reason; otherwise unlink's answer is.
  int err = rmdir_err != ENOTDIR ? rmdir_err : unlink_err;
  return errors::Error::Host(err, "remove", ViewPath(name));
}

errors::Error BasePathFs::RemoveAll(std::string_view name) const {
  DV_ASSIGN_OR_RETURN(std::string host, Resolve(name));
  std::string view = ViewPath(name);
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errors::Error::FromErrno("lstat", view);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(host.c_str()) != 0 && errno != ENOENT) {
      return errors::Error::FromErrno("remove", view);
    }
    return {};
  }
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return errors::Error::FromErrno("open", view);
  }
  errors::Error err = RemoveContents(fd, view);
  ::close(fd);
  if (::rmdir(host.c_str()) != 0 && errno != ENOENT && err.ok()) {
    err = errors::Error::FromErrno("remove", view);
  }
  return err;
}

errors::Error BasePathFs::Rename(std::string_view from, std::string_view to) const {
  DV_ASSIGN_OR_RETURN(std::string host_from, Resolve(from));
  DV_ASSIGN_OR_RETURN(std::string host_to, Resolve(to));
  if (::rename(host_from.c_str(), host_to.c_str()) != 0) {
    return errors::Error::FromErrno("rename", ViewPath(from) + " " + ViewPath(to));
  }
  return {};
}

errors::Error BasePathFs::Chmod(std::string_view name, mode_t mode) const {
  DV_ASSIGN_OR_RETURN(std::string host, Resolve(name));
  if (::chmod(host.c_str(), mode & 07777) != 0) {
    return errors::Error::FromErrno("chmod", ViewPath(name));
  }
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

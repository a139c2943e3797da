#include "backend/fileutils/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/fileutils/internal/remove.h"
#include "backend/fileutils/partial.h"

namespace dirvane::fileutils {
namespace {

TimePoint MTime(const struct stat& st) {
  return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string Child(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

void Note(SweepResult* result, errors::Error err) {
  if (result->first_error.ok()) result->first_error = std::move(err);
}

// A folder with a partial name is one an extraction fills before renaming it into place; the
// extraction holds it locked, as a write holds its file. One left by a crash goes whole.
void SweepPartialDir(int dir_fd, const std::string& path, const std::string& name,
                     const struct stat& st, TimePoint older_than, SweepResult* result) {
  if (MTime(st) >= older_than) return;
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (ClaimPartial(dir_fd, name.c_str(), fd) != PartialClaim::kClaimed) {
    (void)CloseDescriptor(fd);
    return;
  }
  const std::string child = Child(path, name);
  errors::Error err = internal::RemoveContents(fd, child, nullptr);
  if (err.ok() && ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    err = errors::Error::FromErrno("remove", child);
  }
  (void)CloseDescriptor(fd);
  if (err.ok()) {
    ++result->removed;
  } else {
    Note(result, std::move(err));
  }
}

// Sweeps the directory open as `dir_fd` (which it closes), known as `path` for messages.
// Subdirectories are opened relative to their parent without following links, so a
// directory swapped for a link meanwhile cannot lead the sweep out of the tree. The names of
// a directory are read in full before descending, so only one descriptor per level is open.
void SweepDir(int dir_fd, const std::string& path, TimePoint older_than, SweepResult* result) {
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
  if (dir == nullptr) {
    Note(result, errors::Error::FromErrno("readdirent", path));
    (void)CloseDescriptor(copy);
    (void)CloseDescriptor(dir_fd);
    return;
  }
  std::vector<std::string> subdirs;
  std::vector<std::string> candidates;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) Note(result, errors::Error::FromErrno("readdirent", path));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (IsPartialName(name) &&
        (ent->d_type == DT_REG || ent->d_type == DT_DIR || ent->d_type == DT_UNKNOWN)) {
      candidates.emplace_back(name);
    } else if (ent->d_type == DT_DIR || ent->d_type == DT_UNKNOWN) {
      subdirs.emplace_back(name);
    }
  }
  ::closedir(dir);

  for (const std::string& name : candidates) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (IsPartialFolderName(name)) {
        SweepPartialDir(dir_fd, path, name, st, older_than, result);
      } else {
        subdirs.push_back(name);
      }
      continue;
    }
    if (!S_ISREG(st.st_mode) || MTime(st) >= older_than) continue;
    // Older than this run is not enough: another server may be writing it still.
    int fd =
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno != EACCES) continue;
    PartialClaim claim = fd < 0 ? PartialClaim::kNoLocks : ClaimPartial(dir_fd, name.c_str(), fd);
    if (claim == PartialClaim::kHeld) {
      (void)CloseDescriptor(fd);
      continue;
    }
    // Removed while locked, so no writer can take the name back in between.
    const int unlinked = ::unlinkat(dir_fd, name.c_str(), 0);
    const int unlink_err = errno;
    if (fd >= 0) (void)CloseDescriptor(fd);
    errno = unlink_err;
    if (unlinked == 0) {
      ++result->removed;
    } else if (errno != ENOENT) {
      Note(result, errors::Error::FromErrno("remove", Child(path, name)));
    }
  }
  for (const std::string& name : subdirs) {
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Not a directory after all (a name of unknown type), or a link: nothing to sweep.
      if (errno != ENOTDIR && errno != ELOOP && errno != ENOENT) {
        Note(result, errors::Error::FromErrno("open", Child(path, name)));
      }
      continue;
    }
    SweepDir(fd, Child(path, name), older_than, result);
  }
  (void)CloseDescriptor(dir_fd);
}

}  // namespace

PartialClaim ClaimPartial(int dir_fd, const char* name, int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == EWOULDBLOCK ? PartialClaim::kHeld : PartialClaim::kNoLocks;
  struct stat named;
  struct stat open;
  if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &open) != 0 ||
      named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
    return PartialClaim::kHeld;
  }
  return PartialClaim::kClaimed;
}

SweepResult RemoveStalePartials(const std::string& root, TimePoint older_than) {
  SweepResult result;
  // The root itself may be a link to the tree; below it, nothing is followed.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    result.first_error = errors::Error::FromErrno("open", root);
    return result;
  }
  SweepDir(fd, root, older_than, &result);
  return result;
}

}  // namespace dirvane::fileutils

#include "backend/fileutils/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "backend/fileutils/partial.h"
#include "backend/fileutils/slashpath.h"
#include "backend/log/log.h"
#include "backend/strings/strings.h"

namespace dirvane::fileutils {
namespace {

constexpr int kNameAttempts = 16;
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

// A fresh temporary name. The random part only has to keep concurrent writers of one
// directory apart; O_EXCL catches what it does not.
std::string TempName() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t v =
        static_cast<std::uint64_t>(::getpid()) << 40 ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        counter.fetch_add(1);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
  std::string name(kPartialPrefix);
  strings::AppendHex(&name, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  return name;
}

// What a rename that found no temporary file to rename says about the cause: the descriptor of
// the directory now naming another directory means some other owner closed it while this write
// held it; the temporary file gone from the right directory means someone removed it.
std::string MissingTempCause(int dir_fd, dev_t dev, ino_t ino, const std::string& temp,
                             ino_t temp_ino) {
  struct stat dir;
  if (::fstat(dir_fd, &dir) != 0) return "the directory descriptor is no longer open";
  if (dir.st_dev != dev || dir.st_ino != ino) {
    return "the directory descriptor now names another directory";
  }
  if (dir.st_nlink == 0) return "the directory was removed";
  struct stat file;
  if (::fstatat(dir_fd, temp.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
    return "the temporary file was removed";
  }
  if (file.st_ino != temp_ino) return "the temporary file was replaced";
  return "the temporary file is still there";
}

}  // namespace

errors::Result<AtomicFile> AtomicFile::Create(const BasePathFs& fs, std::string_view target,
                                              mode_t mode) {
  // The directory the write lands in, with a link in the target's place followed as far as
  // the view lets links lead. Everything after is relative to that directory, and the final
  // rename replaces whatever then has the name, a link itself included, never its target.
  DV_ASSIGN_OR_RETURN(auto parent, fs.OpenParent(target));
  std::string view = slashpath::CleanAbs(target);
  AtomicFile out;
  out.view_path_ = view;
  out.target_name_ = std::move(parent.second);
  out.dir_fd_ = parent.first.fd();
  // The descriptor now belongs to `out`.
  (void)parent.first.Release();

  struct stat existing;
  bool replaces = false;
  if (out.target_name_ == ".") return errors::Error::Host(EISDIR, "open", view);
  if (::fstat(out.dir_fd_, &existing) != 0) return errors::Error::FromErrno("open", view);
  out.dir_dev_ = existing.st_dev;
  out.dir_ino_ = existing.st_ino;
  if (::fstatat(out.dir_fd_, out.target_name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) return errors::Error::Host(EISDIR, "open", view);
    // A link here is one put in place since the view looked: it is replaced, not followed.
    if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
      return NotRegularFile("open", view);
    }
    replaces = S_ISREG(existing.st_mode);
  }

  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    std::string name = TempName();
    do {
      fd = ::openat(out.dir_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      // Held until the rename: a sweep of another server never takes it meanwhile. A sweep
      // that came between the open and the lock has the file; it goes with it, under
      // another name this file is made again.
      if (ClaimPartial(out.dir_fd_, name.c_str(), fd) == PartialClaim::kHeld) {
        (void)CloseDescriptor(fd);
        fd = -1;
        continue;
      }
      out.temp_name_ = std::move(name);
    } else if (errno != EEXIST) {
      return errors::Error::FromErrno("open", view);
    }
  }
  if (fd < 0) return errors::Error::Host(EEXIST, "open", view);
  out.file_ = File(fd, view);
  struct stat made;
  if (::fstat(fd, &made) != 0) return errors::Error::FromErrno("open", view);
  out.temp_ino_ = made.st_ino;

  if (replaces) {
    // Best effort: only a privileged process may give a file away, and a file that keeps its
    // old owner is still the right content.
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      (void)::fchown(fd, existing.st_uid, existing.st_gid);
    }
    DV_RETURN_IF_ERROR(out.Chmod(existing.st_mode));
  }
  return out;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : file_(std::move(other.file_)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      dir_dev_(other.dir_dev_),
      dir_ino_(other.dir_ino_),
      temp_ino_(other.temp_ino_),
      temp_name_(std::exchange(other.temp_name_, {})),
      written_(other.written_),
      flushed_(other.flushed_),
      target_name_(std::move(other.target_name_)),
      view_path_(std::move(other.view_path_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Discard();
    file_ = std::move(other.file_);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    dir_dev_ = other.dir_dev_;
    dir_ino_ = other.dir_ino_;
    temp_ino_ = other.temp_ino_;
    temp_name_ = std::exchange(other.temp_name_, {});
    written_ = other.written_;
    flushed_ = other.flushed_;
    target_name_ = std::move(other.target_name_);
    view_path_ = std::move(other.view_path_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

errors::Error AtomicFile::Write(std::string_view data) {
  DV_RETURN_IF_ERROR(file_.Write(data));
  Wrote(data.size());
  return {};
}

errors::Error AtomicFile::WriteFromPipe(int pipe_fd, std::size_t n) {
  while (n > 0) {
    ssize_t moved = ::splice(pipe_fd, nullptr, file_.fd(), nullptr, n, SPLICE_F_MOVE);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && errno == EINVAL) {
      // A file system that takes no splice: the bytes come out of the pipe the plain way.
      char buf[64 * 1024];
      ssize_t got = ::read(pipe_fd, buf, std::min(n, sizeof buf));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errors::Error::FromErrno("write", view_path_);
      if (got == 0) return errors::Error::Host(EPIPE, "write", view_path_);
      DV_RETURN_IF_ERROR(file_.Write(std::string_view(buf, static_cast<std::size_t>(got))));
      moved = got;
    } else if (moved < 0) {
      return errors::Error::FromErrno("write", view_path_);
    } else if (moved == 0) {
      // The pipe ran dry before the bytes the caller put in it: a fault of the caller's.
      return errors::Error::Host(EPIPE, "write", view_path_);
    }
    n -= static_cast<std::size_t>(moved);
    Wrote(static_cast<std::size_t>(moved));
  }
  return {};
}

void AtomicFile::Wrote(std::size_t n) {
  written_ += n;
  // Starts writing back what has gathered without waiting for it, so that the flush before
  // the rename finds little left to do: a large upload then costs about what the disk takes
  // to store it, not that time and a long flush at the end.
  if (written_ - flushed_ >= kWritebackStep) {
    (void)::sync_file_range(file_.fd(), static_cast<off64_t>(flushed_),
                            static_cast<off64_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
}

errors::Error AtomicFile::Chmod(mode_t mode) {
  if (::fchmod(file_.fd(), mode & 07777) != 0) return errors::Error::FromErrno("chmod", view_path_);
  return {};
}

errors::Result<FileStat> AtomicFile::Commit() {
  if (temp_name_.empty() || !file_.is_open())
    return errors::Error::Host(EBADF, "commit", view_path_);
  // The data must be on disk before the name is: otherwise a crash soon after the rename could
  // leave the target empty, and the old content lost with it.
  int rc;
  do {
    rc = ::fsync(file_.fd());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    errors::Error err = errors::Error::FromErrno("sync", view_path_);
    Discard();
    return err;
  }
  errors::Result<FileStat> st = file_.Stat();
  if (!st.ok()) {
    Discard();
    return st.error();
  }
  st->name = slashpath::Base(view_path_);
  // Renamed while still open, so its lock keeps a sweep away until it has its final name; the
  // data is on disk already, so the close after it has nothing left to lose.
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str()) != 0) {
    errors::Error err = errors::Error::FromErrno("rename", view_path_);
    if (err.errnum() == ENOENT) {
      log::Print("rename " + view_path_ + " (" + temp_name_ +
                 "): " + MissingTempCause(dir_fd_, dir_dev_, dir_ino_, temp_name_, temp_ino_));
    }
    Discard();
    return err;
  }
  temp_name_.clear();
  (void)file_.Close();
  // Makes the rename itself durable. The new content is in place and visible already, so a
  // failure here is not worth undoing the write for.
  (void)::fsync(dir_fd_);
  (void)CloseDescriptor(std::exchange(dir_fd_, -1));
  return st;
}

void AtomicFile::Discard() {
  if (dir_fd_ >= 0) {
    // Removed before the close gives up the lock.
    if (!temp_name_.empty()) (void)::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    (void)file_.Close();
    (void)CloseDescriptor(std::exchange(dir_fd_, -1));
  }
  (void)file_.Close();
  temp_name_.clear();
}

}  // namespace dirvane::fileutils

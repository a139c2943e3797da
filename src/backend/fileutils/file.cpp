#include "backend/fileutils/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "backend/fileutils/slashpath.h"

namespace dirvane::fileutils {
namespace {

// Reads the entry names of the directory open as `fd` without taking the descriptor over;
// `fn(name, fd)` sees each name. The kernel's records are read directly: a directory stream
// would cost a duplicate descriptor and four more calls per listing.
template <typename Fn>
errors::Error ForEachEntry(int fd, const std::string& name, Fn&& fn) {
  // Start from the first entry whatever happened to the descriptor before.
  if (::lseek(fd, 0, SEEK_SET) < 0) return errors::Error::FromErrno("readdirent", name);
  alignas(dirent64) char buffer[32 * 1024];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errors::Error::FromErrno("readdirent", name);
    }
    if (got == 0) return {};
    for (ssize_t at = 0; at < got;) {
      const auto* ent = reinterpret_cast<const dirent64*>(buffer + at);
      at += ent->d_reclen;
      std::string_view entry = ent->d_name;
      if (entry == "." || entry == "..") continue;
      if (errors::Error err = fn(entry, fd); !err.ok()) return err;
    }
  }
}

}  // namespace

TimePoint FileStat::ModTime() const {
  return TimePoint(std::chrono::seconds(sys.st_mtim.tv_sec) +
                   std::chrono::nanoseconds(sys.st_mtim.tv_nsec));
}

File::File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // A descriptor given up by assignment or destruction has no one to report to; a caller
    // who cares about close errors calls Close itself.
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() { (void)Close(); }

errors::Result<std::size_t> File::Read(void* buf, std::size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return errors::Error::FromErrno("read", name_);
  }
}

errors::Result<std::size_t> File::ReadAt(void* buf, std::size_t n, std::int64_t offset) {
  while (true) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return errors::Error::FromErrno("read", name_);
  }
}

errors::Error File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return errors::Error::FromErrno("write", name_);
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

errors::Result<std::int64_t> File::Seek(std::int64_t offset, int whence) {
  off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) return errors::Error::FromErrno("seek", name_);
  return static_cast<std::int64_t>(at);
}

errors::Result<FileStat> File::Stat() const {
  FileStat st;
  if (::fstat(fd_, &st.sys) != 0) return errors::Error::FromErrno("stat", name_);
  st.name = slashpath::Base(name_);
  return st;
}

errors::Result<std::vector<FileStat>> File::ReadDir() {
  std::vector<FileStat> entries;
  errors::Error err = ForEachEntry(fd_, name_, [&](std::string_view entry, int dir) {
    FileStat st;
    st.name = std::string(entry);
    if (::fstatat(dir, st.name.c_str(), &st.sys, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (err == ENOENT) return errors::Error();
      std::string path = name_;
      if (path.empty() || path.back() != '/') path.push_back('/');
      return errors::Error::Host(err, "lstat", path + st.name);
    }
    entries.push_back(std::move(st));
    return errors::Error();
  });
  if (!err.ok()) return err;
  return entries;
}

errors::Result<std::vector<std::string>> File::ReadDirNames() {
  std::vector<std::string> names;
  errors::Error err = ForEachEntry(fd_, name_, [&](std::string_view entry, int) {
    names.emplace_back(entry);
    return errors::Error();
  });
  if (!err.ok()) return err;
  return names;
}

errors::Error File::Close() {
  if (fd_ < 0) return {};
  if (int err = CloseDescriptor(std::exchange(fd_, -1)); err != 0) {
    return errors::Error::Host(err, "close", name_);
  }
  return {};
}

int CloseDescriptor(int fd) {
  if (fd < 0) return 0;
  // Linux releases the descriptor even when close reports an error, so it is never retried;
  // an interrupted close has closed it too.
  if (::close(fd) == 0 || errno == EINTR) return 0;
  const int err = errno;
  if (err == EBADF) {
    std::fprintf(stderr, "close %d: descriptor not open: closed twice, or by a former owner\n", fd);
    std::abort();
  }
  return err;
}

errors::Error NotRegularFile(std::string_view op, std::string_view path) {
  std::string message(op);
  if (!path.empty()) {
    message.push_back(' ');
    message.append(path);
  }
  message.append(": not a regular file");
  return errors::Error::Message(std::move(message));
}

}  // namespace dirvane::fileutils

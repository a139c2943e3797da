// Open files and entry attributes of the user file-system view. A `File` owns one host file
// descriptor and closes it on every way out; its errors name the path as the view knows it
// ("read /docs/a.txt: is a directory"), never the host path below the scope.
#ifndef DIRVANE_BACKEND_FILEUTILS_FILE_H_
#define DIRVANE_BACKEND_FILEUTILS_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::fileutils {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The attributes of one entry as the host reports them, with the entry's base name.
struct FileStat {
  std::string name;
  struct stat sys = {};

  std::int64_t Size() const { return static_cast<std::int64_t>(sys.st_size); }
  // The permission bits with set-user-id, set-group-id and sticky.
  mode_t Perm() const { return sys.st_mode & 07777; }
  TimePoint ModTime() const;
  bool IsDir() const { return S_ISDIR(sys.st_mode); }
  bool IsRegular() const { return S_ISREG(sys.st_mode); }
  bool IsSymlink() const { return S_ISLNK(sys.st_mode); }
  bool IsNamedPipe() const { return S_ISFIFO(sys.st_mode); }
};

class File {
 public:
  File() = default;
  // Takes ownership of `fd`; `name` is the view path used in error messages.
  File(int fd, std::string name);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // Reads at most `n` bytes; 0 means end of file. Interrupted reads are retried.
  errors::Result<std::size_t> Read(void* buf, std::size_t n);
  // Reads at most `n` bytes at `offset` without moving the file offset.
  errors::Result<std::size_t> ReadAt(void* buf, std::size_t n, std::int64_t offset);
  // Writes all of `data`.
  errors::Error Write(std::string_view data);
  errors::Result<std::int64_t> Seek(std::int64_t offset, int whence);
  // Attributes of the open file (links were resolved when it was opened).
  errors::Result<FileStat> Stat() const;
  // Entries of an open directory in the order the host returns them, each with its own
  // attributes (links not followed). Entries that vanish while being read are left out.
  errors::Result<std::vector<FileStat>> ReadDir();
  // Names of an open directory's entries, in the order the host returns them.
  errors::Result<std::vector<std::string>> ReadDirNames();
  // Gives up the descriptor without closing it; the caller owns it from then on.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor and reports the host's verdict; closing twice is no error.
  errors::Error Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// Closes `fd`, a descriptor the caller owns, and answers 0 or the errno of a failed close (the
// descriptor is released either way). A descriptor that was not open (EBADF) was closed before
// by someone else, and so may have been any number this process handed out since: a write
// could land in another user's directory. That ends the process at once, with the second
// owner still on the stack, rather than let it go on with a descriptor table nobody can trust.
int CloseDescriptor(int fd);

// The refusal to open a named pipe, a socket or a device ("open /docs/p: not a regular
// file"): reading one may wait for ever for a writer or never come to an end.
errors::Error NotRegularFile(std::string_view op, std::string_view path);

}  // namespace dirvane::fileutils

#endif  // DIRVANE_BACKEND_FILEUTILS_FILE_H_

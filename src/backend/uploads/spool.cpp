/*
 * Keeps each upload's bytes in a file named by its id and reaches it through the spool directory's
 * descriptor, dir_fd_, not by full path. Open leaves that at -1 when the directory does not exist
 * yet, and MadeDir, called by Create and Join, fills it in. Append takes a body by splice through
 * a pipe or by reads into a buffer. Append, Truncate and Join flush before they report success, so
 * a caller should record an offset only after they return. Nothing here locks a single file:
 * writers on one id must be kept apart by the caller.
 */
#include "backend/uploads/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "backend/fileutils/file.h"
#include "backend/fileutils/slashpath.h"

namespace dirvane::uploads {
namespace {

// A buffer of the read path, and the most one splice asks of the socket: large enough that a
// chunk of tens of megabytes costs few system calls, small enough for many uploads at once.
constexpr std::size_t kPiece = 1 << 20;

// Written-back as a chunk arrives, in steps of this size, so that the flush before its offset
// is committed finds little left to do (as the atomic write path does).
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

// The mode uploads give the files they make; the directory (0700) keeps them private until
// they leave it.
constexpr mode_t kFileMode = 0775;

errors::Error Errno(std::string_view op, std::string_view path) {
  return errors::Error::FromErrno(op, path);
}

// The ids are ours (hexadecimal), so a name never leads out of the directory; anything else
// is refused before it reaches a system call.
bool IsIdName(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Closes its descriptor at scope end, early returns included. It accepts -1, so a failed open can
// be wrapped first and tested after.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) fileutils::CloseDescriptor(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// pwrite may take fewer bytes than asked, hence the loop: if 6 of 10 are taken, 4 remain and *pos
// grows by 6. The caller's position stays true to what was written, even on an error.
errors::Error WriteAll(int fd, const char* data, std::size_t n, std::uint64_t* pos,
                       std::string_view path) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(*pos));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Errno("pwrite", path);
    data += w;
    n -= static_cast<std::size_t>(w);
    *pos += static_cast<std::uint64_t>(w);
  }
  return {};
}

}  // namespace

errors::Result<std::shared_ptr<Spool>> Spool::Open(const std::string& root) {
  auto spool = std::shared_ptr<Spool>(new Spool(fileutils::slashpath::Join({root, kSpoolDirName})));
  int fd = ::open(spool->dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return Errno("open", spool->dir_);
  spool->dir_fd_.store(fd, std::memory_order_release);
  return spool;
}

Spool::~Spool() {
  if (int fd = Dir(); fd >= 0) fileutils::CloseDescriptor(fd);
}

errors::Result<int> Spool::MadeDir() const {
  if (int fd = Dir(); fd >= 0) return fd;
  std::lock_guard lock(make_mu_);
  // Looked at again under the lock, since another thread may have made the directory while this
  // one waited; storing a second descriptor would leak the first.
  if (int fd = Dir(); fd >= 0) return fd;
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir", dir_);
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errno("open", dir_);
  dir_fd_.store(fd, std::memory_order_release);
  return fd;
}

void Spool::Protect(fileutils::ProtectedPaths* paths, const std::string& root) {
  paths->AddTree(fileutils::slashpath::Join({root, kSpoolDirName}));
}

errors::Error Spool::Create(const std::string& id) const {
  if (!IsIdName(id)) return errors::ErrInvalidRequestParams;
  DV_ASSIGN_OR_RETURN(int dir, MadeDir());
  int fd =
      ::openat(dir, id.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return Errno("create", id);
  fileutils::CloseDescriptor(fd);
  return {};
}

errors::Result<std::uint64_t> Spool::Size(const std::string& id) const {
  if (!IsIdName(id)) return errors::ErrInvalidRequestParams;
  struct stat st {};
  // With no directory, Dir() is -1, which is not AT_FDCWD, so the call fails with EBADF and the
  // caller gets an error, not a size of 0.
  if (::fstatat(Dir(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno("stat", id);
  return static_cast<std::uint64_t>(st.st_size);
}

errors::Error Spool::Truncate(const std::string& id, std::uint64_t size) const {
  if (!IsIdName(id)) return errors::ErrInvalidRequestParams;
  Fd fd(::openat(Dir(), id.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return Errno("open", id);
  // ftruncate would also lengthen a file with zeros, so `size` should not exceed what the file
  // holds; Recover passes the smaller of offset and file size.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return Errno("ftruncate", id);
  if (::fdatasync(fd.get()) != 0) return Errno("fdatasync", id);
  return {};
}

errors::Error Spool::Remove(const std::string& id) const {
  if (!IsIdName(id)) return errors::ErrInvalidRequestParams;
  // Needed apart from the ENOENT case below: unlinkat on descriptor -1 fails with EBADF, which
  // would be reported as an error.
  if (Dir() < 0) return {};
  if (::unlinkat(Dir(), id.c_str(), 0) != 0 && errno != ENOENT) return Errno("unlink", id);
  return {};
}

errors::Result<std::vector<std::string>> Spool::Ids() const {
  if (Dir() < 0) return std::vector<std::string>{};
  // A fresh descriptor, since closedir closes the one it is given and reading moves its position;
  // Dir() must stay open, and concurrent calls must not share a position.
  int fd = ::openat(Dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", dir_);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    fileutils::CloseDescriptor(fd);
    return Errno("fdopendir", dir_);
  }
  std::vector<std::string> ids;
  while (const dirent* e = ::readdir(d)) {
    if (IsIdName(e->d_name)) ids.emplace_back(e->d_name);
  }
  ::closedir(d);
  return ids;
}

// A failing body is no error of this call: it lands in read_error, and what came before it is
// still flushed and counted. Trouble with the file or pipe does give an error, and the file may
// then hold bytes past `offset` that the caller was never told of.
errors::Result<Appended> Spool::Append(const std::string& id, std::uint64_t offset,
                                       std::uint64_t limit, const Body& body,
                                       Digest* digest) const {
  if (!IsIdName(id)) return errors::ErrInvalidRequestParams;
  Fd fd(::openat(Dir(), id.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return Errno("open", id);
  Appended out;
  std::uint64_t pos = offset;
  std::uint64_t flushed = offset;
  // SYNC_FILE_RANGE_WRITE only starts the writing; it neither waits nor covers metadata, so its
  // result is ignored and the final fdatasync stays necessary. With full pieces of 1 MiB it fires
  // after every eighth.
  const auto write_back = [&] {
    if (pos - flushed < kWritebackStep) return;
    (void)::sync_file_range(fd.get(), static_cast<off64_t>(flushed),
                            static_cast<off64_t>(pos - flushed), SYNC_FILE_RANGE_WRITE);
    flushed = pos;
  };
  // A digest needs the bytes in memory, which splice avoids, so asking for one forces the buffer
  // path.
  if (digest == nullptr && body.splice) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Errno("pipe2", id);
    Fd in(pipe_fds[0]);
    Fd outp(pipe_fds[1]);
    // A larger pipe moves more per pair of calls (64 KiB by default, 1 MiB for any process
    // unless the system lowers it); whatever it ends at is what each fill asks.
    (void)::fcntl(outp.get(), F_SETPIPE_SZ, static_cast<int>(kPiece));
    const int pipe_size = ::fcntl(outp.get(), F_GETPIPE_SZ);
    const std::size_t room = pipe_size > 0 ? static_cast<std::size_t>(pipe_size) : 64 * 1024;
    while (out.bytes < limit) {
      // One thread both fills and drains the pipe, so a fill larger than its capacity could block
      // with no one to empty it. With 1 MiB of room and a limit of 2.5 MiB, full fills ask for 1,
      // 1 and 0.5 MiB.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(room, limit - out.bytes));
      errors::Result<std::size_t> got = body.splice(outp.get(), want);
      if (!got.ok()) {
        out.read_error = got.error();
        break;
      }
      if (*got == 0) break;
      std::size_t left = *got;
      while (left > 0) {
        auto at = static_cast<loff_t>(pos);
        ssize_t n = ::splice(in.get(), nullptr, fd.get(), &at, left, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Errno("splice", id);
        left -= static_cast<std::size_t>(n);
        pos += static_cast<std::uint64_t>(n);
        out.bytes += static_cast<std::uint64_t>(n);
      }
      write_back();
    }
  } else {
    std::vector<char> buf(kPiece);
    while (out.bytes < limit) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit - out.bytes));
      errors::Result<std::size_t> got = body.read(buf.data(), want);
      if (!got.ok()) {
        out.read_error = got.error();
        break;
      }
      if (*got == 0) break;
      if (digest != nullptr) digest->Update(buf.data(), *got);
      DV_RETURN_IF_ERROR(WriteAll(fd.get(), buf.data(), *got, &pos, id));
      out.bytes += *got;
      write_back();
    }
  }
  if (::fdatasync(fd.get()) != 0) return Errno("fdatasync", id);
  return out;
}

errors::Result<std::uint64_t> Spool::Join(const std::string& id,
                                          std::span<const std::string> parts) const {
  if (!IsIdName(id)) return errors::ErrInvalidRequestParams;
  DV_ASSIGN_OR_RETURN(int dir, MadeDir());
  // O_TRUNC lets a join be repeated after a failed one left a partial file. It also means `id`
  // must not be among `parts`: that piece would be emptied before it is read.
  Fd out(
      ::openat(dir, id.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (out.get() < 0) return Errno("create", id);
  std::uint64_t total = 0;
  for (const std::string& part : parts) {
    if (!IsIdName(part)) return errors::ErrInvalidRequestParams;
    Fd in(::openat(dir, part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) return Errno("open", part);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return Errno("stat", part);
    auto left = static_cast<std::uint64_t>(st.st_size);
    loff_t from = 0;
    while (left > 0) {
      // The kernel advances `from`; the target offset is rebuilt from `total`, so each piece
      // begins where the last ended.
      auto to = static_cast<loff_t>(total);
      ssize_t n =
          ::copy_file_range(in.get(), &from, out.get(), &to,
                            static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno("copy_file_range", part);
      if (n == 0) break;  // the piece shrank under us: what is there is what it holds
      left -= static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
    }
  }
  if (::fdatasync(out.get()) != 0) return Errno("fdatasync", id);
  return total;
}

errors::Result<fileutils::File> Spool::Read(const std::string& id) const {
  if (!IsIdName(id)) return errors::ErrInvalidRequestParams;
  int fd = ::openat(Dir(), id.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Errno("open", id);
  // The bare descriptor passes into the File; an Fd here would close it on return.
  return fileutils::File(fd, id);
}

errors::Error Spool::MoveOnto(const std::string& id, int to_dir_fd, const std::string& name) const {
  if (!IsIdName(id)) return errors::ErrInvalidRequestParams;
  // A rename copies nothing, so it needs both directories on one file system and fails with EXDEV
  // otherwise.
  if (::renameat(Dir(), id.c_str(), to_dir_fd, name.c_str()) != 0) return Errno("rename", name);
  return {};
}

}  // namespace dirvane::uploads

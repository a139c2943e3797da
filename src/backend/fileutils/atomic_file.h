// Writes that replace a file all at once. The bytes go to a temporary file beside the target
// (named with kPartialPrefix, so nobody is shown it), which is flushed to disk and renamed
// onto the target only when complete. Until then the target keeps its old content, whatever
// happens to the writer: a client that goes away, a full disk, a crash. A failed write
// removes only its temporary file.
#ifndef DIRVANE_BACKEND_FILEUTILS_ATOMIC_FILE_H_
#define DIRVANE_BACKEND_FILEUTILS_ATOMIC_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/fileutils/base_fs.h"
#include "backend/fileutils/file.h"

namespace dirvane::fileutils {

class AtomicFile {
 public:
  // Starts a write of `target` in `fs`; the target's directory must exist. A new file gets
  // permission bits `mode` (before the umask); an existing regular file keeps its permission
  // bits and, where the process may give them, its owner and group. A symbolic link at the
  // target is written through, as opening it would. A directory at the target fails with
  // "open <target>: is a directory" before anything is created.
  static errors::Result<AtomicFile> Create(const BasePathFs& fs, std::string_view target,
                                           mode_t mode);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Discards the write unless it was committed.
  ~AtomicFile();

  // The temporary file to write into. Its errors name the target ("write /docs/a.txt: ...").
  File& file() { return file_; }
  // Writes all of `data` at the end of what was written so far.
  errors::Error Write(std::string_view data);
  // Moves the next `n` bytes of the pipe `pipe_fd` to the end of what was written so far. The
  // kernel copies them straight from the pages the pipe holds, so bytes a socket spliced into
  // the pipe never pass through this process.
  errors::Error WriteFromPipe(int pipe_fd, std::size_t n);
  // Sets the permission bits (with set-user-id, set-group-id and sticky) of the new file.
  errors::Error Chmod(mode_t mode);
  // Flushes the content to disk and renames the file onto the target; answers the attributes
  // of the new file. On failure the write is discarded and the target left as it was.
  errors::Result<FileStat> Commit();
  // Removes the temporary file; the target stays as it was. Doing it twice is harmless.
  void Discard();

  // The temporary file's base name, while there is one.
  const std::string& temp_name() const { return temp_name_; }

 private:
  AtomicFile() = default;
  // Counts `n` more bytes written, and starts the write-back of what has gathered.
  void Wrote(std::size_t n);

  File file_;
  // The directory that holds the target, open, so that the rename lands in the directory the
  // file was made in even if that directory is renamed meanwhile.
  int dir_fd_ = -1;
  // Which directory and temporary file those were when the write began, to tell what changed
  // when the rename finds no file to rename.
  dev_t dir_dev_ = 0;
  ino_t dir_ino_ = 0;
  ino_t temp_ino_ = 0;
  std::string temp_name_;
  // Bytes written, and how many of them have been handed to the disk ahead of the commit.
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;
  std::string target_name_;
  // The target as the view knows it, for messages.
  std::string view_path_;
};

}  // namespace dirvane::fileutils

#endif  // DIRVANE_BACKEND_FILEUTILS_ATOMIC_FILE_H_

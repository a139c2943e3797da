// Where the bytes of unfinished uploads wait: one file per upload, named by its id, in one
// hidden directory at the top of the server root,
//
//   <root>/.dirvane-uploads/<id>
//
// which is one of the server's protected paths, so no listing, search, archive, share or
// other view ever shows a half-sent file. A complete upload leaves by one rename onto its
// target; until then the target is untouched.
#ifndef DIRVANE_BACKEND_UPLOADS_SPOOL_H_
#define DIRVANE_BACKEND_UPLOADS_SPOOL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/fileutils/file.h"
#include "backend/fileutils/protected_paths.h"
#include "backend/fileutils/stream_write.h"
#include "backend/uploads/protocol.h"

namespace dirvane::uploads {

inline constexpr std::string_view kSpoolDirName = ".dirvane-uploads";

// A request body as the spool reads it: `read` always, `splice` when the socket can move its
// bytes without copying them through the process.
struct Body {
  fileutils::ReadFn read;
  fileutils::SpliceFn splice;
};

struct Appended {
  std::uint64_t bytes = 0;   // written and on disk
  errors::Error read_error;  // the body ended early (the client went away)
};

class Spool {
 public:
  // The spool below `root`. Its directory (0700) is made when the first upload needs it, so a
  // server that never takes a resumable upload leaves nothing in the root.
  static errors::Result<std::shared_ptr<Spool>> Open(const std::string& root);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Makes the spool directory one of `paths`.
  static void Protect(fileutils::ProtectedPaths* paths, const std::string& root);

  const std::string& dir() const { return dir_; }

  // A new empty file for `id`; ErrExist when there is one.
  errors::Error Create(const std::string& id) const;
  errors::Result<std::uint64_t> Size(const std::string& id) const;
  // Cuts the file of `id` to `size` bytes, on disk when this returns.
  errors::Error Truncate(const std::string& id, std::uint64_t size) const;
  // Removes the file of `id`; none there is no failure.
  errors::Error Remove(const std::string& id) const;
  // The ids that have a file.
  errors::Result<std::vector<std::string>> Ids() const;

  // Writes at most `limit` bytes of `body` at `offset` of the file of `id` and puts them on
  // disk (fdatasync) before returning, so the offset a caller commits afterwards is never
  // ahead of the disk. With `digest`, the bytes go through it (and through the process).
  errors::Result<Appended> Append(const std::string& id, std::uint64_t offset, std::uint64_t limit,
                                  const Body& body, Digest* digest) const;

  // Fills the new file of `id` with the files of `parts` one after another, copied inside the
  // kernel (copy_file_range), and puts it on disk. Gives its size.
  errors::Result<std::uint64_t> Join(const std::string& id,
                                     std::span<const std::string> parts) const;

  // The file of `id`, open for reading.
  errors::Result<fileutils::File> Read(const std::string& id) const;

  // Renames the file of `id` to `name` in the directory `to_dir_fd`, replacing what is there.
  errors::Error MoveOnto(const std::string& id, int to_dir_fd, const std::string& name) const;

 private:
  explicit Spool(std::string dir) : dir_(std::move(dir)) {}
  // The directory's descriptor; -1 while it does not exist (every file is then missing).
  int Dir() const { return dir_fd_.load(std::memory_order_acquire); }
  // The directory's descriptor, made first when missing.
  errors::Result<int> MadeDir() const;

  std::string dir_;
  mutable std::mutex make_mu_;
  mutable std::atomic<int> dir_fd_{-1};
};

}  // namespace dirvane::uploads

#endif  // DIRVANE_BACKEND_UPLOADS_SPOOL_H_

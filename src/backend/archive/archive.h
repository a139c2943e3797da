// Streamed archives of files and directories: zip, and tar plain or compressed with gzip, bzip2,
// xz, LZ4 or the Snappy framing format. A writer turns entries into archive bytes as they are
// added and hands them to a sink, so an archive of any size goes out with the same small
// amount of memory and a sink that fails (the client went away) stops the work at once. The
// package knows nothing of HTTP: the raw download handler chooses the format, sets its
// headers, and then drives the writer with the entries that pass its access checks.
#ifndef DIRVANE_BACKEND_ARCHIVE_ARCHIVE_H_
#define DIRVANE_BACKEND_ARCHIVE_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "backend/errors/errors.h"

namespace dirvane::archive {

enum class Format { kZip, kTar, kTarGz, kTarBz2, kTarXz, kTarLz4, kTarSz };

// The format a download's "algo" value asks for: "zip", "true" or "" for zip; "tar", "targz",
// "tarbz2", "tarxz", "tarlz4", "tarsz" for the tar variants (exact, case-sensitive). Anything
// else fails with "format not implemented".
errors::Result<Format> ParseFormat(std::string_view algo);

// What the archive's file name ends with: ".zip", ".tar", ".tar.gz", ".tar.bz2", ".tar.xz",
// ".tar.lz4", ".tar.sz".
std::string_view Extension(Format format);

// True when a zip entry named `name` is stored rather than deflated because its extension
// (in lower case) names an already compressed format.
bool StoredInZip(std::string_view name);

struct EntryAttributes {
  std::uint32_t mode = 0;  // permission bits; anything above 07777 is ignored
  std::int64_t size = 0;   // bytes of a regular file's content; ignored for directories
  std::int64_t mtime = 0;  // modification time, Unix seconds
  bool is_dir = false;
};

// Receives the archive's bytes in order. An error means the bytes could not be delivered; the
// writer stops and returns it.
using Sink = std::function<errors::Error(std::string_view bytes)>;

// How much of a file is read at a time.
inline constexpr std::size_t kReadChunkSize = 256 * 1024;

// Writes one archive into a sink. Nothing reaches the sink before Start, so the caller can
// settle what must precede the archive (headers) first. After any failure of the sink or of
// the archive itself every later call returns that same error without doing work.
class Writer {
 public:
  Writer(Format format, Sink sink);
  // Finishes the archive when it was started and not finished yet.
  ~Writer();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  errors::Error Start();

  // Adds one entry. `name` is the entry's relative path with "/" separators; a directory's
  // name gets a trailing "/" when it lacks one and has no content. The name's bytes are
  // recorded as they are, also when they are not UTF-8; in zip a backslash becomes "_". A regular
  // file's content is read from `fd`, from its current offset, in chunks of kReadChunkSize until
  // `attributes.size` bytes are archived; a file that ends early is padded with zero bytes in
  // formats whose headers already promised the size. `fd` stays open and is not used for
  // directories.
  errors::Error AddEntry(std::string_view name, const EntryAttributes& attributes, int fd);

  // False once the sink or the archive itself failed: nothing more can go into it.
  bool ok() const;

  // Writes the archive's end (central directory, tar end blocks, compressor trailers) and
  // releases the archive. Calling it again returns the first result.
  errors::Error Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dirvane::archive

#endif  // DIRVANE_BACKEND_ARCHIVE_ARCHIVE_H_

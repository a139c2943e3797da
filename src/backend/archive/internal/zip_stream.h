// A streamed zip writer whose entries are deflated on the shared worker pool. Each file's
// content is cut into blocks that are deflated independently (each primed with the previous
// block's last 32 KiB, so that their concatenation is the entry's one deflate stream) while the
// writing thread goes on reading the next blocks and files; the blocks come back in order and
// are written with their local headers, data descriptors and, at the end, the central
// directory. Entries of small files thus compress side by side, and a large file's blocks do
// too, with the same bounded number of blocks in flight whatever the archive's size.
#ifndef DIRVANE_BACKEND_ARCHIVE_INTERNAL_ZIP_STREAM_H_
#define DIRVANE_BACKEND_ARCHIVE_INTERNAL_ZIP_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/archive/internal/block_pipeline.h"
#include "backend/archive/internal/streams.h"
#include "backend/errors/errors.h"

namespace dirvane::archive::internal {

struct ZipEntry {
  // As stored: "/" separators, a directory's with a trailing "/".
  std::string name;
  // Sets the "language encoding" flag: the name is UTF-8 beyond ASCII.
  bool utf8 = false;
  bool is_dir = false;
  // Kept as they are rather than deflated (already compressed content).
  bool store = false;
  std::uint32_t mode = 0;  // permission bits
  std::int64_t size = 0;   // bytes to take from the file at most
  std::int64_t mtime = 0;  // Unix seconds
};

class ZipStream {
 public:
  // `block_size` is how much of a file goes into one block (and one read).
  ZipStream(SinkFunction sink, WorkerPool& pool, std::size_t block_size);
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Adds one entry, its content read from `fd` (ignored for directories) up to `entry.size`
  // bytes; the entry records what was read, so a file that shrank meanwhile is stored shorter.
  // A read that fails ends the entry with what was read before, keeps the archive whole and
  // returns the failure. A failure of the sink is returned by this and every later call.
  errors::Error Add(const ZipEntry& entry, int fd);
  // Writes what is still in flight and the central directory.
  errors::Error Finish();
  // False once the sink failed: nothing more can go into the archive.
  bool ok() const { return !failed_; }

 private:
  // An entry between its header and its end, then its central directory record.
  struct Record {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t offset = 0;
    std::uint32_t external = 0;
    std::int64_t mtime = 0;
    bool zip64_local = false;  // the local header promised 8-byte sizes in the descriptor
    bool descriptor = false;   // a data descriptor follows the content
  };

  errors::Error Emit(Block& block);
  errors::Error Write(std::string_view bytes);
  std::string LocalHeader(const Record& r) const;
  std::string CentralHeader(const Record& r) const;
  errors::Error Fail(errors::Error err);

  std::unique_ptr<ByteStream> out_;
  std::size_t block_size_;
  std::uint64_t written_ = 0;
  // Entries whose blocks are in flight, oldest first, and those done, in order.
  std::deque<Record> pending_;
  std::vector<Record> done_;
  bool finished_ = false;
  errors::Error failed_;
  BlockPipeline pipeline_;  // last: its tasks must be gone before the members above
};

}  // namespace dirvane::archive::internal

#endif  // DIRVANE_BACKEND_ARCHIVE_INTERNAL_ZIP_STREAM_H_

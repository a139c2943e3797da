// What a file's first bytes said about it, remembered per file version so that listing a
// directory again does not reopen every unchanged file. Opening and closing a file takes the
// process's descriptor-table lock, which every connection thread shares; under load a listing
// that opened each entry spent most of its time waiting on that lock.
#ifndef DIRVANE_BACKEND_FILES_INTERNAL_SNIFF_CACHE_H_
#define DIRVANE_BACKEND_FILES_INTERNAL_SNIFF_CACHE_H_

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace dirvane::files::internal {

// The coarse kind of content the first bytes were sniffed as.
enum class SniffedKind : std::uint8_t { kOther, kText, kImage, kAudio, kVideo, kPdf };

struct SniffVerdict {
  SniffedKind kind = SniffedKind::kOther;
  // Whether the first bytes look binary (see isBinary).
  bool binary = false;
};

// One version of one file: the same inode on the same device with the same size, modification
// time and status-change time. Any write moves the modification time; a rename, chmod or a
// time stamp set back by hand still moves the status-change time, and an inode number reused
// for a new file comes with a new one too.
struct FileVersion {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  static FileVersion Of(const struct stat& st);
  bool operator==(const FileVersion&) const = default;
};

struct FileVersionHash {
  std::size_t operator()(const FileVersion& v) const;
};

// A bounded map from file versions to verdicts, safe to share between threads. It is split
// into shards with a lock each, so concurrent listings rarely wait on one another; each shard
// drops its least recently used entry when full.
class SniffCache {
 public:
  static constexpr std::size_t kShards = 16;

  // `capacity` entries in all (at least one per shard).
  explicit SniffCache(std::size_t capacity);
  SniffCache(const SniffCache&) = delete;
  SniffCache& operator=(const SniffCache&) = delete;

  // The process-wide cache of the listings.
  static SniffCache& Shared();

  std::optional<SniffVerdict> Find(const FileVersion& version);
  void Store(const FileVersion& version, SniffVerdict verdict);
  // Entries held now, over all shards.
  std::size_t size() const;

 private:
  struct Shard {
    using Order = std::list<FileVersion>;
    struct Slot {
      SniffVerdict verdict;
      Order::iterator position;
    };
    mutable std::mutex mu;
    // Most recently used at the front.
    Order order;
    std::unordered_map<FileVersion, Slot, FileVersionHash> slots;
  };

  Shard& ShardOf(const FileVersion& version);

  std::size_t per_shard_;
  std::array<Shard, kShards> shards_;
};

}  // namespace dirvane::files::internal

#endif  // DIRVANE_BACKEND_FILES_INTERNAL_SNIFF_CACHE_H_

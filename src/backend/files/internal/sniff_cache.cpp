/*
 * Maps a file's stat data to a remembered verdict through separately locked shards.
 * FileVersion::Of turns a stat result into the key, ShardOf hashes device and inode to one shard,
 * and Find or Store then works under that shard's lock. Within a shard, a list holds the recency
 * order and a hash map holds the verdicts with iterators into that list, so the two must change
 * together.
 */
#include "backend/files/internal/sniff_cache.h"

#include <algorithm>

namespace dirvane::files::internal {
namespace {

// Enough for the entries of a few hundred busy directories; one entry costs about 150 bytes.
constexpr std::size_t kSharedCapacity = 64 * 1024;

std::size_t Mix(std::size_t seed, std::uint64_t value) {
  // The 64-bit finaliser of MurmurHash3, folded into the running seed.
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return seed ^
         (static_cast<std::size_t>(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

FileVersion FileVersion::Of(const struct stat& st) {
  return {.dev = static_cast<std::uint64_t>(st.st_dev),
          .ino = static_cast<std::uint64_t>(st.st_ino),
          .size = static_cast<std::int64_t>(st.st_size),
          .mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec),
          .mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          .ctime_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec),
          .ctime_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

std::size_t FileVersionHash::operator()(const FileVersion& v) const {
  std::size_t h = 0;
  // These are the same seven fields that the defaulted == compares. A field added to FileVersion
  // joins the comparison by itself but affects the hash only when listed here.
  for (std::uint64_t part :
       {v.dev, v.ino, static_cast<std::uint64_t>(v.size), static_cast<std::uint64_t>(v.mtime_sec),
        static_cast<std::uint64_t>(v.mtime_nsec), static_cast<std::uint64_t>(v.ctime_sec),
        static_cast<std::uint64_t>(v.ctime_nsec)}) {
    h = Mix(h, part);
  }
  return h;
}

// The division rounds down: a capacity of 100 gives 6 entries per shard, 96 in all, while 10 gives
// 1 each and so up to 16.
SniffCache::SniffCache(std::size_t capacity)
    : per_shard_(std::max<std::size_t>(1, capacity / kShards)) {}

SniffCache& SniffCache::Shared() {
  // Never destroyed: a listing may still run on another thread while the process exits.
  static SniffCache* cache = new SniffCache(kSharedCapacity);
  return *cache;
}

SniffCache::Shard& SniffCache::ShardOf(const FileVersion& version) {
  // The inode alone picks the shard: the other hash bits pick the bucket inside it.
  return shards_[Mix(0, version.ino ^ (version.dev << 32)) % kShards];
}

std::optional<SniffVerdict> SniffCache::Find(const FileVersion& version) {
  Shard& shard = ShardOf(version);
  std::lock_guard lock(shard.mu);
  auto it = shard.slots.find(version);
  if (it == shard.slots.end()) return std::nullopt;
  // splice relinks the node without copying it, so the iterator kept in the slot stays valid.
  shard.order.splice(shard.order.begin(), shard.order, it->second.position);
  return it->second.verdict;
}

void SniffCache::Store(const FileVersion& version, SniffVerdict verdict) {
  Shard& shard = ShardOf(version);
  std::lock_guard lock(shard.mu);
  if (auto it = shard.slots.find(version); it != shard.slots.end()) {
    it->second.verdict = verdict;
    shard.order.splice(shard.order.begin(), shard.order, it->second.position);
    return;
  }
  if (shard.slots.size() >= per_shard_) {
    // The map entry goes first, since its key is read from the list node that pop_back destroys.
    shard.slots.erase(shard.order.back());
    shard.order.pop_back();
  }
  shard.order.push_front(version);
  shard.slots.emplace(version, Shard::Slot{verdict, shard.order.begin()});
}

std::size_t SniffCache::size() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_) {
    // Shards are locked one after another, so with concurrent stores the sum may match no single
    // moment.
    std::lock_guard lock(shard.mu);
    total += shard.slots.size();
  }
  return total;
}

}  // namespace dirvane::files::internal

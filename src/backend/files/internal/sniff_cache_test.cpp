/*
 * Checks the cache's key, eviction, overwriting and locking through its public methods. Version
 * builds keys that differ only in the inode, so a test can make up as many distinct files as it
 * needs without touching the disk. Each test owns a local cache instead of the shared one, so no
 * entry carries over between tests.
 */
#include "backend/files/internal/sniff_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace dirvane::files::internal {
namespace {

FileVersion Version(std::uint64_t ino) {
  return {.dev = 7,
          .ino = ino,
          .size = 100,
          .mtime_sec = 1700000000,
          .mtime_nsec = 5,
          .ctime_sec = 1700000000,
          .ctime_nsec = 6};
}

TEST(SniffCacheTest, EveryPartOfTheVersionCounts) {
  SniffCache cache(1024);
  const FileVersion base = Version(1);
  cache.Store(base, {.kind = SniffedKind::kImage, .binary = true});
  ASSERT_TRUE(cache.Find(base).has_value());
  EXPECT_EQ(cache.Find(base)->kind, SniffedKind::kImage);
  EXPECT_TRUE(cache.Find(base)->binary);

  struct Case {
    const char* what;
    FileVersion version;
  };
  const Case kChanged[] = {
      {"device",
       [&] {
         auto v = base;
         v.dev = 8;
         return v;
       }()},
      {"inode",
       [&] {
         auto v = base;
         v.ino = 2;
         return v;
       }()},
      {"size",
       [&] {
         auto v = base;
         v.size = 101;
         return v;
       }()},
      {"mtime seconds",
       [&] {
         auto v = base;
         v.mtime_sec += 1;
         return v;
       }()},
      {"mtime nanoseconds",
       [&] {
         auto v = base;
         v.mtime_nsec += 1;
         return v;
       }()},
      {"ctime seconds",
       [&] {
         auto v = base;
         v.ctime_sec += 1;
         return v;
       }()},
      {"ctime nanoseconds",
       [&] {
         auto v = base;
         v.ctime_nsec += 1;
         return v;
       }()},
  };
  for (const Case& c : kChanged) {
    EXPECT_FALSE(cache.Find(c.version).has_value()) << c.what;
  }
}

TEST(SniffCacheTest, StaysWithinItsCapacityAndKeepsWhatIsUsed) {
  // This gives 16 slots per shard, 256 in all; the loop below offers 2560 versions, so evictions
  // are certain.
  constexpr std::size_t kCapacity = 16 * SniffCache::kShards;
  SniffCache cache(kCapacity);
  cache.Store(Version(0), {.kind = SniffedKind::kText});
  for (std::uint64_t ino = 1; ino < 10 * kCapacity; ++ino) {
    cache.Store(Version(ino), {.kind = SniffedKind::kOther, .binary = true});
    // Used all along, so never the least recently used of its shard.
    ASSERT_TRUE(cache.Find(Version(0)).has_value()) << ino;
    ASSERT_LE(cache.size(), kCapacity);
  }
  EXPECT_EQ(cache.Find(Version(0))->kind, SniffedKind::kText);
  // The oldest of the others are gone.
  EXPECT_FALSE(cache.Find(Version(1)).has_value());
  EXPECT_TRUE(cache.Find(Version(10 * kCapacity - 1)).has_value());
}

TEST(SniffCacheTest, StoreReplacesTheVerdict) {
  SniffCache cache(64);
  cache.Store(Version(3), {.kind = SniffedKind::kOther, .binary = true});
  cache.Store(Version(3), {.kind = SniffedKind::kPdf, .binary = false});
  // Four slots per shard rule out an eviction here, so a size of 1 means the second Store
  // overwrote the slot.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.Find(Version(3))->kind, SniffedKind::kPdf);
}

TEST(SniffCacheTest, SharedBetweenThreads) {
  constexpr std::size_t kCapacity = 4096;
  SniffCache cache(kCapacity);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the counts are read after the joins, so they need
  // no lock.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, &wrong, t] {
      for (std::uint64_t i = 0; i < 20000; ++i) {
        // 31 shares no factor with 6000, so a thread visits each inode once per 6000 steps; 6000
        // versions against 4096 slots keep evictions going.
        std::uint64_t ino = (i * 31 + static_cast<std::uint64_t>(t)) % 6000;
        SniffedKind kind = ino % 2 == 0 ? SniffedKind::kText : SniffedKind::kVideo;
        cache.Store(Version(ino), {.kind = kind});
        // Flipping the lowest bit gives the neighbour of other parity: after storing 4 as text, a
        // hit on 5 must be video. A miss is fine, since 5 may be evicted or not stored yet.
        if (auto hit = cache.Find(Version(ino ^ 1)); hit && hit->kind == kind) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
  EXPECT_LE(cache.size(), kCapacity);
}

}  // namespace
}  // namespace dirvane::files::internal

/*
 * Exercises the file-backed cache and the no-op one through store, load and delete, with real
 * files in a temporary directory. The fixture gives each test a directory and a fixed umask, and
 * opening a second cache over that directory stands in for a restart. Two tests run threads
 * against one cache, to check that entries are replaced whole and that key locks are given back.
 * The memory tests compare what is loaded with the byte count the cache reports as held.
 */
#include "backend/diskcache/diskcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "backend/testutil/temp_tree.h"

namespace dirvane::diskcache {
namespace {

namespace fs = std::filesystem;

class FileCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The umask belongs to the whole process, so the old one is kept for TearDown; fixing it makes
    // the permission checks independent of the caller's shell.
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

  // Each call builds a separate cache over the same directory, so a test can tell what lives in
  // the files from what lives in the object.
  std::unique_ptr<FileCache> Open() { return New(fileutils::BasePathFs(dir_.string())); }

  // Gives 0 when stat fails, so a missing file fails a permission check instead of passing it.
  static mode_t Mode(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  testutil::TempTree tmp_;
  fs::path dir_;
  mode_t old_umask_ = 0;
  img::Context ctx_;
};

TEST_F(FileCacheTest, StoreLoadReplaceDelete) {
  auto cache = Open();
  auto missing = cache->Load(ctx_, "never stored");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
  // Deleting a key that has no entry counts as success, as it does again for "key" at the end of
  // the test.
  EXPECT_TRUE(cache->Delete(ctx_, "never stored").ok());

  // The length is passed because the bytes hold a NUL: without it the string would end after the
  // first 4 of its 16 bytes.
  const std::string bytes("\x89PNG\0\r\n binary \xFF", 16);
  ASSERT_TRUE(cache->Store(ctx_, "key", bytes).ok());
  auto loaded = cache->Load(ctx_, "key");
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, bytes);

  ASSERT_TRUE(cache->Store(ctx_, "key", "short").ok());
  EXPECT_EQ(**cache->Load(ctx_, "key"), "short");
  ASSERT_TRUE(cache->Store(ctx_, "empty", "").ok());
  // An empty entry is still an entry: the load has a value, of length zero, unlike the load of a
  // key never stored.
  EXPECT_EQ(**cache->Load(ctx_, "empty"), "");

  ASSERT_TRUE(cache->Delete(ctx_, "key").ok());
  EXPECT_FALSE(cache->Load(ctx_, "key")->has_value());
  EXPECT_TRUE(cache->Delete(ctx_, "key").ok());
}

TEST_F(FileCacheTest, EntryFileIsNamedByTheKeysDigestAndSurvivesRestarts) {
  ASSERT_TRUE(Open()->Store(ctx_, "abc", "cached bytes").ok());
  // This is the SHA-1 of "abc". Its first digit names the outer directory, the next two the inner
  // one, and the file carries the whole digest.
  const fs::path file = dir_ / "a" / "99" / "a9993e364706816aba3e25717850c26c9cd0d89d";
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "cached bytes");
  EXPECT_EQ(Mode(file), 0700u);
  EXPECT_EQ(Mode(dir_ / "a"), 0700u);
  EXPECT_EQ(Mode(dir_ / "a" / "99"), 0700u);
  // Nothing else is left behind: no temporary files beside the entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a" / "99"), fs::directory_iterator()), 1);

  auto again = Open()->Load(ctx_, "abc");
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(**again, "cached bytes");
}

TEST_F(FileCacheTest, LoadNeverSeesAPartlyWrittenEntry) {
  auto cache = Open();
  // 1,048,576 times 'a' and 1,572,864 times 'b': they differ in both length and content, so a
  // truncated or mixed read equals neither.
  const std::string a(1 << 20, 'a'), b(3 << 19, 'b');
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(cache->Store(ctx_, "hot", i % 2 ? a : b).ok());
    done = true;
  });
  int seen = 0;
  while (!done) {
    auto got = cache->Load(ctx_, "hot");
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The first store may not have finished yet, so an absent entry is no error here and is not
    // counted.
    if (!got->has_value()) continue;
    ASSERT_TRUE(**got == a || **got == b) << "partial entry of " << (*got)->size() << " bytes";
    ++seen;
  }
  writer.join();
  // Without a single entry seen, the loop would have passed without comparing anything.
  EXPECT_GT(seen, 0);
}

TEST_F(FileCacheTest, KeyLocksAreLetGoWhenTheLastUserIsDone) {
  auto cache = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads share keys, so locks are also waited on and handed over.
      for (int i = 0; i < 200; ++i) {
        // Threads 1, 3, 5 and 7 go through k0 to k199, and so does thread 0, for which t * 1000
        // adds nothing. Threads 2, 4 and 6 have ranges of their own, such as k2000 to k2199.
        const std::string key = "k" + std::to_string(t % 2 ? i : t * 1000 + i);
        ASSERT_TRUE(cache->Store(ctx_, key, "v").ok());
        // Another thread may have deleted a shared key first; that still has to be reported as
        // success.
        ASSERT_TRUE(cache->Delete(ctx_, key).ok());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(cache->LockedKeys(), 0u);
}

TEST_F(FileCacheTest, SmallEntriesAreServedFromMemoryWithinABudget) {
  auto cache = Open();
  ASSERT_TRUE(cache->Store(ctx_, "a", "alpha").ok());
  auto a = cache->LoadShared(ctx_, "a");
  ASSERT_TRUE(a.ok() && *a);
  EXPECT_EQ(**a, "alpha");
  EXPECT_EQ(cache->HotBytes(), 5u);
  // A fresh cache over the same directory reads the entry once and keeps it.
  auto again = Open();
  EXPECT_EQ(again->HotBytes(), 0u);
  ASSERT_EQ(**again->LoadShared(ctx_, "a"), "alpha");
  EXPECT_EQ(again->HotBytes(), 5u);
  // A replaced entry is the new one, a deleted one is gone, from memory as from disk.
  ASSERT_TRUE(cache->Store(ctx_, "a", "beta").ok());
  EXPECT_EQ(**cache->LoadShared(ctx_, "a"), "beta");
  ASSERT_TRUE(cache->Delete(ctx_, "a").ok());
  auto gone = cache->LoadShared(ctx_, "a");
  ASSERT_TRUE(gone.ok());
  // LoadShared reports an absent entry as a null pointer in a successful result, where Load gives
  // an empty optional.
  EXPECT_EQ(*gone, nullptr);
  EXPECT_EQ(cache->HotBytes(), 0u);
  // Large entries stay on disk only, and the budget holds however much is stored.
  const std::string big(FileCache::kHotEntryMax + 1, 'b');
  // One byte over the limit for a single entry, so it must be readable and yet add nothing to
  // HotBytes.
  ASSERT_TRUE(cache->Store(ctx_, "big", big).ok());
  EXPECT_EQ(**cache->LoadShared(ctx_, "big"), big);
  EXPECT_EQ(cache->HotBytes(), 0u);
  const std::string piece(FileCache::kHotEntryMax, 'p');
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(cache->Store(ctx_, "k" + std::to_string(i), piece).ok());
  }
  EXPECT_LE(cache->HotBytes(), FileCache::kHotBytes);
  // The lower bound rules out a cache that meets its budget by keeping next to nothing.
  EXPECT_GT(cache->HotBytes(), FileCache::kHotBytes / 2);
  EXPECT_EQ(**cache->LoadShared(ctx_, "k0"), piece);  // fell out of memory, still on disk
}

TEST_F(FileCacheTest, TheMemoryBudgetIsTheOneGiven) {
  const std::string piece(1000, 'p');
  // Four pieces of 1000 bytes fit in 4500 and a fifth would make 5000, so 4000 remain held after
  // ten stores. The exact figure also shows that only the entries' bytes are counted, not their
  // keys.
  auto small = New(fileutils::BasePathFs(dir_.string()), 4500);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(small->Store(ctx_, "s" + std::to_string(i), piece).ok());
    ASSERT_EQ(**small->LoadShared(ctx_, "s" + std::to_string(i)), piece);
  }
  EXPECT_EQ(small->HotBytes(), 4000u);
  // No budget: everything from disk, nothing kept.
  auto none = New(fileutils::BasePathFs(dir_.string()), 0);
  // The entry was written by `small`; this cache finds it through the shared directory.
  EXPECT_EQ(**none->LoadShared(ctx_, "s3"), piece);
  EXPECT_EQ(none->HotBytes(), 0u);
}

TEST_F(FileCacheTest, FileSystemErrorsAreReturned) {
  // A cache rooted at a regular file: nothing below it can be created or opened.
  const fs::path file = dir_ / "not-a-directory";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the cache is opened on it.
  std::ofstream(file) << "x";
  auto cache = New(fileutils::BasePathFs(file.string()));
  EXPECT_FALSE(cache->Store(ctx_, "abc", "bytes").ok());
  auto loaded = cache->Load(ctx_, "abc");
  ASSERT_FALSE(loaded.ok());
  // A path that leads through a regular file is an error, not a miss: a miss would be a successful
  // result without a value.
  EXPECT_EQ(loaded.error().errnum(), ENOTDIR);
  EXPECT_EQ(cache->Delete(ctx_, "abc").errnum(), ENOTDIR);
}

// The no-op cache accepts every call here as successful but keeps nothing, so a load after a store
// is still a miss.
TEST(NoOpTest, FindsNothing) {
  auto cache = NewNoOp();
  img::Context ctx;
  EXPECT_TRUE(cache->Store(ctx, "key", "bytes").ok());
  auto loaded = cache->Load(ctx, "key");
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(cache->Delete(ctx, "key").ok());
}

}  // namespace
}  // namespace dirvane::diskcache

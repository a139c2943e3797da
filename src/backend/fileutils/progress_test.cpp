// Long file operations reporting their progress and stopping when asked: copies, removals, and
// the count that gives their totals.
#include "backend/fileutils/progress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/fileutils/copy.h"
#include "backend/fileutils/partial.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::fileutils {
namespace {

using testutil::TempTree;

// Counts what it is told, and asks to stop once `stop_after` entries are done.
class Counter : public Progress {
 public:
  explicit Counter(std::uint64_t stop_after = ~std::uint64_t{0}) : stop_after_(stop_after) {}
  void AddTotals(std::uint64_t entries, std::uint64_t bytes) override {
    total_entries += entries;
    total_bytes += bytes;
  }
  void AddDone(std::uint64_t entries, std::uint64_t bytes) override {
    done_entries += entries;
    done_bytes += bytes;
  }
  bool Cancelled() const override { return done_entries >= stop_after_; }

  std::uint64_t total_entries = 0, total_bytes = 0, done_entries = 0, done_bytes = 0;

 private:
  std::uint64_t stop_after_;
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("src/a.txt", "aaaa");
    tmp_.Write("src/sub/b.txt", "bb");
    tmp_.Write("src/sub/deeper/c.txt", std::string(300 * 1024, 'c'));
    tmp_.Write("src/hidden/h.txt", "h");
    tmp_.Write(std::string("src/") + std::string(kPartialPrefix) + "x", "half");
    tmp_.Symlink("a.txt", "src/link");
  }

  TempTree tmp_;
  BasePathFs fs_{tmp_.path()};
};

TEST_F(ProgressTest, CountTreeCountsWhatACopyCarries) {
  auto no_hidden = [](std::string_view p) { return p != "/src/hidden"; };
  const struct {
    const char* root;
    PathFilter allow;
    TreeSize want;
  } cases[] = {
      // a.txt, sub, sub/b.txt, sub/deeper, sub/deeper/c.txt, hidden, hidden/h.txt, link
      {"/src", {}, {8, 4 + 2 + 300 * 1024 + 1}},
      {"/src", no_hidden, {6, 4 + 2 + 300 * 1024}},
      {"/src/a.txt", {}, {1, 4}},
      {"/src/link", {}, {1, 0}},
      {"/none", {}, {0, 0}},
  };
  for (const auto& c : cases) {
    TreeSize got = CountTree(fs_, c.root, c.allow);
    EXPECT_EQ(got.entries, c.want.entries) << c.root;
    EXPECT_EQ(got.bytes, c.want.bytes) << c.root;
  }
}

TEST_F(ProgressTest, ACopyReportsEveryEntryAndByte) {
  Counter counter;
  TreeSize size = CountTree(fs_, "/src");
  ASSERT_TRUE(
      Copy(fs_, "/src", "/dst", CopyOptions{.source = {}, .destination = {}, .progress = &counter})
          .ok());
  EXPECT_EQ(counter.done_entries, size.entries);
  // The link is read through: its target's bytes are copied once more.
  EXPECT_EQ(counter.done_bytes, size.bytes + 4);
}

TEST_F(ProgressTest, AStoppedCopyLeavesNoHalfFile) {
  for (std::uint64_t stop_after : {0, 1, 3}) {
    std::filesystem::remove_all(tmp_ / "dst");
    Counter counter(stop_after);
    errors::Error err = Copy(fs_, "/src", "/dst",
                             CopyOptions{.source = {}, .destination = {}, .progress = &counter});
    EXPECT_TRUE(IsCancelled(err)) << stop_after << ": " << err.message();
    if (!tmp_.Exists("dst")) continue;
    for (const std::string& name : Names(tmp_ / "dst")) {
      EXPECT_FALSE(IsPartialName(std::filesystem::path(name).filename().string())) << name;
      if (tmp_.Lstat("dst/" + name).st_mode & S_IFREG) {
        EXPECT_EQ(tmp_.Read("dst/" + name), tmp_.Read("src/" + name)) << name;
      }
    }
  }
  // Stopped between the buffers of the large file: none of it shows.
  std::filesystem::remove_all(tmp_ / "dst");
  Counter counter(0);
  EXPECT_TRUE(IsCancelled(CopyFile(fs_, "/src/sub/deeper/c.txt", "/dst/c.txt", &counter)));
  EXPECT_EQ(Names(tmp_ / "dst"), std::vector<std::string>{});
}

TEST_F(ProgressTest, ARemovalCountsEntriesAndStopsWhenAsked) {
  Counter counter;
  TreeSize size = CountTree(fs_, "/src");
  ASSERT_TRUE(Copy(fs_, "/src", "/copy").ok());
  ASSERT_TRUE(fs_.RemoveAll("/src", &counter).ok());
  // The temporary file is no entry of the tree, yet it goes with its folder.
  EXPECT_EQ(counter.done_entries, size.entries + 1);
  EXPECT_FALSE(tmp_.Exists("src"));

  Counter stopping(2);
  errors::Error err = fs_.RemoveAll("/copy", &stopping);
  EXPECT_TRUE(IsCancelled(err)) << err.message();
  EXPECT_TRUE(tmp_.Exists("copy"));
  EXPECT_EQ(stopping.done_entries, 2u);
}

}  // namespace
}  // namespace dirvane::fileutils

/*
 * Checks what a directory listing holds and how it is ordered. The FileInfoTest cases build a
 * small tree under `tmp_`, ask for a path with `Get`, and compare the result with what is on disk;
 * `checker_` both decides which paths are refused and records which were asked. The ApplySortTest
 * cases touch no disk: they sort listings made in memory, so names, sizes and times are fixed by
 * the test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/files/file_info.h"
#include "backend/files/file_info_testing.h"

namespace dirvane::files {
namespace {

namespace json = boost::json;
using testing::FileInfoTest;
using testing::Item;
using testing::MTime;
using testing::SetMTime;

TEST_F(FileInfoTest, ListingAsksEachEntryOnlyWhenSomethingMayBeRefused) {
  tmp_.Write("d/a", "a");
  tmp_.Write("d/b", "b");
  Get("/d", true);
  EXPECT_EQ(checker_.asked, std::vector<std::string>{"/d"});

  // `asked` keeps growing across calls, so without the clear the "/d" from the first listing would
  // still be in front.
  checker_.asked.clear();
  checker_.refused = {"/d/b"};
  FileInfo dir = Get("/d", true);
  // The vector comparison pins the order too: the directory is asked before its entries, and the
  // refused entry is asked once like the other.
  EXPECT_EQ(checker_.asked, (std::vector<std::string>{"/d", "/d/a", "/d/b"}));
  // Stops the test here on a wrong count, since indexing an empty vector below would be undefined.
  ASSERT_EQ(dir.Listing->Items.size(), 1u);
  EXPECT_EQ(dir.Listing->Items[0].Name, "a");
}

TEST_F(FileInfoTest, EmptyDirectoryListsNoItems) {
  tmp_.Mkdir("empty");
  FileInfo info = Get("/empty");
  ASSERT_NE(info.Listing, nullptr);
  EXPECT_TRUE(info.Listing->Items.empty());
  EXPECT_EQ(info.Type, "");
  // On a mutable object, `[]` adds a null for a missing key, so an absent "items" would serialize
  // as "null" and fail, and an absent count would throw in `as_int64`.
  json::object o = ToJson(info).as_object();
  EXPECT_EQ(json::serialize(o["items"]), "[]");
  EXPECT_EQ(o["numDirs"].as_int64(), 0);
  EXPECT_EQ(o["numFiles"].as_int64(), 0);
}

TEST_F(FileInfoTest, ListingCountsVisibleEntriesAndResolvesLinks) {
  tmp_.Write("d/a.txt", "hello");
  tmp_.Write("d/hidden.txt", "h");
  tmp_.Mkdir("d/sub");
  tmp_.Write("target/inside.txt", "1234567");
  tmp_.Chmod("target", 0710);
  SetMTime(tmp_ / "target", 1500000000);
  tmp_.Symlink("../target", "d/dirlink");
  tmp_.Symlink("nowhere", "d/dangling.txt");
  SetMTime(tmp_ / "d/dirlink", 1400000000);
  checker_.refused = {"/d/hidden.txt"};

  FileInfo info = Get("/d");
  ASSERT_NE(info.Listing, nullptr);
  std::vector<std::string> names;
  for (const FileInfo& item : info.Listing->Items) names.push_back(item.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "dangling.txt", "dirlink", "sub"}));
  // `sub` and the link to a directory count as directories, `a.txt` and the dangling link as
  // files; the refused `hidden.txt` is in neither number.
  EXPECT_EQ(info.Listing->NumDirs, 2);
  EXPECT_EQ(info.Listing->NumFiles, 2);

  const FileInfo* a = Item(info, "a.txt");
  EXPECT_EQ(a->Path, "/d/a.txt");
  EXPECT_EQ(a->Type, "text");
  EXPECT_EQ(a->Fs, fs_);

  // A link to a directory takes everything but its name and link flag from the target.
  const FileInfo* link = Item(info, "dirlink");
  // A directory's size depends on the file system, so the expected values are read from disk
  // instead of written here.
  struct stat target = tmp_.Lstat("target");
  EXPECT_TRUE(link->IsDir);
  EXPECT_TRUE(link->IsSymlink);
  EXPECT_EQ(link->Size, target.st_size);
  EXPECT_EQ(link->Mode, kModeDir | 0710);
  EXPECT_EQ(link->ModTime, MTime(target));
  EXPECT_EQ(link->Type, "");

  const FileInfo* dangling = Item(info, "dangling.txt");
  // The broken link wins over the extension: `.txt` would otherwise make it "text".
  EXPECT_EQ(dangling->Type, "invalid_link");
  EXPECT_TRUE(dangling->IsSymlink);
  EXPECT_FALSE(dangling->IsDir);
  EXPECT_EQ(dangling->Mode & kModeSymlink, kModeSymlink);

  // The same link named directly keeps its own mode and time, with the target's size.
  FileInfo direct = Get("/d/dirlink");
  EXPECT_TRUE(direct.IsDir);
  EXPECT_TRUE(direct.IsSymlink);
  EXPECT_EQ(direct.Size, target.st_size);
  // Linux reports 0777 for a symbolic link, whatever the target's permissions (0710 here).
  EXPECT_EQ(direct.Mode, kModeSymlink | 0777);
  EXPECT_EQ(direct.ModTime, MTime(tmp_.Lstat("d/dirlink")));
  ASSERT_NE(direct.Listing, nullptr);
  EXPECT_EQ(direct.Listing->Items.size(), 1u);
  // Paths keep the name the caller used, the link's, and not `/target/inside.txt`.
  EXPECT_EQ(direct.Listing->Items[0].Path, "/d/dirlink/inside.txt");
}

TEST_F(FileInfoTest, FilesBeingWrittenAreNotListed) {
  tmp_.Write("d/shown.txt", "s");
  tmp_.Write("d/.dirvane-partial-0123456789abcdef", "half an upload");
  FileInfo info = Get("/d");
  ASSERT_EQ(info.Listing->Items.size(), 1u);
  EXPECT_EQ(info.Listing->Items[0].Name, "shown.txt");
  // The temporary file is left out of the count as well as the items.
  EXPECT_EQ(info.Listing->NumFiles, 1);
}

// Listing items made by hand for the sort tables.
FileInfo Entry(std::string name, bool dir, std::int64_t size = 0, int mtime = 0) {
  FileInfo f;
  f.Name = std::move(name);
  f.IsDir = dir;
  f.Size = size;
  f.ModTime = fileutils::TimePoint(std::chrono::seconds(mtime));
  return f;
}

// Takes the items by value because `ApplySort` reorders them in place; each case then starts from
// the same unsorted table.
std::vector<std::string> SortedNames(std::vector<FileInfo> items, std::string by, bool asc) {
  Listing listing;
  listing.Items = std::move(items);
  listing.Sorting = {std::move(by), asc};
  listing.ApplySort();
  std::vector<std::string> names;
  for (const FileInfo& f : listing.Items) names.push_back(f.Name);
  return names;
}

// Digits in names compare as numbers: B9 comes before b10 from A to Z, though '1' is below '9' as
// a byte. Sizes put docs at 4096 - 2147483648 = -2147479552, just below music and far below the 10
// of `a`. Times mix directories with files, and keys are case-sensitive, so "Name" counts as
// unknown.
TEST(ApplySortTest, DirectionRules) {
  // In the order a directory read gives them: byte order of the names.
  const std::vector<FileInfo> kItems = {
      Entry("B9", false, 50, 3),    Entry("a", false, 10, 5),      Entry("b10", false, 300, 1),
      Entry("docs", true, 4096, 4), Entry("music", true, 8192, 2),
  };
  struct Case {
    std::string by;
    bool asc;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      // Names: directories first; asc runs Z to A, its reverse A to Z.
      {"name", true, {"music", "docs", "b10", "B9", "a"}},
      {"name", false, {"docs", "music", "a", "B9", "b10"}},
      // Sizes: a directory counts 2^31 less, so it leads ascending and trails descending.
      {"size", true, {"docs", "music", "a", "B9", "b10"}},
      {"size", false, {"b10", "B9", "a", "music", "docs"}},
      {"modified", true, {"b10", "music", "B9", "docs", "a"}},
      {"modified", false, {"a", "docs", "B9", "music", "b10"}},
      // Any other key: name order with asc, the order as read without.
      {"", true, {"music", "docs", "b10", "B9", "a"}},
      {"type", true, {"music", "docs", "b10", "B9", "a"}},
      {"", false, {"B9", "a", "b10", "docs", "music"}},
      {"Name", false, {"B9", "a", "b10", "docs", "music"}},
  };
  for (const Case& c : kCases) {
    // Names the failing row, as all rows share one expectation.
    SCOPED_TRACE(c.by + (c.asc ? " asc" : " desc"));
    EXPECT_EQ(SortedNames(kItems, c.by, c.asc), c.want);
  }
}

TEST(ApplySortTest, NamesAreLowerCasedAsUnicode) {
  // The literals with a 2 are split because a hex escape swallows any hex digit that follows it.
  const std::vector<FileInfo> kItems = {
      Entry("\xC3\x89t\xC3\xA9", false),  // Été
      Entry("\xC3\xA9t\xC3\xA9"
            "2",
            false),
      Entry("Zebra", false),
      Entry("apple", false),
      Entry("\xCE\xA9mega", false),  // Ωmega; ω is U+03C9
  };
  // Lower-cased, Zebra starts with z (0x7A) and follows apple; by raw bytes its Z (0x5A) would
  // lead. The first accented name becomes a prefix of the one ending in 2, so it goes first.
  // U+00E9 and U+03C9 both lie beyond z, in that order.
  EXPECT_EQ(SortedNames(kItems, "name", false),
            (std::vector<std::string>{"apple", "Zebra", "\xC3\x89t\xC3\xA9",
                                      "\xC3\xA9t\xC3\xA9"
                                      "2",
                                      "\xCE\xA9mega"}));
}

// The key and direction come from the listing's own `Sorting`, so it must be set before the call;
// a FileInfo with a null `Listing` is left as it is.
TEST(ApplySortTest, FileInfoSortsItsListing) {
  FileInfo dir;
  dir.Listing = std::make_shared<Listing>();
  dir.Listing->Items = {Entry("b", false), Entry("a", false)};
  dir.Listing->Sorting = {"name", false};
  dir.ApplySort();
  EXPECT_EQ(dir.Listing->Items[0].Name, "a");
  FileInfo file;
  file.ApplySort();  // nothing to sort, no failure
  EXPECT_EQ(file.Listing, nullptr);
}

}  // namespace
}  // namespace dirvane::files

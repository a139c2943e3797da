/*
 * Pins down the rules of the recycle layout with tables of input and expected result: which mount
 * points are tops, which top holds a path, where the hidden directories lie, and which entries or
 * versions must go. Apart from the id test, the inputs are fixed text and numbers, so the results
 * don't depend on the machine's mounts or clock. The table loops print the failing row's input, as
 * the rows carry no names.
 */
#include "backend/recycle/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dirvane::recycle {
namespace {

// The repeated /media mount counts once, the short line is skipped and the escaped space is
// decoded. /srv/filesystem shares only leading text with /srv/files, so it is a top for the root
// "/" alone.
TEST(TopsIn, MountPointsBelowTheRoot) {
  const std::string mountinfo =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 8:2 / /srv/files/media rw - ext4 /dev/sdb1 rw\n"
      "31 22 8:3 / /srv/files/with\\040space rw - xfs /dev/sdc1 rw\n"
      "32 22 8:4 / /srv/filesystem rw - xfs /dev/sdd1 rw\n"
      "33 22 0:5 / /srv/files rw - tmpfs tmpfs rw\n"
      "34 22 8:2 / /srv/files/media rw - ext4 /dev/sdb1 rw\n"
      "short line\n";
  struct Case {
    std::string root;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/srv/files", {"/", "/media", "/with space"}},
      {"/srv/files/", {"/", "/media", "/with space"}},
      {"/srv/files/media", {"/"}},
      {"/", {"/", "/srv/files/media", "/srv/files/with space", "/srv/filesystem", "/srv/files"}},
      {"/elsewhere", {"/"}},
  };
  for (const Case& c : cases) EXPECT_EQ(TopsIn(mountinfo, c.root), c.want) << c.root;
}

TEST(TopFor, LongestTopThatHoldsTheItem) {
  const std::vector<std::string> tops = {"/", "/media", "/media/usb"};
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/a.txt", "/"},
      {"/docs/a.txt", "/"},
      {"/media", "/"},  // a mount point is never its own top
      {"/media/a", "/media"},
      {"/mediafile", "/"},
      {"/media/usb/x/y", "/media/usb"},
      {"/media/usb", "/media"},
      {"/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TopFor(tops, c.path), c.want) << c.path;
}

// Trash is split by user id; versions share one directory per top.
TEST(Layout, HiddenPlaces) {
  EXPECT_EQ(TrashDir("/", 7), "/.dirvane-trash/trash/7");
  EXPECT_EQ(TrashDir("/media", 7), "/media/.dirvane-trash/trash/7");
  EXPECT_EQ(VersionsDir("/"), "/.dirvane-trash/versions");
}

TEST(Expired, ByRetentionDays) {
  constexpr std::int64_t kDay = 86400;
  const std::int64_t now = 1'800'000'000;
  struct Case {
    std::int64_t stamp;
    std::uint64_t days;
    bool want;
  };
  // The boundary counts as expired: 30 days before now is 1'797'408'000, and a stamp one second
  // later is still kept. UINT64_MAX days must not wrap when turned into seconds.
  const Case cases[] = {
      {now, 30, false},
      {now - 30 * kDay + 1, 30, false},
      {now - 30 * kDay, 30, true},
      {now - 400 * kDay, 30, true},
      {now - 400 * kDay, 0, false},  // kept until removed
      {now + kDay, 1, false},        // a clock set back
      {0, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Expired(c.stamp, c.days, now), c.want) << c.stamp << " " << c.days;
  }
}

TEST(OverLimit, OldestGoFirst) {
  const std::vector<Sized> entries = {{"new", 10}, {"mid", 20}, {"old", 30}};
  struct Case {
    std::uint64_t max;
    std::vector<std::string> want;
  };
  // 0 means no limit. The sizes add up to 60: for 29, dropping "old" leaves 30, still too much, so
  // "mid" goes too and 10 stays.
  const Case cases[] = {
      {0, {}},
      {60, {}},
      {59, {"old"}},
      {30, {"old"}},
      {29, {"old", "mid"}},
      {5, {"old", "mid", "new"}},
  };
  for (const Case& c : cases) EXPECT_EQ(OverLimit(entries, c.max), c.want) << c.max;
}

TEST(BeyondKeep, OldestBeyondTheCount) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  struct Case {
    std::uint64_t keep;
    std::vector<std::string> want;
  };
  // Unlike the size limit, 0 here keeps nothing.
  const Case cases[] = {{0, {"c", "b", "a"}}, {1, {"c", "b"}}, {3, {}}, {10, {}}};
  for (const Case& c : cases) EXPECT_EQ(BeyondKeep(ids, c.keep), c.want) << c.keep;
}

TEST(NewId, HexAndDistinct) {
  auto a = NewId();
  auto b = NewId();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 24u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace dirvane::recycle

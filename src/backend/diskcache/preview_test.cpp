/*
 * Checks the size names in both directions and the exact text of cache keys. The expected keys are
 * spelled out as path, time and size pieces, so a change to the key format fails here.
 */
#include "backend/diskcache/preview.h"

#include <gtest/gtest.h>

namespace dirvane::diskcache {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(PreviewSizeTest, NamesConvertBothWays) {
  EXPECT_EQ(*ParsePreviewSize("thumb"), PreviewSize::kThumb);
  EXPECT_EQ(*ParsePreviewSize("big"), PreviewSize::kBig);
  EXPECT_EQ(*ParsePreviewSize("large"), PreviewSize::kLarge);
  EXPECT_EQ(String(PreviewSize::kLarge), "large");
  EXPECT_EQ(String(PreviewSize::kBig), "big");
  EXPECT_EQ(MarshalText(PreviewSize::kThumb), "thumb");
  // There are three names, so 5 has none and falls back to the numeric form.
  EXPECT_EQ(Value(static_cast<PreviewSize>(5)), "PreviewSize(5)");

  // Names are compared exactly, so other capitals and the empty string fail as an unknown word
  // does.
  for (const char* bad : {"small", "Thumb", "BIG", "Large", ""}) {
    auto parsed = ParsePreviewSize(bad);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(),
              std::string(bad) + " is not a valid PreviewSize, try [thumb, big, large]");
  }

  // Starts at a value other than the default, so that a failed conversion resetting it to thumb
  // would be noticed.
  PreviewSize size = PreviewSize::kBig;
  EXPECT_FALSE(UnmarshalText("huge", &size).ok());
  EXPECT_EQ(size, PreviewSize::kBig);
  ASSERT_TRUE(Scan(std::nullopt, &size).ok());
  EXPECT_EQ(size, PreviewSize::kThumb);
  ASSERT_TRUE(Scan("big", &size).ok());
  EXPECT_EQ(size, PreviewSize::kBig);
}

TEST(PreviewCacheKeyTest, PathTimeAndSizeInHex) {
  struct Case {
    std::string path;
    // Kept in the clock's own ticks, so that the milliseconds in the cases reach the key function
    // and are floored there.
    system_clock::duration since_epoch;
    PreviewSize size;
    std::string key;
  };
  // 1,700,000,000 is 0x6553f100, and 999 ms more leaves it unchanged. The non-ASCII path is
  // encoded byte by byte, its two-byte letter giving "c3a9".
  const Case cases[] = {
      {"/a", 1'700'000'000s, PreviewSize::kThumb,
       "2f61"
       "6553f100"
       "7468756d62"},
      {"/a", 1'700'000'000s + 999ms, PreviewSize::kBig,
       "2f61"
       "6553f100"
       "626967"},
      {"/\xC3\xA9 x", 0s, PreviewSize::kThumb,
       "2fc3a92078"
       "0"
       "7468756d62"},
      {"/a", -1s, PreviewSize::kBig,
       "2f61"
       "-1"
       "626967"},
      {"/a", -500ms, PreviewSize::kBig,
       "2f61"
       "-1"
       "626967"},  // whole seconds, floored
      {"/a", -4096s, PreviewSize::kBig,
       "2f61"
       "-1000"
       "626967"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(previewCacheKey(c.path, system_clock::time_point(c.since_epoch), c.size), c.key);
  }
}

TEST(PreviewCacheKeyTest, TakesAFileDescription) {
  // Has just the two members the template asks for, which shows that no particular file class is
  // needed.
  struct File {
    std::string RealPath() const { return "/srv/files/a.jpg"; }
    system_clock::time_point ModTime = system_clock::time_point(1'700'000'000s);
  };
  EXPECT_EQ(previewCacheKey(File{}, PreviewSize::kThumb),
            previewCacheKey("/srv/files/a.jpg", File{}.ModTime, PreviewSize::kThumb));
  // Two sizes of one file must not share a cache entry.
  EXPECT_NE(previewCacheKey(File{}, PreviewSize::kThumb),
            previewCacheKey(File{}, PreviewSize::kBig));
}

}  // namespace
}  // namespace dirvane::diskcache

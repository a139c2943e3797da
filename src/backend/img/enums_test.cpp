/*
 * Checks the name conversions of the three enumerations in both directions, along with the texts
 * for unnamed numbers, rejected names and absent values. Targets mostly start at a value other
 * than the expected one, so that a missing write or an unwanted reset shows up.
 */
#include "backend/img/enums.h"

#include <gtest/gtest.h>

namespace dirvane::img {
namespace {

TEST(EnumsTest, NamesConvertBothWays) {
  struct Case {
    int value;
    std::string name;
  };
  // The integers are spelled out, so renumbering an enumerator fails here even if its name moves
  // along with it.
  const Case formats[] = {{0, "jpeg"}, {1, "png"}, {2, "gif"}, {3, "tiff"}, {4, "bmp"}};
  for (const Case& c : formats) {
    const auto f = static_cast<Format>(c.value);
    EXPECT_EQ(String(f), c.name);
    EXPECT_EQ(MarshalText(f), c.name);
    EXPECT_EQ(Value(f), c.name);
    auto parsed = ParseFormat(c.name);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(parsed.ok()) << c.name;
    EXPECT_EQ(*parsed, f);
  }
  const Case qualities[] = {{0, "high"}, {1, "medium"}, {2, "low"}};
  for (const Case& c : qualities) {
    const auto q = static_cast<Quality>(c.value);
    EXPECT_EQ(String(q), c.name);
    Quality read = Quality::kHigh;
    ASSERT_TRUE(UnmarshalText(c.name, &read).ok());
    EXPECT_EQ(read, q);
  }
  const Case modes[] = {{0, "fit"}, {1, "fill"}};
  for (const Case& c : modes) {
    const auto m = static_cast<ResizeMode>(c.value);
    EXPECT_EQ(String(m), c.name);
    // Starts at kFill so that the first case, "fit", proves that Scan wrote something.
    ResizeMode read = ResizeMode::kFill;
    ASSERT_TRUE(Scan(c.name, &read).ok());
    EXPECT_EQ(read, m);
  }
}

TEST(EnumsTest, NumbersWithoutNamePrintTheirNumber) {
  EXPECT_EQ(String(static_cast<Format>(5)), "Format(5)");
  EXPECT_EQ(String(static_cast<Quality>(7)), "Quality(7)");
  EXPECT_EQ(MarshalText(static_cast<ResizeMode>(-1)), "ResizeMode(-1)");
}

TEST(EnumsTest, OnlyExactLowerCaseNamesParse) {
  EXPECT_EQ(ParseQuality("Medium").error().message(), "Medium is not a valid Quality");
  EXPECT_EQ(ParseFormat("jpg").error().message(), "jpg is not a valid Format");
  // The message begins with the rejected text, so empty input leaves just the space in front.
  EXPECT_EQ(ParseResizeMode("").error().message(), " is not a valid ResizeMode");
  EXPECT_EQ(ParseFormat(" png").error().message(), " png is not a valid Format");

  // A value other than zero, so a failed parse that reset the target to kHigh would be noticed.
  Quality kept = Quality::kLow;
  EXPECT_FALSE(UnmarshalText("LOW", &kept).ok());
  EXPECT_EQ(kept, Quality::kLow);
}

TEST(EnumsTest, ScanOfAbsentValueGivesZero) {
  Format f = Format::kBmp;
  Quality q = Quality::kLow;
  ResizeMode m = ResizeMode::kFill;
  ASSERT_TRUE(Scan(std::nullopt, &f).ok());
  ASSERT_TRUE(Scan(std::nullopt, &q).ok());
  ASSERT_TRUE(Scan(std::nullopt, &m).ok());
  EXPECT_EQ(f, Format::kJpeg);
  EXPECT_EQ(q, Quality::kHigh);
  EXPECT_EQ(m, ResizeMode::kFit);
  EXPECT_EQ(Scan("tif", &f).message(), "tif is not a valid Format");
}

}  // namespace
}  // namespace dirvane::img

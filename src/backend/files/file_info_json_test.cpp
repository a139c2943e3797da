/*
 * Checks the JSON forms and the time format of FileInfo, partly against fixed keys and strings and
 * partly against a second way to the same answer: the serialised tree for ToJsonText, localtime_r
 * for FormatTime. The FileInfoTest cases write files under tmp_ and look at them through the
 * fixture's options. The TzTest cases change TZ for the whole process, and their fixture puts it
 * back.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "backend/files/file_info.h"
#include "backend/files/file_info_testing.h"
#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::files {
namespace {

namespace json = boost::json;
using testing::FileInfoTest;
using testing::Keys;

TEST_F(FileInfoTest, JsonShape) {
  tmp_.Write("d/a.txt", "x");
  tmp_.Write("d/movie.mp4", "");
  tmp_.Write("d/movie.vtt", "");
  FileOptions opts = Options("/d");
  opts.Token = "tok";
  FileInfo dir = NewFileInfo(opts).value();
  // Set directly, without ApplySort, so only the reported sorting changes and the items keep their
  // order.
  dir.Listing->Sorting = {"size", true};
  json::object o = ToJson(dir).as_object();
  // The vectors compare order as well as presence, so moving a key fails the test too. Subtitles,
  // content and checksums are empty here and must be absent.
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"items", "numDirs", "numFiles", "sorting", "path",
                                               "name", "size", "extension", "modified", "mode",
                                               "isDir", "isSymlink", "type", "token"}));
  EXPECT_EQ(json::serialize(o["sorting"]), R"({"by":"size","asc":true})");
  EXPECT_EQ(o["mode"].to_number<std::uint64_t>(), dir.Mode);
  EXPECT_TRUE(o["isDir"].as_bool());

  const json::array& items = o["items"].as_array();
  ASSERT_EQ(items.size(), 3u);
  // The items carry no "token", although the directory was asked for with one.
  EXPECT_EQ(Keys(items[0].as_object()),
            (std::vector<std::string>{"path", "name", "size", "extension", "modified", "mode",
                                      "isDir", "isSymlink", "type"}));
  // movie.vtt, lying beside movie.mp4, is its one subtitle.
  EXPECT_EQ(items[1].as_object().at("subtitles").as_array().size(), 1u);

  FileInfo file = Get("/d/a.txt", false);
  // Filled in by hand, since these two keys appear only when their values are not empty.
  file.Content = "x";
  file.Checksums["md5"] = "9dd4e461268c8034f5c8564e155c67a6";
  EXPECT_EQ(Keys(ToJson(file).as_object()),
            (std::vector<std::string>{"path", "name", "size", "extension", "modified", "mode",
                                      "isDir", "isSymlink", "type", "content", "checksums"}));
}

TEST_F(FileInfoTest, JsonTextIsTheSerialisedValue) {
  // Names with every kind of byte the serializer treats apart, on a listing with subtitles. The
  // text is what every answer of JSON is: the serializer's, with what is not UTF-8 mended.
  const std::vector<std::string> names = {"plain.txt",
                                          "quo\"te",
                                          "back\\slash",
                                          "tab\there",
                                          "line\nfeed",
                                          "bell\x07",
                                          "del\x7f",
                                          "esc\x1b[1m",
                                          "bad\xff\xfeutf8",
                                          "caf\xc3\xa9",
                                          "emoji\xf0\x9f\x98\x80",
                                          "movie.mp4",
                                          "movie.vtt",
                                          "</script>"};
  for (const std::string& name : names) tmp_.Write("d/" + name, "x");
  tmp_.Write("d/sub/inner", "");
  FileOptions opts = Options("/d");
  opts.Token = "t\"ok";
  FileInfo dir = NewFileInfo(opts).value();
  dir.Listing->Sorting = {"modified", false};
  // The extra one is the directory "sub". The count shows that no odd name was lost, so the
  // comparison below really covers them all.
  ASSERT_EQ(dir.Listing->Items.size(), names.size() + 1);
  EXPECT_EQ(ToJsonText(dir), jsoncodec::SerializeUtf8(ToJson(dir)));

  FileInfo file = Get("/d/plain.txt", false);
  // Every byte value once, including NUL and bytes that are not valid UTF-8 where they stand.
  for (int c = 0; c < 256; ++c) file.Content.push_back(static_cast<char>(c));
  file.Checksums["md5"] = "9dd4e461268c8034f5c8564e155c67a6";
  // A second digest brings in the comma between entries and their order.
  file.Checksums["sha1"] = "11f6ad8ec52a2984abaafd7c3b516503785c2072";
  // A negative size makes the integer writer put out a sign.
  file.Size = -1;
  EXPECT_EQ(ToJsonText(file), jsoncodec::SerializeUtf8(ToJson(file)));
}

// Saves TZ and restores it after each test, since the environment is shared by all tests in the
// process.
class TzTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A variable that was unset is removed again, because the C library treats an unset TZ
    // differently from an empty one.
    if (old_.has_value()) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // tzset is called because localtime_r is not required to read TZ again by itself.
  void Use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

  // Read while the fixture is constructed, before a test can call Use, and copied because setenv
  // may invalidate the pointer from getenv.
  std::optional<std::string> old_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(TzTest, FormatTimeIsRfc3339WithLocalOffset) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const fileutils::TimePoint t(seconds(1700000000));
  struct Case {
    const char* tz;
    fileutils::TimePoint t;
    const char* want;
  };
  // POSIX zone strings count the offset west of UTC, so "XYZ-2" is +02:00 and "XYZ+5:30" is
  // -05:30. The fractions cover dropped trailing zeros and kept leading ones; the last case lies
  // 0.75 s before 1970 and must round down to second 59.
  const Case kCases[] = {
      {"UTC0", t, "2023-11-14T22:13:20Z"},
      {"UTC0", t + nanoseconds(500000000), "2023-11-14T22:13:20.5Z"},
      {"UTC0", t + nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
      {"UTC0", t + nanoseconds(123456780), "2023-11-14T22:13:20.12345678Z"},
      {"XYZ-2", t, "2023-11-15T00:13:20+02:00"},
      {"XYZ+5:30", t + nanoseconds(120000), "2023-11-14T16:43:20.00012-05:30"},
      {"UTC0", fileutils::TimePoint(seconds(-1)) + nanoseconds(250000000),
       "1969-12-31T23:59:59.25Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Use(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.want);
  }
}

// The answer localtime_r and printf give, second by second: what FormatTime must agree with.
std::string LocaltimeFormat(std::time_t tt) {
  struct tm tm = {};
  localtime_r(&tt, &tm);
  char buf[64];
  long off = tm.tm_gmtoff;
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // Without this, -19800 would print a second minus sign in both the hours and the minutes.
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

TEST_F(TzTest, FormatTimeFollowsTransitionsAndZoneChanges) {
  // Around the change to and from summer time in a zone with rules, in one with odd offsets,
  // and across the years, minute by minute (and a few odd seconds) near each transition.
  const char* kZones[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "NST+3:30NDT,M3.2.0,M11.1.0", "XYZ-5:45",
                          "UTC0"};
  // The first two are the 2024 changes of the CET zone, both at 01:00 UTC. Others sit on calendar
  // edges: the epoch, the starts of 1900 and 2100, which are not leap years, and 29 February 2000.
  const std::time_t kAround[] = {1711846800,   1729990800, 1710054000, 0,
                                 -86400 * 400, 4102444800, 951782400,  -2208988800};
  for (const char* zone : kZones) {
    // The same times are asked for in each zone on one thread, so an offset remembered from the
    // zone before would show up as a wrong answer.
    Use(zone);
    for (std::time_t centre : kAround) {
      // Steps of 59 seconds change the seconds field each time and hit a quarter hour about 15
      // times, so both the first lookup and the remembered offset are compared.
      for (std::time_t tt = centre - 3 * 3600; tt <= centre + 3 * 3600; tt += 59) {
        ASSERT_EQ(FormatTime(fileutils::TimePoint(std::chrono::seconds(tt))), LocaltimeFormat(tt))
            << zone << " at " << tt;
      }
    }
  }
}

}  // namespace
}  // namespace dirvane::files

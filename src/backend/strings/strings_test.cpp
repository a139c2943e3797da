#include "backend/strings/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace dirvane::strings {
namespace {

TEST(TrimTest, SpaceAndOws) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimLeftSpace("  a "), "a ");
  EXPECT_EQ(TrimRightSpace("  a "), "  a");
  // HTTP's optional white space is only spaces and tabs.
  EXPECT_EQ(TrimOws(" \ta\r\n"), "a\r\n");
  // A NUL is no space, though find() on a literal would see one at its end.
  EXPECT_EQ(TrimSpace(std::string_view("\0a\0", 3)), std::string_view("\0a\0", 3));
}

TEST(Utf8Test, EncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600'}) AppendUtf8(&out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_TRUE(IsValidUtf8(out));
}

TEST(Utf8Test, ScrubsIllFormedSequences) {
  struct Case {
    std::string in, want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"x\xFF.txt", "x" + r + ".txt"},
      {"\xC3", r},                          // truncated at the end
      {"\xC3(", r + "("},                   // truncated before ASCII
      {"\xC0\xAF", r + r},                  // overlong '/'
      {"\xE0\x80\xAF", r + r + r},          // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", r},                      // one maximal subpart, one replacement
      {"\xF0\x9F\x98", r},
      {"\x80\x80", r + r},  // stray continuation bytes
      {"\xE2\x82\xAC\xFF\xE2\x82\xAC", "\xE2\x82\xAC" + r + "\xE2\x82\xAC"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},            // the largest code point
      {"r\xE9sum\xE9.pdf", "r" + r + "sum" + r + ".pdf"},  // a Latin-1 name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScrubUtf8(c.in), c.want) << c.in;
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want) << c.in;
    EXPECT_TRUE(IsValidUtf8(ScrubUtf8(c.in))) << c.in;
  }
}

TEST(Utf8Test, DecodesOneSequence) {
  char32_t cp = 0;
  EXPECT_EQ(DecodeUtf8("A", &cp), 1u);
  EXPECT_EQ(cp, U'A');
  EXPECT_EQ(DecodeUtf8("\xC2\x9B rest", &cp), 2u);
  EXPECT_EQ(cp, U'\x9B');
  EXPECT_EQ(DecodeUtf8("\xF0\x9F\x98\x80", &cp), 4u);
  EXPECT_EQ(cp, U'\U0001F600');
  EXPECT_EQ(DecodeUtf8("\xED\xA0\x80", &cp), 0u);
  EXPECT_EQ(DecodeUtf8("\xE2\x82", &cp), 0u);
}

TEST(HttpDateTest, FormatsAndParsesEveryForm) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 GMT "}) {
    EXPECT_EQ(ParseHttpDate(bad), std::nullopt) << bad;
  }
  for (std::int64_t t : {0LL, 951782400LL, 4102444799LL}) {
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(t)), t);
  }
}

}  // namespace
}  // namespace dirvane::strings

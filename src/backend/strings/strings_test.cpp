#include "backend/strings/strings.h"

#include <gtest/gtest.h>

#include <chrono>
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

TEST(CaseTest, LowerTouchesAsciiLettersOnly) {
  struct Case {
    std::string_view in, lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Server.Port", "server.port"},
      {"AZaz@[`{09", "azaz@[`{09"},                // the neighbours of the letters stay
      {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // "ÉTé": only the ASCII letter changes
      {"\xFF\xC1X", "\xFF\xC1x"},                  // bytes that are no UTF-8 pass through
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(Lower(c.in), c.lower) << c.in;
}

TEST(CaseTest, EqualFoldIgnoresOnlyAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Value", "vALUE", true},
      {"value", "values", false},
      // 0x40 and 0x60, 0x5B and 0x7B differ by the case bit but are no letters.
      {"@", "`", false},
      {"[", "{", false},
      // "É" and "é" are not ASCII.
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

TEST(CaseTest, SimpleLowerMapsCodePointsAndKeepsStrayBytes) {
  struct Case {
    std::string_view in, lower;
  };
  const Case cases[] = {
      {"", ""},
      {"README.TXT", "readme.txt"},
      {"\xC3\x89T\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // "ÉTé" to "été"
      {"\xCE\xA3\xCE\xA9", "\xCF\x83\xCF\x89"},    // "ΣΩ" to "σω", no final form
      {"\xD0\x96", "\xD0\xB6"},                    // "Ж" to "ж"
      {"\xE1\xBA\x9E", "\xC3\x9F"},                // "ẞ" to "ß": three bytes to two
      {"\xE2\x84\xAA", "k"},                       // KELVIN SIGN maps to ASCII "k"
      {"\xC4\xB0", "i"},  // "İ": one code point for one, not the full "i" + U+0307
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, four bytes each
      {"A\xFF-B", "a\xFF-b"},                    // a stray byte stays itself
      {"\xC3\x89\xE2\x82", "\xC3\xA9\xE2\x82"},  // so does a cut-off sequence
      {"\xED\xA0\x80Z", "\xED\xA0\x80z"},        // and an encoded surrogate
  };
  std::string reused = "left over";
  for (const Case& c : cases) {
    EXPECT_EQ(SimpleLower(c.in), c.lower) << c.in;
    SimpleLowerInto(c.in, &reused);
    EXPECT_EQ(reused, c.lower) << c.in;
  }
}

TEST(HexTest, TwoLowerCaseDigitsPerByte) {
  struct Case {
    std::string_view bytes, hex;
  };
  const Case cases[] = {
      {"", ""},
      {std::string_view("\0", 1), "00"},
      {"\x01\x7F\x80\xFF", "017f80ff"},
      {"az", "617a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.bytes), c.hex);
    std::string out = "x:";
    AppendHex(&out, c.bytes);
    EXPECT_EQ(out, "x:" + std::string(c.hex));
  }
}

TEST(ClockTest, NowUnixReadsTheSystemClockInSeconds) {
  const auto seconds = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
        .time_since_epoch()
        .count();
  };
  const std::int64_t before = seconds();
  const std::int64_t now = NowUnix();
  const std::int64_t after = seconds();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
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

TEST(Utf8Test, SequenceLengthOrMaximalIllFormedSubpart) {
  struct Case {
    std::string_view in;
    std::size_t length, ill_formed;  // ill_formed only counts when length is 0
  };
  const Case cases[] = {
      {"A", 1, 0},
      {"\xC3\xA9x", 2, 0},
      {"\xE2\x82\xAC", 3, 0},
      {"\xF4\x8F\xBF\xBF", 4, 0},
      {"\x80", 0, 1},              // a stray continuation byte
      {"\xC0\xAF", 0, 1},          // overlong: C0 starts nothing
      {"\xE0\x80\xAF", 0, 1},      // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", 0, 1},      // a surrogate: ED needs 80..9F next
      {"\xF4\x90\x80\x80", 0, 1},  // above U+10FFFF
      {"\xE2\x82", 0, 2},          // cut off at the end: one subpart
      {"\xF0\x9F\x98(", 0, 3},     // cut off before ASCII
  };
  for (const Case& c : cases) {
    std::size_t ill_formed = 99;
    EXPECT_EQ(Utf8SequenceLength(c.in, &ill_formed), c.length) << c.in;
    if (c.length == 0) {
      EXPECT_EQ(ill_formed, c.ill_formed) << c.in;
    }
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

TEST(StringsTest, FormatRfc3339) {
  const struct {
    std::int64_t unix_seconds;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {784111777, "1994-11-06T08:49:37Z"},
      {951782400, "2000-02-29T00:00:00Z"},  {1798970400, "2027-01-03T10:00:00Z"},
      {4102444799, "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRfc3339(c.unix_seconds), c.want) << c.unix_seconds;
}

}  // namespace
}  // namespace dirvane::strings

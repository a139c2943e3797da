#include "backend/files/internal/text.h"

#include <gtest/gtest.h>

#include <string>

namespace dirvane::files::internal {
namespace {

TEST(IsBinaryTest, Table) {
  struct Case {
    std::string header;
    bool want;
  };
  const Case kCases[] = {
      {"", false},
      {"plain text", false},
      {"\t\n\r\f\x0B\x1B text", false},
      {std::string("a\0b", 3), true},
      {"\x01", true},
      {"\x08", true},
      {"\x09", false},
      {"gr\xC3\xBC\xC3\x9F", false},
      // A character cut off at the end leaves a run of replacements that reaches the end.
      {"abcdefgh\xE4\xB8", false},
      {"abcdefgh\xF0\x9F\x98", false},
      {"abcdefgh\xC3", false},
      // Anywhere else an invalid byte is binary.
      {"abc\xFF"
       "defgh",
       true},
      {"\xFF"
       "abcdefgh",
       true},
      // Near the end, but followed by valid text: binary.
      {"abcdefgh\xFFz", true},
      // Short headers: a replacement in the last four code points is tolerated only when
      // nothing but replacements follow it.
      {"\xFF", false},
      {"\xFF\xFE", false},
      {"\xFF"
       "a",
       true},
      {"ab\xFF", false},
      // Overlong forms and surrogates are invalid UTF-8.
      {"abcdefgh\xC0\x80zz", true},
      {"abcdefgh\xED\xA0\x80zz", true},
      // A literal U+FFFD counts as a replacement character too.
      {"\xEF\xBF\xBD"
       "abcdefgh",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.header));
    EXPECT_EQ(isBinary(c.header), c.want);
  }
}

TEST(NaturalLessTest, Table) {
  struct Case {
    std::string x;
    std::string y;
    bool want;
  };
  const Case kCases[] = {
      {"file2", "file10", true},
      {"file10", "file2", false},
      {"a01", "a1", true},
      {"a1", "a01", false},
      {"a", "a1", true},
      {"", "a", true},
      {"a", "", false},
      {"", "", false},
      {"same", "same", false},
      {"b10", "b9", false},
      {"a", "b9", true},
      {"x1y2", "x1y10", true},
      {"x01y", "x1y", false},  // equal numbers inside the name: what follows decides
      {"x1y", "x01y", false},
      {"a1b", "a1", false},
      {"a1", "a1b", true},
      {"abc", "abd", true},
      {"a9", "ab", true},  // a digit against a letter: plain bytes
      // Numbers that do not fit 64 bits compare as bytes.
      {"n18446744073709551616", "n2", true},
      {"n18446744073709551615", "n2", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.x + " < " + c.y);
    EXPECT_EQ(NaturalLess(c.x, c.y), c.want);
  }
}

}  // namespace
}  // namespace dirvane::files::internal

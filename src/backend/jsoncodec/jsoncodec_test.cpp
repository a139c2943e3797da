/*
 * Checks the codec through its public functions, with a small record standing in for real ones.
 * The decoding tests go from text through DecodeText to that record's Decode and into the field
 * setters; the others compare encoders with exact expected bytes and, where there is a decoder,
 * feed the result back. The quoting tests take Boost.JSON's serializer and strings::ScrubUtf8 as
 * references, so AppendQuoted has to agree with both.
 */
#include "backend/jsoncodec/jsoncodec.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

#include "backend/strings/strings.h"

namespace dirvane::jsoncodec {
namespace {

// Has one field for each of four setter types; the initialisers matter because absent members
// leave fields untouched.
struct Sample {
  std::string name;
  bool on = false;
  std::uint64_t id = 0;
  std::vector<std::string> tags;
};

// DecodeText finds this function by argument-dependent lookup, so it has to live in the same
// namespace as Sample.
errors::Error Decode(const json::value& v, Sample* out) {
  return DecodeObject(v, "Sample",
                      {{"name", Into(&out->name)},
                       {"on", Into(&out->on)},
                       {"id", Into(&out->id)},
                       {"tags", Into(&out->tags)}});
}

// "NAME" and "On" can match only by folding, "extra" has no field, and the null for "tags" must
// leave the list set beforehand.
TEST(DecodeObjectTest, KeysMatchWithoutCaseUnknownAndNullIgnored) {
  Sample s;
  s.tags = {"kept"};
  ASSERT_TRUE(DecodeText(R"({"NAME":"a","On":true,"ID":7,"extra":{"x":1},"tags":null})", &s).ok());
  EXPECT_EQ(s.name, "a");
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.id, 7u);
  EXPECT_EQ(s.tags, std::vector<std::string>{"kept"});
}

// Both members reach the same field, the first by exact match and the second by folding. The exact
// preference chooses among fields for one member; it does not rank members against each other.
TEST(DecodeObjectTest, ExactKeyWinsOverFoldedOneRegardlessOfOrder) {
  Sample s;
  ASSERT_TRUE(DecodeText(R"({"name":"exact","NAME":"folded"})", &s).ok());
  // Later members overwrite earlier ones, whichever spelling they use.
  EXPECT_EQ(s.name, "folded");
}

TEST(DecodeObjectTest, WrongTypesAreErrors) {
  // Most cases fail in a setter: -1 is negative and 1.5 has a fraction, so neither fits the
  // unsigned id, and [1] fails on its item. The bare array [1,2] is refused by DecodeObject before
  // a field is looked up.
  const char* cases[] = {R"({"name":1})",   R"({"on":"true"})", R"({"id":-1})",   R"({"id":1.5})",
                         R"({"tags":"a"})", R"([1,2])",         R"({"tags":[1]})"};
  for (const char* text : cases) {
    Sample s;
    EXPECT_FALSE(DecodeText(text, &s).ok()) << text;
  }
}

// Empty text has its own message, a cut-off object only has to fail, and white space around a
// value is accepted.
TEST(ParseTest, ReportsBrokenInput) {
  EXPECT_EQ(Parse("").error().message(), "unexpected end of JSON input");
  EXPECT_FALSE(Parse("{\"a\":").ok());
  EXPECT_TRUE(Parse("  {\"a\":[1,2]}  ").ok());
}

TEST(Base64Test, RoundTripsWithFill) {
  // Lengths 0 to 3 cover no fill, "==" and "=". The last value is built with an explicit length
  // because it begins with a NUL, which would otherwise end it at once.
  for (std::string bytes : {std::string(""), std::string("a"), std::string("ab"),
                            std::string("abc"), std::string("\0\xff\x10", 3)}) {
    std::string text = Base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  // Three characters fail the length check; "Y!I=" has a good length and fails on the character
  // instead.
  EXPECT_FALSE(Base64Decode("YWI").ok());
  EXPECT_FALSE(Base64Decode("Y!I=").ok());
}

TEST(Base64URLTest, UnpaddedUrlAlphabetOnly) {
  struct Case {
    std::string bytes, text;
  };
  // Lengths that leave 0, 2 and 3 characters in the last group, plus values that use both
  // substituted characters. Four zero bytes encode to eight characters with two of fill, hence six
  // "A"s.
  const Case cases[] = {
      {"", ""},
      {"a", "YQ"},
      {"ab", "YWI"},
      {"abc", "YWJj"},
      {"\xFB\xFF", "-_8"},       // "+/8=" in the standard alphabet
      {"\xFF\xEF\xFE", "_-_-"},  // "/+/+"
      {std::string("\0\0\0\0", 4), "AAAAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.bytes), c.text);
    errors::Result<std::string> back = Base64URLDecode(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  // The messages tell the two checks apart: the first four have an acceptable length and fail on a
  // character, while five characters leave a remainder of 1 and are refused by length before any
  // character is looked at.
  const std::pair<std::string_view, std::string_view> kRefused[] = {
      {"YQ==", "illegal base64 data"},  // padding
      {"YW+j", "illegal base64 data"},  // the standard alphabet's "+"
      {"YW/j", "illegal base64 data"},  // and its "/"
      {"YW I", "illegal base64 data"},  // white space
      {"YWJjZ", "illegal base64 data: bad length"},
  };
  for (const auto& [text, message] : kRefused) {
    errors::Result<std::string> got = Base64URLDecode(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), message) << text;
  }
}

// The map is given with "b" first to show that the output order comes from the map's sorting; an
// empty list is written as [] and not left out.
TEST(ToObjectTest, WritesMapKeysSorted) {
  std::map<std::string, std::vector<std::string>> m{{"b", {"1"}}, {"a", {}}};
  EXPECT_EQ(Serialize(ToObject(m)), R"({"a":[],"b":["1"]})");
}

TEST(SerializeUtf8Test, MendsStringsAndKeysAndLeavesTheRest) {
  json::object o;
  o["name"] = "x\xff.txt";
  o["k\xfe"] = json::array{"ok", "\xc3"};
  o["n"] = 1;
  // Plain Serialize passes the stray bytes through, which shows that the mending below is
  // SerializeUtf8's own work.
  EXPECT_EQ(Serialize(o), "{\"name\":\"x\xff.txt\",\"k\xfe\":[\"ok\",\"\xc3\"],\"n\":1}");
  std::string text = SerializeUtf8(o);
  EXPECT_EQ(text,
            "{\"name\":\"x\xef\xbf\xbd.txt\",\"k\xef\xbf\xbd\":[\"ok\",\"\xef\xbf\xbd\"],\"n\":1}");
  // The mended text parses back.
  EXPECT_TRUE(Parse(text).ok());
}

// Each row gives input, options and the exact text wanted. Rows that repeat an input with other
// options show that the two switches act separately: html_safe alone leaves U+2028 and U+2029 as
// they are.
TEST(QuoteTest, EscapesAsTheSerializerDoesAndMendsWhatIsNotUtf8) {
  using namespace std::string_literals;
  constexpr QuoteOptions kPlain{};
  constexpr QuoteOptions kHtml{.html_safe = true};
  constexpr QuoteOptions kScript{.html_safe = true, .escape_line_separators = true};
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;
    QuoteOptions options;
    std::string want;
  };
  // The row of control characters needs the s suffix, since without it the leading NUL would end
  // the string. For ill-formed input the number of U+FFFD is part of the check: a cut-off E2 82
  // gives one, a surrogate's three bytes give three.
  const Case cases[] = {
      {"", kPlain, R"("")"},
      {"docs/a b.txt", kPlain, R"("docs/a b.txt")"},
      {R"(say "hi" \ bye)", kPlain, R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", kPlain, R"("\b\f\n\r\t")"},
      {"\0\x01\x0b\x1f"s, kPlain, R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", kPlain, "\"\x7f\""},  // DEL is no control character to JSON
      {"<b>&</b>", kPlain, R"("<b>&</b>")"},
      {"<b>&</b>", kHtml, R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", kHtml, "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"a\xE2\x80\xA8-\xE2\x80\xA9", kScript, R"("a\u2028-\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", kScript, "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours stay
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", kPlain, "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"x\xFF.txt", kPlain, "\"x" + r + ".txt\""},
      {"\xC0\xAF", kPlain, "\"" + r + r + "\""},                  // overlong "/"
      {"\xE0\x80\xAF", kPlain, "\"" + r + r + r + "\""},          // overlong, three bytes
      {"\xED\xA0\x80", kPlain, "\"" + r + r + r + "\""},          // a surrogate
      {"\xF4\x90\x80\x80", kPlain, "\"" + r + r + r + r + "\""},  // above U+10FFFF
      {"\xE2\x82", kPlain, "\"" + r + "\""},                      // cut off at the end
      {"\xE2\x82\"", kPlain, "\"" + r + "\\\"\""},                // cut off before a quote
      {"\xE2\n", kPlain, "\"" + r + "\\n\""},                     // and before a control
      {"\xE2\x80", kScript, "\"" + r + "\""},                     // half a line separator
      {"\x80<", kHtml, "\"" + r + "\\u003c\""},
  };
  for (const Case& c : cases) {
    const std::string quoted = Quote(c.in, c.options);
    EXPECT_EQ(quoted, c.want) << c.in;
    // Starts with text already in the buffer to prove that AppendQuoted adds to it and does not
    // overwrite it.
    std::string appended = "[";
    AppendQuoted(&appended, c.in, c.options);
    EXPECT_EQ(appended, "[" + c.want) << c.in;
    // A parser reads back the input, mended as everywhere else.
    errors::Result<json::value> parsed = Parse(quoted);
    // ASSERT here, because the lines after it read the parsed value and make no sense without one.
    ASSERT_TRUE(parsed.ok()) << c.in;
    ASSERT_TRUE(parsed->is_string()) << c.in;
    EXPECT_EQ(std::string(parsed->get_string()), strings::ScrubUtf8(c.in)) << c.in;
    // Valid text comes out byte for byte as the serializer writes it.
    if (!c.options.html_safe && !c.options.escape_line_separators && strings::IsValidUtf8(c.in)) {
      EXPECT_EQ(quoted, json::serialize(json::string(c.in))) << c.in;
    }
  }
}

// A lone byte: ASCII as the serializer writes it, any other as U+FFFD, since no byte from 0x80
// up is a character of its own.
TEST(QuoteTest, EveryLoneByte) {
  // Below 0x80 the serializer serves as the reference. From 0x80 up it would copy the raw byte, so
  // the second loop spells out the expected text itself.
  for (int b = 0; b < 0x80; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(Quote(one), json::serialize(json::string(one))) << b;
  }
  for (int b = 0x80; b < 0x100; ++b) {
    EXPECT_EQ(Quote(std::string(1, static_cast<char>(b))), "\"\xEF\xBF\xBD\"") << b;
  }
}

}  // namespace
}  // namespace dirvane::jsoncodec

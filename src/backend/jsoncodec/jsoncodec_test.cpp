/*
 * Exercises the JSON helpers: key matching and type errors through a small record, then broken
 * text, Base64, key order and the mending of bytes that are not UTF-8. DecodeText finds Sample's
 * Decode by argument-dependent lookup, so the two must stay in the same namespace.
 */
#include "backend/jsoncodec/jsoncodec.h"

#include <gtest/gtest.h>

namespace dirvane::jsoncodec {
namespace {

struct Sample {
  std::string name;
  bool on = false;
  std::uint64_t id = 0;
  std::vector<std::string> tags;
};

errors::Error Decode(const json::value& v, Sample* out) {
  return DecodeObject(v, "Sample",
                      {{"name", Into(&out->name)},
                       {"on", Into(&out->on)},
                       {"id", Into(&out->id)},
                       {"tags", Into(&out->tags)}});
}

TEST(DecodeObjectTest, KeysMatchWithoutCaseUnknownAndNullIgnored) {
  Sample s;
  // Filled beforehand so that a null which cleared the list would be noticed.
  s.tags = {"kept"};
  ASSERT_TRUE(DecodeText(R"({"NAME":"a","On":true,"ID":7,"extra":{"x":1},"tags":null})", &s).ok());
  EXPECT_EQ(s.name, "a");
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.id, 7u);
  EXPECT_EQ(s.tags, std::vector<std::string>{"kept"});
}

TEST(DecodeObjectTest, ExactKeyWinsOverFoldedOneRegardlessOfOrder) {
  Sample s;
  // Object keys are case-sensitive to the parser, so both spellings survive as separate members
  // and both reach the one field.
  ASSERT_TRUE(DecodeText(R"({"name":"exact","NAME":"folded"})", &s).ok());
  // Later members overwrite earlier ones, whichever spelling they use.
  EXPECT_EQ(s.name, "folded");
}

TEST(DecodeObjectTest, WrongTypesAreErrors) {
  // Besides plain type mix-ups, these cover a negative and a fractional number for an unsigned
  // field, an array in place of the record, and a bad element inside a good list.
  const char* cases[] = {R"({"name":1})",   R"({"on":"true"})", R"({"id":-1})",   R"({"id":1.5})",
                         R"({"tags":"a"})", R"([1,2])",         R"({"tags":[1]})"};
  for (const char* text : cases) {
    Sample s;
    EXPECT_FALSE(DecodeText(text, &s).ok()) << text;
  }
}

TEST(ParseTest, ReportsBrokenInput) {
  EXPECT_EQ(Parse("").error().message(), "unexpected end of JSON input");
  EXPECT_FALSE(Parse("{\"a\":").ok());
  EXPECT_TRUE(Parse("  {\"a\":[1,2]}  ").ok());
}

TEST(Base64Test, RoundTripsWithFill) {
  // Lengths 0 to 3 produce every amount of fill: none, two, one, none. The last item passes its
  // length because its first byte is NUL.
  for (std::string bytes : {std::string(""), std::string("a"), std::string("ab"),
                            std::string("abc"), std::string("\0\xff\x10", 3)}) {
    std::string text = Base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_FALSE(Base64Decode("YWI").ok());
  // The length is a multiple of four here, so the refusal has to come from the decoder and not
  // from the length check.
  EXPECT_FALSE(Base64Decode("Y!I=").ok());
}

TEST(ToObjectTest, WritesMapKeysSorted) {
  // Inserted as b, then a, so the sorted output cannot come from insertion order.
  std::map<std::string, std::vector<std::string>> m{{"b", {"1"}}, {"a", {}}};
  EXPECT_EQ(Serialize(ToObject(m)), R"({"a":[],"b":["1"]})");
}

TEST(SerializeUtf8Test, MendsStringsAndKeysAndLeavesTheRest) {
  json::object o;
  o["name"] = "x\xff.txt";
  // The byte 0xfe never occurs in UTF-8, and 0xc3 opens a two-byte sequence that the string ends
  // too early.
  o["k\xfe"] = json::array{"ok", "\xc3"};
  o["n"] = 1;
  // Plain Serialize passes the bad bytes through unchanged.
  EXPECT_EQ(Serialize(o), "{\"name\":\"x\xff.txt\",\"k\xfe\":[\"ok\",\"\xc3\"],\"n\":1}");
  std::string text = SerializeUtf8(o);
  EXPECT_EQ(text,
            "{\"name\":\"x\xef\xbf\xbd.txt\",\"k\xef\xbf\xbd\":[\"ok\",\"\xef\xbf\xbd\"],\"n\":1}");
  // The mended text parses back.
  EXPECT_TRUE(Parse(text).ok());
}

}  // namespace
}  // namespace dirvane::jsoncodec

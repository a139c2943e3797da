#include "backend/rules/rule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::rules {
namespace {

namespace json = boost::json;

TEST(RegexpTest, MatchStringIsAnUnanchoredSearch) {
  struct Case {
    std::string raw, text;
    bool want;
  };
  const Case kCases[] = {
      {"ls", "ls", true},
      {"ls", "false", true},
      {"^ls$", "ls", true},
      {"^ls$", "lsof", false},
      {R"(\.secret$)", "/x/y.secret", true},
      {R"(\.secret$)", "/x/y.secret.txt", false},
      {"", "anything", true},
      {"(", "(", false},          // invalid: matches nothing
      {"a(?=b)", "ab", false},    // look-ahead is not RE2 syntax
      {R"((a)\1)", "aa", false},  // nor are back-references
  };
  for (const Case& c : kCases) {
    Regexp re(c.raw);
    EXPECT_EQ(re.MatchString(c.text), c.want) << c.raw << " on " << c.text;
    // The cached compiled form answers the same the second time.
    EXPECT_EQ(re.MatchString(c.text), c.want) << c.raw << " on " << c.text << " (cached)";
  }
}

TEST(RegexpTest, FollowsAChangeOfRawAndCopiesStayIndependent) {
  Regexp re("^a");
  ASSERT_TRUE(re.MatchString("abc"));
  Regexp copy = re;
  re.Raw = "^b";
  EXPECT_FALSE(re.MatchString("abc"));
  EXPECT_TRUE(re.MatchString("bcd"));
  // The copy shared the compiled form but keeps its own text.
  EXPECT_TRUE(copy.MatchString("abc"));
  EXPECT_FALSE(copy.MatchString("bcd"));

  copy = re;
  EXPECT_TRUE(copy.MatchString("bcd"));
  Regexp moved = std::move(copy);
  EXPECT_TRUE(moved.MatchString("bcd"));
  EXPECT_FALSE(moved.MatchString("abc"));
}

TEST(RegexpTest, SharedRecordFromManyThreads) {
  const Regexp re(R"(^/docs/.*\.pdf$)");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (!re.MatchString("/docs/a.pdf") || re.MatchString("/docs/a.txt")) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RuleCodecTest, WritesKeysInFieldOrder) {
  Rule prefix{.Regex = false, .Allow = true, .Path = "/a", .Regexp = std::nullopt};
  EXPECT_EQ(jsoncodec::Serialize(ToJson(prefix)),
            R"({"regex":false,"allow":true,"path":"/a","regexp":null})");
  Rule expr{.Regex = true, .Allow = false, .Path = "", .Regexp = Regexp("\\.x$")};
  EXPECT_EQ(jsoncodec::Serialize(ToJson(expr)),
            R"({"regex":true,"allow":false,"path":"","regexp":{"raw":"\\.x$"}})");
}

TEST(RuleCodecTest, RoundTripAndLenientReading) {
  Rule in{.Regex = true, .Allow = true, .Path = "/p", .Regexp = Regexp("^x")};
  Rule out;
  ASSERT_TRUE(Decode(ToJson(in), &out).ok());
  EXPECT_EQ(out.Regex, in.Regex);
  EXPECT_EQ(out.Allow, in.Allow);
  EXPECT_EQ(out.Path, in.Path);
  ASSERT_TRUE(out.Regexp.has_value());
  EXPECT_EQ(out.Regexp->Raw, "^x");
  EXPECT_TRUE(out.Regexp->MatchString("xy"));

  Rule lenient;
  ASSERT_TRUE(jsoncodec::DecodeText(R"({"REGEX":true,"Path":"/q","RegExp":{"RAW":"y"},"other":5})",
                                    &lenient)
                  .ok());
  EXPECT_TRUE(lenient.Regex);
  EXPECT_FALSE(lenient.Allow);
  EXPECT_EQ(lenient.Path, "/q");
  ASSERT_TRUE(lenient.Regexp.has_value());
  EXPECT_EQ(lenient.Regexp->Raw, "y");

  Rule null_regexp;
  ASSERT_TRUE(jsoncodec::DecodeText(R"({"regexp":null})", &null_regexp).ok());
  EXPECT_FALSE(null_regexp.Regexp.has_value());
}

TEST(RuleCodecTest, RejectsWrongTypes) {
  const char* kBad[] = {
      R"({"regex":"yes"})",          R"({"path":1})", R"({"regexp":"^x"})",
      R"({"regexp":{"raw":false}})", R"([1])",
  };
  for (const char* text : kBad) {
    Rule r;
    EXPECT_FALSE(jsoncodec::DecodeText(text, &r).ok()) << text;
  }
}

}  // namespace
}  // namespace dirvane::rules

/*
 * Checks the rules from the bottom up: expression matching and its cached compiled form, the JSON
 * form, path canonicalisation, dot-file hiding, and the combined verdict of Allowed. Most tests
 * are tables whose failure message names the input or the row. The last test swaps the log sink to
 * count messages, and sets the log destination again at its end because that state is shared
 * beyond the test.
 */
#include "backend/rules/rule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"

namespace dirvane::rules {
namespace {

namespace json = boost::json;

// Both calls in the loop use one object: the first compiles the expression and the second finds it
// cached. Invalid expressions are cached as well, so they must answer false both times.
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

// Covers the ways text and compiled form can drift apart: editing `Raw` after a match, copying
// before the edit, assigning over a record that has already compiled something else, and moving.
TEST(RegexpTest, FollowsAChangeOfRawAndCopiesStayIndependent) {
  Regexp re("^a");
  ASSERT_TRUE(re.MatchString("abc"));
  // Copied after a match, so the compiled "^a" is already there to be shared.
  Regexp copy = re;
  // The cached form still holds "^a"; the next match has to notice the difference and compile
  // "^b".
  re.Raw = "^b";
  EXPECT_FALSE(re.MatchString("abc"));
  EXPECT_TRUE(re.MatchString("bcd"));
  // The copy shared the compiled form but keeps its own text.
  EXPECT_TRUE(copy.MatchString("abc"));
  // Compiling "^b" replaced only the pointer held by `re`, so the copy still searches for "^a".
  EXPECT_FALSE(copy.MatchString("bcd"));

  // The copy holds a compiled "^a" at this point, and the assignment has to replace it along with
  // the text.
  copy = re;
  EXPECT_TRUE(copy.MatchString("bcd"));
  Regexp moved = std::move(copy);
  EXPECT_TRUE(moved.MatchString("bcd"));
  EXPECT_FALSE(moved.MatchString("abc"));
}

// Nothing matches before the threads start, so they may race to compile on first use. Eight
// threads with 500 rounds of two matches make 8000 calls on one const record.
TEST(RegexpTest, SharedRecordFromManyThreads) {
  const Regexp re(R"(^/docs/.*\.pdf$)");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Threads only count mistakes; the expectation runs on the main thread after the joins,
        // when the total is final.
        if (!re.MatchString("/docs/a.pdf") || re.MatchString("/docs/a.txt")) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Compares the whole text, so a changed key order, or a missing expression left out instead of
// written as null, fails the test.
TEST(RuleCodecTest, WritesKeysInFieldOrder) {
  Rule prefix{.Regex = false, .Allow = true, .Path = "/a", .Regexp = std::nullopt};
  EXPECT_EQ(jsoncodec::Serialize(ToJson(prefix)),
            R"({"regex":false,"allow":true,"path":"/a","regexp":null})");
  // The expression is \.x$ with one backslash; JSON escaping doubles it in the expected text.
  Rule expr{.Regex = true, .Allow = false, .Path = "", .Regexp = Regexp("\\.x$")};
  EXPECT_EQ(jsoncodec::Serialize(ToJson(expr)),
            R"({"regex":true,"allow":false,"path":"","regexp":{"raw":"\\.x$"}})");
}

// Reading back must give an expression that works, not just equal text: the decoded record has no
// compiled form yet, so the match below compiles it.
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

  // Keys match whatever their case, the unknown "other" is skipped, and the absent "allow" leaves
  // the default false, which makes this a denying rule.
  Rule lenient;
  ASSERT_TRUE(jsoncodec::DecodeText(R"({"REGEX":true,"Path":"/q","RegExp":{"RAW":"y"},"other":5})",
                                    &lenient)
                  .ok());
  EXPECT_TRUE(lenient.Regex);
  EXPECT_FALSE(lenient.Allow);
  EXPECT_EQ(lenient.Path, "/q");
  ASSERT_TRUE(lenient.Regexp.has_value());
  EXPECT_EQ(lenient.Regexp->Raw, "y");

  // Null is accepted for the expression and leaves it absent, the same form ToJson writes.
  Rule null_regexp;
  ASSERT_TRUE(jsoncodec::DecodeText(R"({"regexp":null})", &null_regexp).ok());
  EXPECT_FALSE(null_regexp.Regexp.has_value());
}

// One wrong type for each level: a string for a flag, a number for the path, a bare string for the
// expression object, a flag for its text, and an array for the whole rule.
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

Rule Prefix(std::string path, bool allow) {
  return Rule{.Regex = false, .Allow = allow, .Path = std::move(path), .Regexp = std::nullopt};
}

// `Path` stays empty because Matches does not read it for an expression rule.
Rule Expr(std::string raw, bool allow) {
  return Rule{.Regex = true, .Allow = allow, .Path = "", .Regexp = Regexp(std::move(raw))};
}

// The trailing slash is judged on the input, not on the cleaned result: "/a/b/../" ends as "/a/",
// while "/a/./b/." ends in a dot and gets no slash.
TEST(CanonicalPathTest, Table) {
  const std::pair<std::string, std::string> kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {".", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"/a/b/", "/a/b/"},
      {"/a//b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../private/x", "/private/x"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/..//", "/"},
      {"/a/b/../", "/a/"},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(CanonicalPath(in), want) << in;
}

// These paths go in without CanonicalPath, so relative names and doubled trailing slashes reach
// MatchHidden as they are.
TEST(MatchHiddenTest, OnlyTheLastElementCounts) {
  const std::pair<std::string, bool> kCases[] = {
      {"", false},
      {"/", false},
      {".env", true},
      {"/docs/.env", true},
      {"/docs/.cache/", true},
      {"/docs/.cache//", true},
      {"/.config/app.ini", false},
      {"/docs/a.txt", false},
      {"/docs/a.", false},
  };
  for (const auto& [path, want] : kCases) EXPECT_EQ(MatchHidden(path), want) << path;
}

// Each row runs the whole chain from raw path to verdict. In the row with a missing expression the
// rule's `Path` equals the tested path, which shows that `Path` is no fallback. In the row with an
// invalid one, the broken allowing rule comes last and must not undo the deny before it.
TEST(AllowedTest, Table) {
  struct Case {
    std::string name;
    bool hide_dotfiles;
    std::vector<Rule> global, user;
    std::string path;
    bool want;
  };
  // One case per row reads better than the formatter's one field per line.
  // clang-format off
  const Case kCases[] = {
      {"no rules", false, {}, {}, "/anything/at/all", true},
      {"no rules, root", false, {}, {}, "", true},
      {"user allow overrides global deny", false, {Prefix("/a", false)}, {Prefix("/a/b", true)},
       "/a/b/c", true},
      {"global deny still holds elsewhere", false, {Prefix("/a", false)},
       {Prefix("/a/b", true)}, "/a/c", false},
      {"later rule in one list wins", false, {Prefix("/a/b", true), Prefix("/a", false)}, {},
       "/a/b/c", false},
      {"later user rule wins", false, {}, {Prefix("/a/b", true), Prefix("/a", false)}, "/a/b/c",
       false},
      {"global rule cannot override a user rule", false, {Prefix("/a", true)},
       {Prefix("/a", false)}, "/a/x", false},
      {"expression refuses", false, {Expr(R"(\.secret$)", false)}, {}, "/x/y.secret", false},
      {"expression is anchored at the end", false, {Expr(R"(\.secret$)", false)}, {},
       "/x/y.secret.txt", true},
      {"expression searches anywhere", false, {Expr("tmp", false)}, {}, "/a/attmpt/b", false},
      {"path is canonical before the test", false, {Prefix("/private/", false)}, {},
       "/a/../private/x", false},
      {"empty path is the root", false, {Expr("^/$", false)}, {}, "", false},
      {"double slash is the root", false, {Expr("^/$", false)}, {}, "//", false},
      {"root rule applies to everything", false, {Prefix("/", false)}, {}, "/deep/down/file",
       false},
      {"prefix is not a path element", false, {Prefix("/private", false)}, {}, "/private.txt",
       false},
      {"prefix runs into longer names", false, {Prefix("/private", false)}, {}, "/privateer/x",
       false},
      {"directory rule misses the directory itself", false, {Prefix("/private/", false)}, {},
       "/private", true},
      {"directory rule meets the directory with its slash", false, {Prefix("/private/", false)},
       {}, "/private/", false},
      {"trailing slash kept for expressions", false, {Expr("/$", false)}, {}, "/docs/", false},
      {"no trailing slash added", false, {Expr("/$", false)}, {}, "/docs", true},
      {"prefix is case-sensitive", false, {Prefix("/Private", false)}, {}, "/private/x", true},
      {"invalid expression matches nothing", false, {Prefix("/", false), Expr("(", true)}, {},
       "/x", false},
      {"missing expression matches nothing", false,
       {Rule{.Regex = true, .Allow = false, .Path = "/x", .Regexp = std::nullopt}}, {}, "/x",
       true},
      {"dot-file hidden", true, {}, {}, "/docs/.env", false},
      {"dot-directory hidden", true, {}, {}, "/docs/.cache/", false},
      {"dot-file inside a dot-directory is not hidden by itself", true, {}, {},
       "/.config/app.ini", true},
      {"hidden beats an allowing rule", true, {Prefix("/", true)}, {Prefix("/docs", true)},
       "/docs/.env", false},
      {"dot-files shown when not hiding", false, {}, {}, "/docs/.env", true},
      {"hidden after cleaning", true, {}, {}, "/docs/.env/x/..", false},
  };
  // clang-format on
  for (const Case& c : kCases) {
    // No log is passed, so broken expressions are turned down by MatchString itself, not by the
    // reporting branch in Matches.
    EXPECT_EQ(Allowed(c.path, c.hide_dotfiles, c.global, c.user), c.want) << c.name;
  }
}

// Collects log lines for a test. The logger takes ownership of the sink, so the lines live in a
// shared vector that the test can read without keeping a pointer to the sink.
class CapturedLines : public log::Sink {
 public:
  explicit CapturedLines(std::shared_ptr<std::vector<std::string>> lines)
      : lines_(std::move(lines)) {}
  // The view is copied into a string, so the stored line does not depend on the caller's buffer.
  void Write(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

TEST(AllowedTest, BrokenRulesAreLoggedOncePerLog) {
  auto lines = std::make_shared<std::vector<std::string>>();
  log::SetSink(std::make_unique<CapturedLines>(lines));
  // Two rules share the text "(" and so one key. With "[z-a]" and the user rule without an
  // expression, that makes three distinct reports from four rules.
  const std::vector<Rule> global = {Expr("(", false), Expr("[z-a]", false), Expr("(", true)};
  const std::vector<Rule> user = {
      Rule{.Regex = true, .Allow = false, .Path = "", .Regexp = std::nullopt}};

  // Declared outside the loop so that all four paths share it; one log per path would give twelve
  // lines.
  MatchLog first_request;
  for (const char* path : {"/a", "/b", "/c/d", "/"}) {
    EXPECT_TRUE(Allowed(path, false, global, user, &first_request)) << path;
  }
  // Stops the test on a wrong count, since the checks below index the first three lines. Their
  // order follows the rules: the global list, then the user list.
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_NE((*lines)[0].find("invalid rule expression \"(\" matches nothing: "), std::string::npos)
      << (*lines)[0];
  EXPECT_NE((*lines)[1].find("invalid rule expression \"[z-a]\" matches nothing: "),
            std::string::npos)
      << (*lines)[1];
  EXPECT_NE((*lines)[2].find("regex rule without an expression matches nothing"), std::string::npos)
      << (*lines)[2];

  // The next request reports them again.
  MatchLog second_request;
  // One path is enough to meet all the broken rules, so a fresh log adds three lines to the first
  // three.
  EXPECT_TRUE(Allowed("/a", false, global, user, &second_request));
  EXPECT_EQ(lines->size(), 6u);
  EXPECT_TRUE(log::SetDestination("stderr").ok());
}

}  // namespace
}  // namespace dirvane::rules

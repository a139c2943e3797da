/*
 * Checks the rules module from a single expression up to the verdict on a path. Rules are built
 * through `Prefix` and `Expr` or decoded from JSON, then put to Search, Validate or Allowed, often
 * from tables whose failures print the row that broke. Broken expressions run through much of it:
 * they must match nothing, be explained by Validate, still load from storage, and make Allowed
 * refuse. The log's sink and the record of reported rules belong to the process, not to one test,
 * which matters where log lines are counted.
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

// The first call on a row compiles in Get; the second finds a stored form whose text equals `Raw`
// and reuses it. Invalid rows go the same way, since a failed compilation is kept too: Search
// gives kInvalid and MatchString turns that into false.
TEST(RegexpTest, MatchStringIsAnUnanchoredSearch) {
  struct Case {
    std::string raw, text;
    bool want;
  };
  // "ls" is found in "false" at the third letter, so a whole-text match needs both anchors, as in
  // the "^ls$" rows. An empty expression matches at the start of whatever it is given.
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

// `Raw` is a public field, so nothing runs when it is assigned. Get notices the change by
// comparing `Raw` with the text inside the compiled form, and that comparison is what this test
// holds in place.
TEST(RegexpTest, FollowsAChangeOfRawAndCopiesStayIndependent) {
  Regexp re("^a");
  ASSERT_TRUE(re.MatchString("abc"));
  Regexp copy = re;
  re.Raw = "^b";
  // Get finds a form compiled from "^a" while `Raw` is "^b", compiles again and stores the result
  // in `re` alone; `copy` still points to the old form.
  EXPECT_FALSE(re.MatchString("abc"));
  EXPECT_TRUE(re.MatchString("bcd"));
  // The copy shared the compiled form but keeps its own text.
  EXPECT_TRUE(copy.MatchString("abc"));
  EXPECT_FALSE(copy.MatchString("bcd"));

  // Assignment has to replace both the text and the compiled form that `copy` held for "^a".
  copy = re;
  EXPECT_TRUE(copy.MatchString("bcd"));
  // The move takes the compiled pointer along and leaves null in the source, so `moved` can search
  // without compiling again.
  Regexp moved = std::move(copy);
  EXPECT_TRUE(moved.MatchString("bcd"));
  EXPECT_FALSE(moved.MatchString("abc"));
}

// Nothing is compiled before the threads start, so several may find the pointer null and compile
// at once. Whichever store comes last, the answers must be right, and Search must work through a
// const record.
TEST(RegexpTest, SharedRecordFromManyThreads) {
  const Regexp re(R"(^/docs/.*\.pdf$)");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Capturing by reference is sound because the threads are joined before `re` and `wrong` go
    // out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Misses are counted in an atomic and checked once after the join, so a failure gives one
        // number instead of up to 4000 messages.
        if (!re.MatchString("/docs/a.pdf") || re.MatchString("/docs/a.txt")) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The text is compared whole, so the order in which ToJson inserts its keys is part of the stored
// form. A missing expression is written as null, not left out.
TEST(RuleCodecTest, WritesKeysInFieldOrder) {
  Rule prefix{.Regex = false, .Allow = true, .Path = "/a", .Regexp = std::nullopt};
  EXPECT_EQ(jsoncodec::Serialize(ToJson(prefix)),
            R"({"regex":false,"allow":true,"path":"/a","regexp":null})");
  // The expression has one backslash in memory; JSON escapes it, hence the two in the raw literal
  // below.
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

  // Keys are found whatever their case, and the unknown "other" is skipped. "allow" is absent, so
  // the field keeps the default of a fresh Rule, which is false.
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

// Leniency stops at types: a string is not taken for a bool, nor a bare "^x" for the object that
// holds "raw", and a rule must itself be an object.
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

// Building the rule compiles nothing, so a broken expression is accepted here and shows up first
// in Test or Validate.
Rule Expr(std::string raw, bool allow) {
  return Rule{.Regex = true, .Allow = allow, .Path = "", .Regexp = Regexp(std::move(raw))};
}

// The trailing slash is judged by the last byte of the input, not by the cleaned path: "/a/b/../"
// cleans to "/a" and gets its slash back, while "/a/./b/." ends in a dot and gets none. The root
// is exempt, or "/a/..//" would become "//".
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

// These paths reach MatchHidden without the cleaning that Allowed does first, so trailing slashes
// must be ignored here as well.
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

// Rows rely on order: for "/a/b/c", an allow on "/a/b" followed by a deny on "/a" sets the verdict
// to true and then to false. Swapping the rules would reverse it.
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
      {"invalid global expression refuses", false, {Expr("(", false)}, {}, "/x", false},
      {"invalid allowing expression refuses too", false, {Expr("(", true)}, {}, "/x", false},
      {"invalid rule refuses what no rule names", false, {Prefix("/a", false), Expr("(", false)},
       {}, "/b", false},
      {"invalid rule before an allowing one", false, {Expr("[z-a]", false)},
       {Prefix("/", true)}, "/x", false},
      {"invalid user rule refuses", false, {Prefix("/", true)}, {Expr("a{1000}{1000}", false)},
       "/x", false},
      {"invalid user rule refuses the root", false, {}, {Expr("(", false)}, "", false},
      {"missing expression refuses", false, {},
       {Rule{.Regex = true, .Allow = false, .Path = "/x", .Regexp = std::nullopt}}, "/y",
       false},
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
    // No owner is passed, so a broken user rule is reported here under an empty user name.
    EXPECT_EQ(Allowed(c.path, c.hide_dotfiles, c.global, c.user), c.want) << c.name;
  }
}

// The log takes the sink by unique_ptr, so the test can't keep hold of the sink itself. Sharing
// the vector lets it read the lines whatever becomes of the sink.
class CapturedLines : public log::Sink {
 public:
  explicit CapturedLines(std::shared_ptr<std::vector<std::string>> lines)
      : lines_(std::move(lines)) {}
  void Write(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

TEST(ValidateTest, Table) {
  struct Case {
    std::string name;
    Rule rule;
    std::string want;  // a part of the message; empty for a sound rule
  };
  // RE2 allows at most 1000 repetitions, nested counts multiplied: 30 times 30 is 900 and passes,
  // 1000 times 2 is refused by the parser. "\pL{1000}" is within that limit and fails later, on
  // the memory budget. A prefix of "(" is sound because `Path` is never compiled.
  const Case kCases[] = {
      {"prefix", Prefix("/a", false), ""},
      {"empty prefix", Prefix("", false), ""},
      {"prefix that looks like an expression", Prefix("(", false), ""},
      {"expression", Expr(R"(\.secret$)", false), ""},
      {"empty expression", Expr("", false), ""},
      {"long repetition", Expr("a{1000}", false), ""},
      {"nested repetitions within bounds", Expr("(?:(?:.{30}){30})", false), ""},
      {"open group", Expr("(", false), R"(invalid expression "(": missing ): ()"},
      {"allowing rule too", Expr("(", true), "missing )"},
      {"repetition of a repetition", Expr("a{1000}{1000}", false), "bad repetition operator"},
      {"nested repetition too large", Expr("(a{1000}){2}", false), "invalid repetition size"},
      {"range backwards", Expr("[z-a]", false), "invalid character class range"},
      {"look-ahead", Expr("a(?=b)", false), "invalid perl operator"},
      {"back-reference", Expr(R"((a)\1)", false), "invalid escape sequence"},
      {"program beyond the budget", Expr(R"(\pL{1000})", false), "pattern too large"},
      {"no expression", Rule{.Regex = true, .Allow = false, .Path = "/x", .Regexp = std::nullopt},
       "expression rule without an expression"},
  };
  for (const Case& c : kCases) {
    errors::Error err = c.rule.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
      continue;
    }
    EXPECT_TRUE(err.Is(errors::Kind::kInvalidRequestParams)) << c.name;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << c.name << ": " << err.message();
    // Validate and Test must agree on what is broken, or a rule could pass the check and still
    // make Allowed refuse every path. The row without an expression has "/x" as its `Path`, yet
    // must not fall back to a prefix test.
    EXPECT_EQ(c.rule.Test("/x"), Match::kInvalid) << c.name;
    EXPECT_FALSE(c.rule.Matches("/x")) << c.name;
  }
}

TEST(ValidateTest, ListNamesTheFirstInvalidRule) {
  EXPECT_TRUE(Validate({}).ok());
  EXPECT_TRUE(Validate({Prefix("/a", false), Expr("^/b", true)}).ok());
  // Positions count from zero, so the first broken rule is "rule 2"; the loop returns there and
  // the fourth rule is not mentioned.
  errors::Error err =
      Validate({Prefix("/a", false), Expr("^/b", true), Expr("(", false), Expr("[z-a]", false)});
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Is(errors::Kind::kInvalidRequestParams));
  EXPECT_EQ(err.message(), R"(rule 2: invalid expression "(": missing ): ()");
}

// Quoted shortens the expression and RE2's message separately, each to 200 bytes plus "...". With
// the fixed words that makes 429 bytes at most, and "missing )" survives because it opens RE2's
// message.
TEST(ValidateTest, LongExpressionsAreQuotedShort) {
  const std::string raw = "(" + std::string(100000, 'x');
  errors::Error err = Expr(raw, false).Validate();
  ASSERT_FALSE(err.ok());
  EXPECT_LT(err.message().size(), 1000u);
  EXPECT_NE(err.message().find("missing )"), std::string::npos) << err.message();
  // Cut between characters, never inside one.
  std::string text;
  // After the one-byte "(", the two-byte characters start at odd offsets, so offset 200 is the
  // second byte of one. Quoted must step back to 199; without the "(" the cut would fall between
  // characters and prove nothing.
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9";
  errors::Error wide_err = Expr("(" + text, false).Validate();
  ASSERT_FALSE(wide_err.ok());
  for (std::size_t i = 0; i + 1 < wide_err.message().size(); ++i) {
    if (static_cast<unsigned char>(wide_err.message()[i]) == 0xC3) {
      EXPECT_EQ(static_cast<unsigned char>(wide_err.message()[i + 1]), 0xA9) << i;
    }
  }
}

// Decode ignores the compile error on purpose of loading: a broken stored rule becomes a record
// that Validate can name and Allowed refuses on, rather than a failed load.
TEST(ValidateTest, StoredInvalidRuleStillLoadsAndRefuses) {
  // The stored JSON form of a rule written before expressions were checked.
  std::vector<Rule> stored(2);
  ASSERT_TRUE(
      jsoncodec::DecodeText(R"({"regex":false,"allow":true,"path":"/","regexp":null})", &stored[0])
          .ok());
  ASSERT_TRUE(jsoncodec::DecodeText(
                  R"({"regex":true,"allow":false,"path":"","regexp":{"raw":"("}})", &stored[1])
                  .ok());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_FALSE(Validate(stored).ok());
  // The first rule allows everything under "/", yet the broken second one decides, whether the
  // list is given as user rules or as global ones.
  for (const char* path : {"/", "/docs", "/docs/a.txt", ""}) {
    EXPECT_FALSE(Allowed(path, false, {}, stored, "alice")) << path;
    EXPECT_FALSE(Allowed(path, false, stored, {})) << path;
  }
  // Fixed, the same record shows what the rules allow.
  stored[1].Regexp->Raw = R"(\.secret$)";
  // Assigning `Raw` is enough: the next Get sees that the text differs and replaces the failed
  // form.
  EXPECT_TRUE(Validate(stored).ok());
  EXPECT_TRUE(Allowed("/docs/a.txt", false, {}, stored, "alice"));
  EXPECT_FALSE(Allowed("/docs/a.secret", false, {}, stored, "alice"));
}

// Counts lines, not occurrences. A report holds its expression twice, once quoted by Validate and
// once in RE2's message, and must still count as one.
std::size_t CountContaining(const std::vector<std::string>& lines, std::string_view part) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// The record is keyed by the message, which names the list, the position and the expression but
// not the path. So 50 rounds over four paths, 200 refusals for each list, give one line each, well
// inside the 600-second interval.
TEST(AllowedTest, InvalidRuleIsLoggedOnceHoweverOftenItIsMet) {
  auto lines = std::make_shared<std::vector<std::string>>();
  log::SetSink(std::make_unique<CapturedLines>(lines));
  // Expressions no other test uses: the record of what was reported is the process's.
  const std::vector<Rule> global = {Prefix("/", true), Expr("(logged-global", false)};
  const std::vector<Rule> user = {Expr("[logged-user", false)};
  for (int request = 0; request < 50; ++request) {
    for (const char* path : {"/a", "/b", "/c/d", "/"}) {
      EXPECT_FALSE(Allowed(path, false, global, {})) << path;
      EXPECT_FALSE(Allowed(path, false, {}, user, "bob")) << path;
    }
  }
  // Directs the log away from the capturing sink before the lines are counted.
  EXPECT_TRUE(log::SetDestination("stderr").ok());
  EXPECT_EQ(CountContaining(*lines, "(logged-global"), 1u);
  EXPECT_EQ(CountContaining(*lines, "[logged-user"), 1u);
  EXPECT_EQ(lines->size(), 2u);
  // The prefix rule at position 0 is sound, so the report names rule 1. It is the text of Validate
  // behind the words that tell whose rules need fixing.
  EXPECT_EQ(CountContaining(*lines,
                            "every path refused until the global rules are fixed: rule 1: "
                            "invalid expression \"(logged-global\": missing ): "),
            1u)
      << lines->front();
  EXPECT_EQ(CountContaining(*lines,
                            "every path refused until the rules of the user \"bob\" are "
                            "fixed: rule 0: invalid expression \"[logged-user\": "
                            "missing ]: "),
            1u)
      << lines->back();
}

}  // namespace
}  // namespace dirvane::rules

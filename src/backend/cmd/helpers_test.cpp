/*
 * Tests the helpers behind the administration commands: column layout, command splitting, JSON and
 * YAML conversion, list ranges, identifiers, flags, authentication settings and file replacement.
 * Many tests run a table of cases through one function and print the case on failure. The flag
 * tests share a Parse helper that declares the options on a CLI11 app and feeds it arguments,
 * after which a Flags view of that app goes to the function under test. The file tests work in a
 * temporary tree and inspect what is on disk afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <functional>
#include <sstream>

#include "backend/cmd/config.h"
#include "backend/cmd/files.h"
#include "backend/cmd/flags.h"
#include "backend/cmd/rules_cmds.h"
#include "backend/cmd/tabwriter.h"
#include "backend/cmd/users.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::cmd {
namespace {

// In the first case "longer" is the widest cell, so its column is 6 + 2 = 8 wide and "a" gets
// seven blanks. The two cases starting with "x" differ by one tab: without it "yyyy" is trailing
// text and splits the second column into two blocks, with it "yyyy" is a cell and widens "y" and
// "q" to 6.
TEST(TabWriterTest, PadsEachColumnBlockToItsWidestCellPlusTwo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // The cell after the last tab is no column cell and is never padded.
      {"a\tb\nlonger\tc\n", "a       b\nlonger  c\n"},
      // A line without a tab ends the block; the next block is measured anew.
      {"a\tb\n\nlonger\tc\n", "a  b\n\nlonger  c\n"},
      // An empty first cell still takes the padding: indented lines.
      {"\tName:\tx\n\tFiles override:\ty\n", "  Name:            x\n  Files override:  y\n"},
      // A trailing tab makes the last text a cell of its own block.
      {"Sign up:\ttrue\nShell:\tsh -c\t\n", "Sign up:  true\nShell:    sh -c  \n"},
      // Columns to the right are measured within the block of the column to their left.
      {"x\ty\tz\nxx\tyyyy\n\tq\tr\n", "x   y  z\nxx  yyyy\n    q  r\n"},
      {"x\ty\tz\nxx\tyyyy\t\n\tq\tr\n", "x   y     z\nxx  yyyy  \n    q     r\n"},
      // Code points, not bytes.
      {"é\t1\nab\t2\n", "é   1\nab  2\n"},
      // Text after the last newline is written without one.
      {"a\tb", "a  b"},
  };
  for (const Case& c : cases) EXPECT_EQ(TabWriter::Format(c.in), c.want) << c.in;
}

// The tab case shows that a tab inside the text stays part of its word, although tabs at the ends
// are trimmed.
TEST(ConvertCmdStrToCmdArrayTest, SplitsAtEverySingleBlank) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"bash -c", {"bash", "-c"}},
      {"bash  -c", {"bash", "", "-c"}},
      {"  sh -c  ", {"sh", "-c"}},
      {"a\tb c", {"a\tb", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(convertCmdStrToCmdArray(c.in), c.want) << c.in;
}

TEST(FileFormatTest, ExtensionIsComparedExactly) {
  EXPECT_TRUE(fileFormat("a/b.json").ok());
  EXPECT_TRUE(fileFormat("b.yml").ok());
  EXPECT_TRUE(fileFormat("b.yaml").ok());
  EXPECT_EQ(fileFormat("conf.txt").error().message(), "invalid format: .txt");
  EXPECT_EQ(fileFormat("conf").error().message(), "invalid format: ");
  EXPECT_EQ(fileFormat("conf.YAML").error().message(), "invalid format: .YAML");
  // The point belongs to a directory name, before the last "/", so the file has no extension.
  EXPECT_EQ(fileFormat("dir.json/conf").error().message(), "invalid format: ");
}

// Empty containers stay on one line at any depth. The markup characters must come out as
// six-character escapes, hence the doubled backslashes in the expected text.
TEST(IndentedJsonTest, IndentsAndEscapesMarkup) {
  boost::json::value v = boost::json::parse(R"({"a":[1,"<b>&"],"c":{},"d":[]})");
  EXPECT_EQ(indentedJson(v, 4),
            "{\n    \"a\": [\n        1,\n        \"\\u003cb\\u003e\\u0026\"\n    ],\n"
            "    \"c\": {},\n    \"d\": []\n}");
  EXPECT_EQ(indentedJson(boost::json::object(), 2), "{}");
}

// The values are picked to change type if written plain: "8080" and "1.5" would return as numbers
// and "yes" could return as a boolean. "before_Save" keeps its capital because keys below
// "commands" are data, while "tlsKey" and "enableExec" are lower-cased.
TEST(YamlTest, RoundTripsTypesAndLowerCasesRecordKeys) {
  boost::json::value v = boost::json::parse(
      R"({"tlsKey":"","port":"8080","enableExec":true,"yes":"yes","n":null,"id":7,)"
      R"("commands":{"before_Save":["echo a: b"]},"list":["1.5","x"]})");
  boost::json::value back = cleanUpMapValue(YAML::Load(toYaml(v)));
  boost::json::value want = boost::json::parse(
      R"({"tlskey":"","port":"8080","enableexec":true,"yes":"yes","n":null,"id":7,)"
      R"("commands":{"before_Save":["echo a: b"]},"list":["1.5","x"]})");
  EXPECT_EQ(back, want) << toYaml(v);
}

// Covers a number and a boolean as keys, then number keys inside a nested mapping and inside a
// sequence, so the conversion has to recurse through both kinds of container.
TEST(YamlTest, MappingKeysBecomeText) {
  boost::json::value v = cleanUpMapValue(YAML::Load("1: a\ntrue: {2: [ {3: x} ]}\n"));
  EXPECT_EQ(v, boost::json::parse(R"({"1":"a","true":{"2":[{"3":"x"}]}})"));
}

// Both ends are inclusive: 1..2 on {0, 1, 2, 3} leaves {0, 3}. Refused are a negative start, an
// end before the start, and an index of 4, one past the last.
TEST(RemoveRangeTest, RefusesRangesOutsideTheList) {
  struct Case {
    long long i, j;
    // Because empty marks a refusal, removing the whole list with 0..3 cannot be a row of this
    // table.
    std::vector<int> want;  // empty: refused, list unchanged
  };
  const Case cases[] = {
      {1, 1, {0, 2, 3}}, {0, 1, {2, 3}}, {1, 2, {0, 3}}, {-1, 0, {}},
      {2, 1, {}},        {0, 4, {}},     {4, 4, {}},
  };
  for (const Case& c : cases) {
    std::vector<int> list = {0, 1, 2, 3};
    errors::Error err = removeRange(list, c.i, c.j);
    if (c.want.empty()) {
      EXPECT_FALSE(err.ok()) << c.i << ".." << c.j;
      EXPECT_EQ(list, (std::vector<int>{0, 1, 2, 3}));
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(list, c.want);
    }
  }
}

// The whole text must be an unsigned number to count as an id, so "3x" and "-3" are names.
// std::get throws when the variant holds the other alternative, which fails the test.
TEST(UserIdentifierTest, NumbersAreIdsAndAnythingElseANames) {
  EXPECT_EQ(std::get<std::uint64_t>(parseUserIdentifier("3")), 3u);
  EXPECT_EQ(std::get<std::string>(parseUserIdentifier("3x")), "3x");
  EXPECT_EQ(std::get<std::string>(parseUserIdentifier("-3")), "-3");
  EXPECT_EQ(std::get<std::string>(parseUserIdentifier("")), "");
}

// A known prefix is not enough, and letter case matters.
TEST(HookKeyTest, OnlyTheTenKeys) {
  EXPECT_TRUE(isHookKey("before_save"));
  EXPECT_TRUE(isHookKey("after_delete"));
  EXPECT_TRUE(isHookKey("before_purge"));
  EXPECT_FALSE(isHookKey("on_boot"));
  EXPECT_FALSE(isHookKey("before_"));
  EXPECT_FALSE(isHookKey("Before_save"));
}

// Gives `app` the user-default and auth flags and parses `args` with it.
void Parse(CLI::App& app, std::vector<std::string> args) {
  // Runs once per app, since CLI11 refuses a second option of the same name.
  addUserFlags(app);
  for (const char* name : {"--auth.method", "--auth.header", "--auth.command", "--recaptcha.key",
                           "--recaptcha.secret"}) {
    addStringFlag(app, name, std::string_view(name) == "--auth.method" ? "json" : "", "x");
  }
  addStringFlag(app, "--recaptcha.host", kDefaultReCaptchaHost, "x");
  // CLI11's vector overload of parse takes the arguments last first, so they are reversed to keep
  // the order the test wrote.
  std::reverse(args.begin(), args.end());
  app.parse(args);
}

// GoogleTest builds a new fixture for each test, so every test starts with an app that has no
// options yet.
class FlagsTest : public ::testing::Test {
 protected:
  // The qualifier is needed: inside the class a plain Parse would name this member and not the
  // function above.
  void Parse(std::vector<std::string> args) { cmd::Parse(app_, std::move(args)); }
  CLI::App app_;
};

TEST_F(FlagsTest, UserDefaultsAllOrOnlyGiven) {
  Parse({"--perm.admin", "--perm.share=false", "--commands", "a,b", "--commands", "c"});
  settings::UserDefaults given;
  // Both values differ from the flags' own defaults (true and "en"), so a default applied by
  // mistake would show.
  given.Perm.Execute = false;
  given.Locale = "fr";
  ASSERT_TRUE(getUserDefaults(Flags(&app_), &given, false).ok());
  EXPECT_TRUE(given.Perm.Admin);
  EXPECT_FALSE(given.Perm.Share);
  EXPECT_FALSE(given.Perm.Execute);  // not given: kept
  EXPECT_EQ(given.Locale, "fr");
  // The comma splits the first use and the second use appends to it.
  EXPECT_EQ(given.Commands, (std::vector<std::string>{"a", "b", "c"}));

  // The same parsed line applied with `all`: flags that were not given now write their defaults
  // into the record.
  settings::UserDefaults all;
  ASSERT_TRUE(getUserDefaults(Flags(&app_), &all, true).ok());
  EXPECT_TRUE(all.Perm.Execute);  // the flag's default
  EXPECT_EQ(all.Locale, "en");
  EXPECT_EQ(all.Scope, ".");
  EXPECT_EQ(all.ViewMode, "list");
  EXPECT_EQ(all.Sorting.By, "name");
}

// --perm.admin is valid and given, so it would be set if the switches were applied before the view
// mode was checked.
TEST_F(FlagsTest, BadViewModeChangesNothing) {
  Parse({"--viewMode", "grid", "--perm.admin"});
  settings::UserDefaults d;
  errors::Error err = getUserDefaults(Flags(&app_), &d, false);
  EXPECT_EQ(err.message(), "view mode must be \"list\" or \"mosaic\"");
  EXPECT_FALSE(d.Perm.Admin);
}

// Only the key is given, so the secret and host have to come from the stored record, although
// --recaptcha.host has a default of its own.
TEST_F(FlagsTest, AuthenticationFallsBackToStoredValues) {
  Parse({"--recaptcha.key", "newkey"});
  AuthFallback stored{
      "json", boost::json::parse(R"({"recaptcha":{"host":"https://recaptcha.net","key":"k",)"
                                 R"("secret":"s"}})")};
  auto a = getAuthentication(Flags(&app_), &stored);
  ASSERT_TRUE(a.ok()) << a.error().message();
  // The cast relies on the method being "json", which both the stored record and the flag's
  // default say.
  const auto& json = static_cast<const auth::JSONAuth&>(**a);
  ASSERT_TRUE(json.ReCaptcha.has_value());
  EXPECT_EQ(json.ReCaptcha->Key, "newkey");
  EXPECT_EQ(json.ReCaptcha->Secret, "s");
  // The stored host stays unless the flag is given.
  EXPECT_EQ(json.ReCaptcha->Host, "https://recaptcha.net");

  // Without fallback the key alone switches reCAPTCHA off.
  auto bare = getAuthentication(Flags(&app_), nullptr);
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(static_cast<const auth::JSONAuth&>(**bare).ReCaptcha.has_value());
}

TEST_F(FlagsTest, AuthenticationMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--auth.method", "proxy"}, "you must set the flag 'auth.header' for method 'proxy'"},
      {{"--auth.method", "hook"}, "you must set the flag 'auth.command' for method 'hook'"},
      {{"--auth.method", "ldap"}, "invalid auth method"},
  };
  for (const Case& c : cases) {
    // A new app per case, because Parse adds the options again; the fixture's app_ stays unused
    // here.
    CLI::App app;
    cmd::Parse(app, c.args);
    auto a = getAuthentication(Flags(&app), nullptr);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.want);
  }
}

TEST(PrintSettingsTest, MasksTheSecretAndIndentsTheAuther) {
  settings::Settings set;
  set.AuthMethod = "json";
  auth::JSONAuth a;
  a.ReCaptcha = auth::ReCaptcha{.Host = "h", .Key = "k", .Secret = "topsecret"};
  std::ostringstream out;
  printSettings(out, settings::Server{}, set, a);
  // The secret must be absent from the whole output, not just from the block matched next, which
  // also fixes the two-blank indent and the mask.
  EXPECT_EQ(out.str().find("topsecret"), std::string::npos);
  EXPECT_NE(out.str().find("Auther configuration (raw):\n\n{\n  \"recaptcha\": {\n    \"host\": "
                           "\"h\",\n    \"key\": \"k\",\n    \"secret\": \"********\"\n  }\n}\n\n"),
            std::string::npos)
      << out.str();
}

// Each case plants something different at "out", writes there, and then checks that "out" is a new
// regular file and that whatever it pointed to is unchanged.
TEST(WriteFileReplacingTest, WhatWasAtThePathIsReplacedNeverWrittenThrough) {
  struct Case {
    std::string name;
    // Makes what is at "out" before the write, in a tree that also holds "victim".
    std::function<void(const testutil::TempTree&)> plant;
  };
  const Case kCases[] = {
      {"nothing", [](const testutil::TempTree&) {}},
      {"a regular file", [](const testutil::TempTree& t) { t.Write("out", "old"); }},
      {"a link to a file", [](const testutil::TempTree& t) { t.Symlink(t / "victim", "out"); }},
      {"a relative link", [](const testutil::TempTree& t) { t.Symlink("victim", "out"); }},
      {"a dangling link", [](const testutil::TempTree& t) { t.Symlink(t / "nowhere", "out"); }},
      {"a link to a directory", [](const testutil::TempTree& t) { t.Symlink(t / "d", "out"); }},
      {"a hard link to a file",
       [](const testutil::TempTree& t) { ::link((t / "victim").c_str(), (t / "out").c_str()); }},
  };
  for (const Case& c : kCases) {
    testutil::TempTree tree;
    tree.Write("victim", "victim");
    // Set explicitly so that it does not depend on the umask, and different from the 0600 written
    // below, so a mode change that reached the victim through a link would be seen.
    tree.Chmod("victim", 0644);
    tree.Mkdir("d");
    c.plant(tree);
    ASSERT_TRUE(writeFileReplacing(tree / "out", "new", 0600, ModeBits::kExact).ok()) << c.name;
    EXPECT_EQ(tree.Read("out"), "new") << c.name;
    // Lstat looks at the entry itself; following a link would hide that "out" is still one.
    const struct stat st = tree.Lstat("out");
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    // A single link proves that the hard-link case got a new inode and no longer shares the
    // victim's.
    EXPECT_EQ(st.st_nlink, 1u) << c.name;
    EXPECT_EQ(tree.Read("victim"), "victim") << c.name;
    EXPECT_EQ(tree.Lstat("victim").st_mode & 07777, 0644u) << c.name;
    // Writing through the dangling link would have created its target.
    EXPECT_FALSE(tree.Exists("nowhere")) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(tree / "d")) << c.name;
    // Nothing but what the test made is left in the directory.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tree.path())) {
      (void)entry;
      ++entries;
    }
    // The three are "victim", "d" and "out"; a temporary file left behind would be a fourth.
    EXPECT_EQ(entries, 3u) << c.name;
  }
}

// A directory as the target gives EISDIR and stays empty; a missing parent directory gives ENOENT,
// with the requested path in the message.
TEST(WriteFileReplacingTest, RefusalsLeaveEverythingAsItWas) {
  testutil::TempTree tree;
  tree.Mkdir("dir");
  errors::Error err = writeFileReplacing(tree / "dir", "new", 0600, ModeBits::kExact);
  EXPECT_EQ(err.errnum(), EISDIR) << err.message();
  EXPECT_TRUE(std::filesystem::is_empty(tree / "dir"));
  err = writeFileReplacing(tree / "missing/out", "new", 0600, ModeBits::kExact);
  EXPECT_EQ(err.errnum(), ENOENT) << err.message();
  EXPECT_NE(err.message().find(tree / "missing/out"), std::string::npos) << err.message();
}

TEST(WriteFileReplacingTest, ModeExactOrLessTheUmask) {
  testutil::TempTree tree;
  // A umask of 027 clears group write and all bits for others: 0666 becomes 0640. The exact file
  // asks for 0604 because the umask would turn that into 0600, so a mode that was not set
  // explicitly would be noticed.
  const mode_t old = ::umask(027);
  ASSERT_TRUE(writeFileReplacing(tree / "exact", "x", 0604, ModeBits::kExact).ok());
  ASSERT_TRUE(writeFileReplacing(tree / "masked", "x", 0666, ModeBits::kLessUmask).ok());
  ::umask(old);
  EXPECT_EQ(tree.Lstat("exact").st_mode & 07777, 0604u);
  EXPECT_EQ(tree.Lstat("masked").st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace dirvane::cmd

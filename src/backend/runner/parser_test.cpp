/*
 * Checks command line parsing by running tables of literal lines and comparing the exact words or
 * the exact error text. The splitter's shell rules and the Windows rules are tested on their own,
 * on plain strings. ParseCommand is then tested on top of them, where the settings decide whether
 * a line is split and its program looked up, or handed whole to a shell. Each table is walked by
 * one loop, and the cases share nothing that changes, so their order is free.
 */
#include "backend/runner/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dirvane::runner {
namespace {

using Words = std::vector<std::string>;

// Program followed by arguments, or the error message.
struct SplitCase {
  std::string command;
  // The program counts as the first word, so {"echo", ""} means echo with one empty argument, not
  // echo without arguments.
  Words want;
  // Empty means the split must succeed; otherwise the text must match in full and `want` is not
  // looked at.
  std::string want_error;
};

// Quoted and bare pieces that touch form one word: a'b c'd"e f"g becomes "ab cde fg". A "#" starts
// a comment only at the start of a word, so a#b is kept, while "#rest of line" is dropped up to
// the newline and "ls" still follows as an argument.
TEST(SplitCommandAndArgsTest, ShellRules) {
  // Refused characters give two spellings of the message, "Unknown" where a word would start and
  // "Uknown" inside a word already begun, and both are matched exactly. Some literals are cut in
  // two before "b" or "ab" because those letters are hex digits and would be read as part of the
  // \x escape.
  const SplitCase kCases[] = {
      {"ls -la /tmp", {"ls", "-la", "/tmp"}, ""},
      {"  a\t b\r\nc  ", {"a", "b", "c"}, ""},
      {"echo 'a b' \"c d\"", {"echo", "a b", "c d"}, ""},
      {"echo a'b c'd\"e f\"g", {"echo", "ab cde fg"}, ""},
      {"echo ''", {"echo", ""}, ""},
      {"echo '' \"\" x", {"echo", "", "", "x"}, ""},
      {"echo 'it''s'", {"echo", "its"}, ""},
      {R"(echo "a\"b" "c\\d" "e\'f")", {"echo", "a\"b", "c\\d", "e'f"}, ""},
      {R"(echo a\ b \'c \"d \\e \#f)", {"echo", "a b", "'c", "\"d", "\\e", "#f"}, ""},
      {"echo '$HOME \\ \" `x` é'", {"echo", "$HOME \\ \" `x` é"}, ""},
      {"echo \"tab\there é ` | ;\"", {"echo", "tab\there é ` | ;"}, ""},
      {"echo $FILE ${FILE} a&b |x <y >z ;",
       {"echo", "$FILE", "${FILE}", "a&b", "|x", "<y", ">z", ";"},
       ""},
      {".-_,/@$*()+=><:;&^%~|!?[]{} 09AZaz", {".-_,/@$*()+=><:;&^%~|!?[]{}", "09AZaz"}, ""},
      {"echo a#b #rest of line\nls", {"echo", "a#b", "ls"}, ""},
      {"echo x'#'y", {"echo", "x#y"}, ""},
      // Errors of the splitter, by code point.
      {"echo `id`", {}, "error parsing command: Unknown rune: 96"},
      {"echo a`id`", {}, "error parsing command: Uknown rune: 96"},
      // Letters beyond ASCII stand in words unquoted, escaped or not.
      {"echo héllo", {"echo", "héllo"}, ""},
      {"caf\xc3\xa9 ünï 日本 Ωμέγα", {"café", "ünï", "日本", "Ωμέγα"}, ""},
      {"echo \\é", {"echo", "é"}, ""},
      {"echo a'é b'c", {"echo", "aé bc"}, ""},
      // What only looks like a letter or a blank is still refused.
      {"\xff", {}, "error parsing command: Unknown rune: 65533"},
      {"echo a\xff", {}, "error parsing command: Uknown rune: 65533"},
      {"echo a\xc2\xa0"
       "b",
       {},
       "error parsing command: Uknown rune: 160"},
      {"echo a\xe2\x80\x8b"
       "b",
       {},
       "error parsing command: Uknown rune: 8203"},
      {"echo \xe2\x80\xae"
       "ab",
       {},
       "error parsing command: Unknown rune: 8238"},
      {"echo a\xc2\x85", {}, "error parsing command: Uknown rune: 133"},
      {"echo \"", {}, "error parsing command: EOF found when expecting closing quote."},
      {"echo 'abc", {}, "error parsing command: EOF found when expecting closing quote."},
      {"echo \"abc\\", {}, "error parsing command: EOF found when expecting closing quote."},
      {"echo abc\\", {}, "error parsing command: EOF found after escape character"},
      {"echo \"\\`\"", {}, "error parsing command: Uknown rune: 96"},
      // No words at all.
      {"", {}, "no command contained in ''"},
      {" \t\n", {}, "no command contained in ' \t\n'"},
      {"# only a comment", {}, "no command contained in '# only a comment'"},
  };
  for (const SplitCase& c : kCases) {
    errors::Result<CommandAndArgs> got = SplitCommandAndArgs(c.command);
    if (!c.want_error.empty()) {
      // Reading error() below needs a failed result, so a wrong success ends the test here.
      ASSERT_FALSE(got.ok()) << c.command;
      EXPECT_EQ(got.error().message(), c.want_error) << c.command;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.command << ": " << got.error().message();
    // The result keeps program and arguments apart; they are joined again so that one comparison
    // covers count, order and content.
    Words words = {got->program};
    words.insert(words.end(), got->args.begin(), got->args.end());
    EXPECT_EQ(words, c.want) << c.command;
  }
}

// For "  a" the first blank opens a word, the second ends it, and "a" is the next word.
// Backslashes in a path stay, \" gives a plain quote, and a doubled quote inside quotes gives one
// quote character.
TEST(ParseWindowsCommandTest, Rules) {
  struct Case {
    std::string command;
    Words want;
  };
  const Case kCases[] = {
      {"", {}},
      {"a b c", {"a", "b", "c"}},
      {"a b  c", {"a", "b", " c"}},  // the second blank opens the next word
      {"  a", {" ", "a"}},           // a blank only opens a word when the word is empty
      {"\"a b\" c", {"a b", "c"}},
      {R"(C:\dir\file.txt)", {R"(C:\dir\file.txt)"}},
      {R"(a\"b)", {"a\"b"}},
      {R"("")", {"\""}},
      {R"("a""b")", {"a\"b"}},
      {"\"open quote a b", {"open quote a b"}},
      {"x\ty", {"x", "y"}},
      {"é ü", {"é", "ü"}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(parseWindowsCommand(c.command), c.want) << c.command;
  }
}

TEST(ParseCommandTest, ShellOrSplitAndLookUp) {
  settings::Settings with_shell;
  with_shell.Shell = {"/bin/sh", "-c"};
  // Left at its defaults, which the cases below rely on to mean that no shell is configured.
  settings::Settings plain;

  struct Case {
    // Points at one of the two locals above, which outlive the table.
    const settings::Settings* settings;
    std::string raw;
    Words want;
    std::string want_error;
  };
  // These cases depend on the host: "sh" must be on the search path and /bin/sh must exist. A bare
  // name that is missing reports $PATH, while one with a slash reports the failed stat of that
  // very path.
  const Case kCases[] = {
      // The shell gets the line untouched, even one the splitter would refuse.
      {&with_shell,
       "echo \"$FILE\" | tr a b &",
       {"/bin/sh", "-c", "echo \"$FILE\" | tr a b &"},
       ""},
      {&with_shell, "echo \"abc", {"/bin/sh", "-c", "echo \"abc"}, ""},
      {&with_shell, "", {"/bin/sh", "-c", ""}, ""},
      // Without one, the program is looked up but kept as written.
      {&plain, "sh -c 'echo hi'", {"sh", "-c", "echo hi"}, ""},
      {&plain, "/bin/sh -c x", {"/bin/sh", "-c", "x"}, ""},
      {&plain,
       "dirvane-no-such-program x",
       {},
       R"(exec: "dirvane-no-such-program": executable file not found in $PATH)"},
      {&plain,
       "/nonexistent/prog",
       {},
       R"(exec: "/nonexistent/prog": stat /nonexistent/prog: no such file or directory)"},
      {&plain, "echo \"abc", {}, "error parsing command: EOF found when expecting closing quote."},
      {&plain, "", {}, "no command contained in ''"},
  };
  for (const Case& c : kCases) {
    errors::Result<Words> got = ParseCommand(*c.settings, c.raw);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok()) << c.raw;
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.raw << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace dirvane::runner

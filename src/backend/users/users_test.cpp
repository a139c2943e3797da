/*
 * Pins down how a user record behaves away from any store: its JSON form, the checks and defaults
 * of Clean, the file-system view Clean builds, the command permission, and the two helpers that
 * deal with client-supplied field names. Records are built in memory and no persistence back end
 * is involved. The codec tests share one sample record, while the others mostly walk tables of
 * inputs and expected results. A view exists only after Clean has run, so the path tests call it
 * before they look at the root or ask for a full path.
 */
#include "backend/users/users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::users {
namespace {

namespace json = boost::json;

// The permission flags alternate so that two neighbours swapped in the codec would show up in the
// serialized text. Webdav is not named in the initializer and so keeps its default of true, which
// the expected JSON relies on.
User SampleUser() {
  User u;
  u.ID = 7;
  u.Username = "alice";
  u.Password = "$2b$10$hash";
  u.Scope = "/alice";
  u.Locale = "de";
  u.LockPassword = true;
  u.ViewMode = "mosaic";
  u.SingleClick = true;
  u.Perm = {.Admin = false,
            .Execute = true,
            .Create = false,
            .Rename = true,
            .Modify = false,
            .Delete = true,
            .Share = false,
            .Download = true};
  u.Commands = {"ls", "git"};
  u.Sorting = {.By = "size", .Asc = true};
  u.Rules = {rules::Rule{.Regex = false, .Allow = false, .Path = "/private", .Regexp = {}}};
  u.HideDotfiles = true;
  u.DateFormat = true;
  return u;
}

TEST(UserCodecTest, WritesEveryStoredKeyInFieldOrderAndNeverTheView) {
  User u = SampleUser();
  // Clean runs first so that the record really holds a view; the exact text comparison then proves
  // that no key is written for it.
  ASSERT_TRUE(u.Clean("/srv").ok());
  ASSERT_NE(u.Fs, nullptr);
  EXPECT_EQ(jsoncodec::Serialize(ToJson(u)),
            R"({"id":7,"username":"alice","password":"$2b$10$hash","scope":"/alice",)"
            R"("locale":"de","lockPassword":true,"viewMode":"mosaic","singleClick":true,)"
            R"("perm":{"admin":false,"execute":true,"create":false,"rename":true,)"
            R"("modify":false,"delete":true,"share":false,"download":true,"webdav":true},)"
            R"("commands":["ls","git"],"sorting":{"by":"size","asc":true},)"
            R"("rules":[{"regex":false,"allow":false,"path":"/private","regexp":null}],)"
            R"("hideDotfiles":true,"dateFormat":true})");
}

TEST(UserCodecTest, RoundTrip) {
  const User in = SampleUser();
  User out;
  ASSERT_TRUE(Decode(ToJson(in), &out).ok());
  // The records are compared through their serialized text, as User declares no equality operator.
  EXPECT_EQ(jsoncodec::Serialize(ToJson(out)), jsoncodec::Serialize(ToJson(in)));
  EXPECT_EQ(out.Fs, nullptr);
}

TEST(UserCodecTest, ReadsKeysWithoutCaseAndIgnoresUnknownOnes) {
  User u;
  // Keys absent from the text leave the member at its default, as Execute and Password show, and a
  // null list decodes to an empty one instead of failing.
  ASSERT_TRUE(jsoncodec::DecodeText(R"({"ID":3,"UserName":"bob","VIEWMODE":"list",)"
                                    R"("perm":{"ADMIN":true,"Download":true},"fs":"/etc",)"
                                    R"("sorting":{"BY":"modified"},"extra":{"a":[1]},)"
                                    R"("commands":null})",
                                    &u)
                  .ok());
  EXPECT_EQ(u.ID, 3u);
  EXPECT_EQ(u.Username, "bob");
  EXPECT_EQ(u.ViewMode, "list");
  EXPECT_TRUE(u.Perm.Admin);
  EXPECT_TRUE(u.Perm.Download);
  EXPECT_FALSE(u.Perm.Execute);
  EXPECT_EQ(u.Sorting.By, "modified");
  EXPECT_TRUE(u.Commands.empty());
  EXPECT_EQ(u.Fs, nullptr);  // "fs" is not a stored key
  EXPECT_TRUE(u.Password.empty());
}

// No value is coerced: "1" is not taken as a number, 1 is not taken as a bool, and -1 does not fit
// the unsigned ID. The last entry is a bare string where an object is required.
TEST(UserCodecTest, RejectsWrongTypes) {
  const char* kBad[] = {
      R"({"id":"1"})",
      R"({"id":-1})",
      R"({"username":5})",
      R"({"lockPassword":1})",
      R"({"perm":true})",
      R"({"perm":{"admin":"true"}})",
      R"({"commands":"ls"})",
      R"({"commands":[1]})",
      R"({"sorting":{"asc":"no"}})",
      R"({"rules":{}})",
      R"({"rules":[{"path":2}]})",
      R"("alice")",
  };
  for (const char* text : kBad) {
    User u;
    EXPECT_FALSE(jsoncodec::DecodeText(text, &u).ok()) << text;
  }
}

TEST(UserCleanTest, ValidatesInOrderAndFillsDefaults) {
  User ok;
  ok.Username = "a";
  ok.Password = "p";
  ASSERT_TRUE(ok.Clean("").ok());
  EXPECT_EQ(ok.ViewMode, "list");
  EXPECT_EQ(ok.Sorting.By, "name");

  // The copy starts with the defaults already filled in; values set afterwards must survive a
  // second Clean, since only empty ones are replaced.
  User kept = ok;
  kept.ViewMode = "mosaic";
  kept.Sorting.By = "size";
  ASSERT_TRUE(kept.Clean("").ok());
  EXPECT_EQ(kept.ViewMode, "mosaic");
  EXPECT_EQ(kept.Sorting.By, "size");

  // Both name and password are empty here, so getting the username error shows that the name is
  // checked first.
  User nothing;
  EXPECT_TRUE(nothing.Clean("").IsExactly(errors::Kind::kEmptyUsername));
  // The walk stops at the first error: later defaults are not filled.
  EXPECT_TRUE(nothing.ViewMode.empty());

  User no_password;
  no_password.Username = "a";
  EXPECT_TRUE(no_password.Clean("").IsExactly(errors::Kind::kEmptyPassword));
}

TEST(UserCleanTest, OnlyTheNamedFields) {
  User u;  // no username, no password
  ASSERT_TRUE(u.Clean("", {"ViewMode"}).ok());
  EXPECT_EQ(u.ViewMode, "list");
  EXPECT_TRUE(u.Sorting.By.empty());
  // Scope and Perm raise no error, so the walk gets as far as Password. The empty username goes
  // unreported because it was not named.
  EXPECT_TRUE(u.Clean("", {"Scope", "Perm", "Password"}).IsExactly(errors::Kind::kEmptyPassword));
}

// The scope is cleaned as a path from "/" before it is joined, so ".." cannot climb above the
// base: "../../etc" becomes "/etc" and then "/srv/etc", and "/a/../../b" becomes "/b" and then
// "/srv/b".
TEST(UserCleanTest, ViewIsRootedAtBaseJoinedWithCleanedScope) {
  struct Case {
    std::string base, scope, want_root;
  };
  const Case kCases[] = {
      {"/srv", "/alice", "/srv/alice"},
      {"/srv", "alice/", "/srv/alice"},
      {"/srv", "", "/srv"},
      {"/srv", ".", "/srv"},
      {"/srv", "../../etc", "/srv/etc"},
      {"/srv/", "/a/../../b", "/srv/b"},
      {"", "/x", "/x"},
  };
  for (const Case& c : kCases) {
    User u;
    u.Username = "a";
    u.Password = "p";
    u.Scope = c.scope;
    ASSERT_TRUE(u.Clean(c.base).ok());
    ASSERT_NE(u.Fs, nullptr);
    EXPECT_EQ(u.Fs->root(), c.want_root) << c.base << " + " << c.scope;
  }

  // A record that has a view keeps it.
  User u;
  u.Username = "a";
  u.Password = "p";
  u.Scope = "/one";
  ASSERT_TRUE(u.Clean("/srv").ok());
  u.Scope = "/two";
  // This succeeds but leaves the root alone, so changing Scope on a record that already has a view
  // does not move that view.
  ASSERT_TRUE(u.Clean("/other").ok());
  EXPECT_EQ(u.Fs->root(), "/srv/one");
}

TEST(UserTest, FullPathNeverLeavesTheScope) {
  User u;
  u.Username = "a";
  u.Password = "p";
  u.Scope = "/alice";
  ASSERT_TRUE(u.Clean("/srv").ok());
  EXPECT_EQ(u.FullPath("/docs/a.txt"), "/srv/alice/docs/a.txt");
  EXPECT_EQ(u.FullPath("docs"), "/srv/alice/docs");
  EXPECT_EQ(u.FullPath("/"), "/srv/alice");
  // The leading ".." is dropped at the scope's own root, which leaves "/bob/secret" beneath
  // "/srv/alice" and not a sibling's folder.
  EXPECT_EQ(u.FullPath("../bob/secret"), "/srv/alice/bob/secret");
}

// An alternation has to be grouped before it is anchored: "^ls|git$" would accept "lsgit", whereas
// "^(ls|git)$" does not. The command is matched as a whole, so "git status" fails against "^git",
// and an invalid entry is skipped without stopping later ones from matching.
TEST(UserTest, CanExecute) {
  struct Case {
    bool execute;
    std::vector<std::string> commands;
    std::string command;
    bool want;
  };
  const Case kCases[] = {
      {true, {"^ls$"}, "ls", true},
      {true, {"^ls$"}, "lsof", false},
      // An entry matches the whole program word, never a part of it.
      {true, {"ls"}, "false", false},
      {true, {"ls"}, "lsof", false},
      {true, {"ls"}, "ls", true},
      {true, {"git"}, "/usr/lib/git-core/../../../bin/sh", false},
      {true, {"ls|git"}, "git", true},
      {true, {"ls|git"}, "lsgit", false},
      {true, {"(ls"}, "ls", false},
      {true, {"a)|(.*"}, "sh", false},  // invalid on its own, so it cannot widen once anchored
      {true, {"/usr/bin/.*"}, "/usr/bin/ls", true},
      {false, {"ls"}, "ls", false},  // no execute permission
      {true, {}, "ls", false},
      {true, {"("}, "(", false},  // an invalid entry matches nothing
      {true, {"(", "^git"}, "git", true},
      {true, {"(", "^git"}, "git status", false},
      {true, {"^git", "^ls"}, "rm -rf /", false},
  };
  for (const Case& c : kCases) {
    User u;
    u.Perm.Execute = c.execute;
    u.Commands = c.commands;
    // The message checks for an empty list first, because front() on an empty vector is undefined.
    EXPECT_EQ(u.CanExecute(c.command), c.want)
        << "command " << c.command << ", first pattern "
        << (c.commands.empty() ? "<none>" : c.commands.front());
  }
}

// Only a word's first character is considered, so "2fa" stays as it is, and "_" does not start a
// new word. Bytes outside ASCII are not separators either, which is why the "t" after the first
// "é" stays lower case.
TEST(FieldNameOfTest, UpperCasesWordStartsAndLowerCasesNothing) {
  const struct {
    const char* entry;
    const char* want;
  } kCases[] = {
      {"viewMode", "ViewMode"},
      {"password", "Password"},
      {"PERM", "PERM"},
      {"sCOPE", "SCOPE"},
      {"lockPassword", "LockPassword"},
      {"hide dotfiles", "Hide Dotfiles"},
      {"date-format", "Date-Format"},
      {"snake_case", "Snake_case"},
      {"2fa", "2fa"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(FieldNameOf(c.entry), c.want) << c.entry;
}

// FieldNameOf leaves "PERM" as it is, so this check has to ignore case by itself. "Per" and
// "Perms" make sure that whole names are compared, not prefixes.
TEST(NonModifiableTest, MatchesEveryAdminOnlyFieldInAnyCaseAndNothingElse) {
  const struct {
    const char* name;
    bool want;
  } kCases[] = {
      {"Username", true},     {"Scope", true},   {"LockPassword", true}, {"Perm", true},
      {"Commands", true},     {"Rules", true},   {"PERM", true},         {"sCOPE", true},
      {"lockpassword", true}, {"Locale", false}, {"Password", false},    {"Perms", false},
      {"Per", false},         {"", false},       {"ViewMode", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsNonModifiableForNonAdmin(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace dirvane::users

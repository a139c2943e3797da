// The routes' permission checks, one table per check: each row names the right, the path or the
// rule the verdict rests on. The rules are those of a real request record (Data::Check).
#include "backend/web/permissions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/web/data.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

// Builds a permission set from member pointers, so a table row names just the rights it grants.
users::Permissions Rights(std::initializer_list<bool users::Permissions::*> granted) {
  users::Permissions perm;
  // Rights that are not listed keep their defaults; the refusal rows count on those being false.
  for (bool users::Permissions::*right : granted) perm.*right = true;
  return perm;
}

using P = users::Permissions;

// A request of bob, whose own rules hide /secret and whose view is lexical (nothing is opened).
class PermissionsTest : public ::testing::Test {
 protected:
  // Runs anew before each test of the fixture. The settings stay at their defaults, so the one
  // rule set up here is bob's own.
  void SetUp() override {
    data_.settings = std::make_shared<settings::Settings>();
    users::User bob;
    bob.Username = "bob";
    rules::Rule hide;
    // Only the path is set, and the rule then covers what lies below it too: the tables expect
    // "/secret/a.txt" and "/secret/" to be refused.
    hide.Path = "/secret";
    bob.Rules = {hide};
    data_.user = std::move(bob);
  }

  // Passed to the checks as their files::Checker, so the verdicts come from the real rule lookup
  // and not from a fake.
  Data data_;
};

// Both checks read the same right but refuse differently: 202 for the caller's own download, 403
// for a link's. An allowed decision has status 0.
TEST_F(PermissionsTest, Downloads) {
  struct Case {
    std::string name;
    users::Permissions perm;
    int own, shared;  // raw and preview; a link's download
  };
  // The administrator row holds Admin and nothing else, which shows that neither check lets that
  // right stand in for Download.
  const std::vector<Case> cases = {
      {"download right", Rights({&P::Download}), 0, 0},
      {"no download right", Rights({&P::Create, &P::Modify, &P::Share}), 202, 403},
      {"administrator without the download right", Rights({&P::Admin}), 202, 403},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(MayDownload(tc.perm).status(), tc.own) << tc.name;
    EXPECT_EQ(OwnerMayDownload(tc.perm).status(), tc.shared) << tc.name;
  }
}

// One row drives two separate checks, so a row may be refused by the first and still allowed by
// the second.
TEST_F(PermissionsTest, UploadAndReplace) {
  struct Case {
    std::string name;
    users::Permissions perm;
    std::string path;
    int create;
    bool override_asked;
    int replace;  // when the target exists
  };
  // MayReplace takes no path and does not read Create, so the rows without the create right or
  // with a hidden path still expect 0 for the replacement.
  const std::vector<Case> cases = {
      {"create and modify", Rights({&P::Create, &P::Modify}), "/a.txt", 0, true, 0},
      {"no create right", Rights({&P::Modify}), "/a.txt", 403, true, 0},
      {"a path the rules hide", Rights({&P::Create, &P::Modify}), "/secret/a.txt", 403, true, 0},
      {"an existing target without override", Rights({&P::Create, &P::Modify}), "/a.txt", 0, false,
       409},
      {"override without the modify right", Rights({&P::Create}), "/a.txt", 0, true, 403},
      {"neither override nor modify: the conflict first", Rights({&P::Create}), "/a.txt", 0, false,
       409},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // These expectations do not stop the test, so a wrong create verdict still lets the replace
    // verdict be checked.
    EXPECT_EQ(MayCreate(tc.perm, data_, tc.path).status(), tc.create);
    EXPECT_EQ(MayReplace(tc.perm, tc.override_asked).status(), tc.replace);
  }
}

TEST_F(PermissionsTest, Save) {
  struct Case {
    std::string name;
    users::Permissions perm;
    std::string path;
    int status;
  };
  // The last two rows fix the order of the causes: "/docs/" passes right and rules and fails on
  // its trailing slash with 405, while "/secret/" is stopped by the rules first.
  const std::vector<Case> cases = {
      {"modify right", Rights({&P::Modify}), "/a.txt", 0},
      {"no modify right", Rights({&P::Create, &P::Delete}), "/a.txt", 403},
      {"a path the rules hide", Rights({&P::Modify}), "/secret/a.txt", 403},
      {"a directory's path", Rights({&P::Modify}), "/docs/", 405},
      {"a hidden directory's path: hidden first", Rights({&P::Modify}), "/secret/", 403},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(MaySave(tc.perm, data_, tc.path).status(), tc.status) << tc.name;
  }
}

TEST_F(PermissionsTest, EditProperties) {
  struct Case {
    std::string name;
    users::Permissions perm;
    std::string path;
    int status;
  };
  // The folder and root rows mark the difference from the other checks: MaySave refuses a trailing
  // slash and MayDelete refuses the root, but properties may be edited on both kinds of path.
  const std::vector<Case> cases = {
      {"modify right", Rights({&P::Modify}), "/a.txt", 0},
      {"a folder", Rights({&P::Modify}), "/docs", 0},
      {"the root", Rights({&P::Modify}), "/", 0},
      {"no modify right", Rights({&P::Create, &P::Rename, &P::Delete}), "/a.txt", 403},
      {"a path the rules hide", Rights({&P::Modify}), "/secret/a.txt", 403},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(MayEditProperties(tc.perm, data_, tc.path).status(), tc.status) << tc.name;
  }
}

TEST_F(PermissionsTest, Delete) {
  struct Case {
    std::string name;
    users::Permissions perm;
    std::string path;
    int status;
  };
  // The last four rows hold the delete right, so their 403 can only come from the root test. They
  // spell the root as "/", "", "//" and "/docs/..", which all reduce to "/".
  const std::vector<Case> cases = {
      {"delete right", Rights({&P::Delete}), "/a.txt", 0},
      {"no delete right", Rights({&P::Create, &P::Modify}), "/a.txt", 403},
      {"the scope's root", Rights({&P::Delete}), "/", 403},
      {"the root, empty", Rights({&P::Delete}), "", 403},
      {"the root, doubled slash", Rights({&P::Delete}), "//", 403},
      {"the root, by a detour", Rights({&P::Delete}), "/docs/..", 403},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(MayDelete(tc.perm, tc.path).status(), tc.status) << tc.name;
  }
}

TEST_F(PermissionsTest, MoveAndCopy) {
  struct Case {
    std::string name;
    std::string source;
    errors::Result<std::string> destination;
    int status;
  };
  // An error made from a message alone has no status of its own, so it is mapped to 500.
  const errors::Error undecodable = errors::Error::Message("invalid URL escape \"%zz\"");
  // With "/a.txt" as the source, the undecodable destination is checked as "", which bob's rules
  // show, and the decode error then gives 500. With "/secret/a.txt" the rules refuse first. Bob's
  // rules also show the root, so the 403 of the last two rows comes from the root test.
  const std::vector<Case> cases = {
      {"both paths shown", "/a.txt", std::string("/b.txt"), 0},
      {"source hidden", "/secret/a.txt", std::string("/b.txt"), 403},
      {"destination hidden", "/a.txt", std::string("/secret/b.txt"), 403},
      {"destination does not decode", "/a.txt", undecodable, 500},
      {"destination does not decode, source hidden: hidden first", "/secret/a.txt", undecodable,
       403},
      {"source is the root", "/", std::string("/b"), 403},
      {"destination is the root", "/a", std::string("//"), 403},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(MayMoveBetween(data_, tc.source, tc.destination).status(), tc.status) << tc.name;
  }
}

// The override and the action are judged apart, and each row states both results even where a
// refused override would make the action moot.
TEST_F(PermissionsTest, OverrideAndActions) {
  struct Case {
    std::string name;
    users::Permissions perm;
    bool override_asked;
    std::string action;
    int override_status;
    int action_status;  // of the action's error, as the handler answers it
  };
  // The two scales differ: an allowed override is status 0, while an action without an error
  // becomes 200. "Copy" is unsupported because case counts, and "move" is no other name for
  // "rename".
  const std::vector<Case> cases = {
      {"copy with the create right", Rights({&P::Create}), false, "copy", 0, 200},
      {"copy without the create right", Rights({&P::Rename, &P::Modify}), false, "copy", 0, 403},
      {"rename with the rename right", Rights({&P::Rename}), false, "rename", 0, 200},
      {"rename without the rename right", Rights({&P::Create, &P::Modify}), false, "rename", 0,
       403},
      {"override with the modify right", Rights({&P::Create, &P::Modify}), true, "copy", 0, 200},
      {"override without the modify right", Rights({&P::Create}), true, "copy", 403, 200},
      {"an unsupported action", Rights({&P::Create, &P::Rename}), false, "move", 0, 400},
      {"actions are compared exactly", Rights({&P::Create, &P::Rename}), false, "Copy", 0, 400},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(MayOverride(tc.perm, tc.override_asked).status(), tc.override_status);
    // MayPerform returns an error and not a Decision, so it is turned into a status before it is
    // compared.
    EXPECT_EQ(errToStatus(MayPerform(tc.perm, tc.action)), tc.action_status);
  }
}

// Needs no rules or request record: the verdict rests on the caller's ID, the link's UserID and
// the Admin right.
TEST(LinkPermissionsTest, DeleteOwnLinksOrAsAdministrator) {
  users::User bob;
  bob.ID = 2;
  users::User admin;
  admin.ID = 1;
  admin.Perm.Admin = true;
  share::Link bobs;
  bobs.UserID = 2;
  share::Link carols;
  carols.UserID = 3;
  struct Case {
    std::string name;
    users::User caller;
    share::Link link;
    int status;
  };
  // The administrator's ID is 1 and carol's link belongs to 3, so only the Admin right can allow
  // the last row.
  const std::vector<Case> cases = {
      {"own link", bob, bobs, 0},
      {"another user's link", bob, carols, 403},
      {"administrator, another user's link", admin, carols, 0},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(MayChangeLink(tc.caller, tc.link).status(), tc.status) << tc.name;
  }
}

TEST(CommandPermissionsTest, CommandsOnExecuteRightAndList) {
  users::User runner;
  runner.Perm.Execute = true;
  runner.Commands = {"ls", "git"};
  // Copied after the command list is filled, so the two users differ in the execute right alone.
  users::User listed_only = runner;
  listed_only.Perm.Execute = false;
  struct Case {
    std::string name;
    bool commands_on;
    users::User user;
    std::string program;
    bool allowed;
  };
  // Each refused row breaks just one of the three conditions and meets the other two, so a failure
  // points at the condition that was lost.
  const std::vector<Case> cases = {
      {"a listed program", true, runner, "ls", true},
      {"commands off", false, runner, "ls", false},
      {"no execute right", true, listed_only, "ls", false},
      {"a program not listed", true, runner, "sh", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(CommandAllowed(tc.commands_on, tc.user, tc.program), tc.allowed) << tc.name;
  }
}

TEST(UserPermissionsTest, WhatACallerMayChange) {
  users::User admin;
  admin.Perm.Admin = true;
  // The lock is set on the administrator too, to show that the Admin right is tested before the
  // lock and overrides it.
  admin.LockPassword = true;
  users::User bob;
  // Differs from bob only in the lock, so the paired password rows, 0 for bob and 403 here,
  // isolate its effect.
  users::User locked = bob;
  locked.LockPassword = true;
  struct Case {
    std::string name;
    users::User caller;
    bool whole_record;
    std::vector<std::string> fields;
    int status;
  };
  // A whole-record row leaves its fields empty because that case is decided before they are read.
  // The last row puts an allowed field ahead of a reserved one, so it fails if the loop stops at
  // the first field that passes.
  const std::vector<Case> cases = {
      {"administrator, the whole record", admin, true, {}, 0},
      {"administrator, fields kept for administrators", admin, false, {"Perm", "Scope"}, 0},
      {"administrator with a locked password, the password", admin, false, {"Password"}, 0},
      {"user, the whole record", bob, true, {}, 403},
      {"user, a field of their own", bob, false, {"Locale", "ViewMode"}, 0},
      {"user, the password", bob, false, {"Password"}, 0},
      {"user with a locked password, the password", locked, false, {"Password"}, 403},
      {"user with a locked password, another field", locked, false, {"Locale"}, 0},
      {"user, the name", bob, false, {"Username"}, 403},
      {"user, the scope", bob, false, {"Scope"}, 403},
      {"user, the lock of the password", bob, false, {"LockPassword"}, 403},
      {"user, the permissions", bob, false, {"Perm"}, 403},
      {"user, the commands", bob, false, {"Commands"}, 403},
      {"user, the rules", bob, false, {"Rules"}, 403},
      {"user, an own field and the permissions", bob, false, {"Locale", "Perm"}, 403},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(MayChangeUser(tc.caller, tc.whole_record, tc.fields).status(), tc.status) << tc.name;
  }
}

TEST(UserPermissionsTest, WhatACallerMaySee) {
  users::User admin;
  admin.ID = 1;
  admin.Perm.Admin = true;
  users::User carol;
  carol.ID = 3;
  carol.Scope = "/carol";
  // Must not be empty, or the check that the password was removed would pass without proving
  // anything.
  carol.Password = "$2b$10$hash";
  struct Case {
    std::string name;
    users::User caller;
    std::string scope;
  };
  // The second caller is carol herself, which shows that being the owner of the record does not
  // reveal its scope.
  const std::vector<Case> cases = {
      {"administrator", admin, "/carol"},
      {"the user themself", carol, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The user is taken by value, so carol keeps her scope and password and each row starts from
    // the full record.
    users::User seen = AsSeenBy(tc.caller, carol);
    EXPECT_EQ(seen.Scope, tc.scope);
    EXPECT_EQ(seen.Password, "");
    // Shows that the fields not withheld come through unchanged.
    EXPECT_EQ(seen.ID, 3u);
  }
}

}  // namespace
}  // namespace dirvane::web

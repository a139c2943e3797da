// The "hook" method with real scripts as the authentication command and a real store.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "auth_store_fixture.h"
#include "backend/auth/auther.h"

namespace dirvane::auth {
namespace {

using storage::kvstore::testing::ReadFile;
using storage::kvstore::testing::Sql;
using testing::MakeRequest;

// Nothing is escaped, so both arguments must be free of quotes, backslashes and control characters
// for the body to stay valid JSON.
std::string Body(const std::string& username, const std::string& password) {
  return R"({"username":")" + username + R"(","password":")" + password + R"("})";
}

// Each line is cut at its first "=" and trimmed on both sides, so "  user.scope  =  /srv/a=b"
// gives "/srv/a=b". Keys must match in case, a line without "=" is dropped, the last of two equal
// keys wins, and the final line needs no newline.
TEST(HookFieldsTest, GetValuesKeepsOnlyRecognisedLines) {
  HookAuth hook;
  // A leftover value that must be gone afterwards. The output's USER.LOCALE does not match in
  // case, so it cannot put the key back.
  hook.Fields.Values["user.locale"] = "from an earlier run";
  hook.GetValues(
      "hook.action=auth\r\n"
      "  user.scope  =  /srv/a=b \t\r\n"
      "USER.LOCALE=fr\n"
      "user.viewMode\n"
      "user.unknown=1\n"
      "user.sorting.by=name\n"
      "user.sorting.by=size\n"
      "user.commands=\n"
      "# comment = ignored\n"
      "user.perm.share=true");
  // The whole map is compared, so a key kept by mistake fails the test as well. user.commands
  // stays as an empty value, which is different from being absent.
  EXPECT_EQ(hook.Fields.Values, (std::map<std::string, std::string, std::less<>>{
                                    {"hook.action", "auth"},
                                    {"user.scope", "/srv/a=b"},
                                    {"user.sorting.by", "size"},
                                    {"user.commands", ""},
                                    {"user.perm.share", "true"},
                                }));
  for (std::string_view key : validHookFields) EXPECT_TRUE(hook.Fields.IsValid(key)) << key;
  EXPECT_FALSE(hook.Fields.IsValid("User.Scope"));
  // Rules are not among the fields a hook can set.
  EXPECT_FALSE(hook.Fields.IsValid("user.rules"));
}

// A default stands in for a missing key. A boolean that is present counts as true only when it is
// exactly "true", so "True", "1" and empty text give false even with a default of true.
TEST(HookFieldsTest, Getters) {
  hookFields f;
  f.Values = {{"a", "true"},    {"b", "True"}, {"c", "1"}, {"d", ""},
              {"e", "ls  cat"}, {"f", "   "},  {"g", " x"}};
  EXPECT_TRUE(f.GetBoolean("a", false));
  EXPECT_FALSE(f.GetBoolean("b", true));
  EXPECT_FALSE(f.GetBoolean("c", true));
  EXPECT_FALSE(f.GetBoolean("d", true));
  EXPECT_TRUE(f.GetBoolean("absent", true));
  EXPECT_EQ(f.GetString("d", "default"), "");
  EXPECT_EQ(f.GetString("absent", "default"), "default");
  const std::vector<std::string> def = {"base"};
  // Splitting happens at each single space, so two spaces in a row leave an empty element between
  // the words.
  EXPECT_EQ(f.GetArray("e", def), (std::vector<std::string>{"ls", "", "cat"}));
  // Blank text counts as no list at all and gives the default, whereas " x" keeps its leading
  // empty element.
  EXPECT_EQ(f.GetArray("f", def), def);
  EXPECT_EQ(f.GetArray("d", def), def);
  EXPECT_EQ(f.GetArray("g", def), (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(f.GetArray("absent", def), def);
}

// Fields named in the output override the base and the others are copied from it, apart from the
// password lock, the rules and the date format, which do not follow the base.
TEST(HookGetUserTest, BuildsAWholeRecordFromBaseAndOutput) {
  users::User base;
  base.ID = 7;
  base.Username = "bob";
  base.Password = "$2b$10$hash";
  base.Scope = "/bob";
  base.Locale = "de";
  base.ViewMode = "list";
  base.SingleClick = true;
  base.Perm.Create = true;
  base.Perm.Download = true;
  base.Commands = {"ls"};
  base.Sorting = {"size", true};
  // Rules and DateFormat are set here so that their loss in the result can be seen.
  base.Rules.resize(1);
  base.HideDotfiles = true;
  base.DateFormat = true;

  HookAuth hook;
  // Admin and share contradict each other on purpose, to show which one wins.
  hook.GetValues(
      "hook.action=auth\nuser.scope=\nuser.perm.admin=true\nuser.perm.share=false\n"
      "user.commands=  \n");
  users::User u = hook.GetUser(base);
  EXPECT_EQ(u.ID, 7u);
  EXPECT_EQ(u.Username, "bob");
  EXPECT_EQ(u.Password, "$2b$10$hash");
  // Set although the base did not ask for it.
  EXPECT_TRUE(u.LockPassword);
  EXPECT_EQ(u.Scope, "");  // present though empty
  EXPECT_EQ(u.Locale, "de");
  EXPECT_EQ(u.ViewMode, "list");
  EXPECT_TRUE(u.SingleClick);
  EXPECT_EQ(u.Sorting.By, "size");
  EXPECT_TRUE(u.Sorting.Asc);
  EXPECT_TRUE(u.HideDotfiles);
  EXPECT_EQ(u.Commands, std::vector<std::string>{"ls"});  // blank keeps the base's
  const users::Permissions& p = u.Perm;
  // Admin turns on every permission checked here, even Share, which the output set to false.
  EXPECT_TRUE(p.Admin && p.Execute && p.Create && p.Rename && p.Modify && p.Delete && p.Share &&
              p.Download);
  // Not carried over: an update through the hook clears them.
  EXPECT_TRUE(u.Rules.empty());
  EXPECT_FALSE(u.DateFormat);

  // The same hook is reused with new output. Nothing from the first call may remain: admin is gone
  // and the scope is the base's "/bob" again.
  hook.GetValues(
      "user.perm.create=false\nuser.perm.rename=true\nuser.singleClick=TRUE\n"
      "user.sorting.asc=false\nuser.hideDotfiles=false\nuser.locale=fr\nuser.viewMode=mosaic\n"
      "user.sorting.by=modified\nuser.commands=git  svn\n");
  u = hook.GetUser(base);
  EXPECT_FALSE(u.Perm.Admin);
  EXPECT_FALSE(u.Perm.Create);
  EXPECT_TRUE(u.Perm.Rename);
  EXPECT_TRUE(u.Perm.Download);  // from the base
  EXPECT_FALSE(u.Perm.Share);
  // "TRUE" is present but is not exactly "true", so it overrides the base's true with false.
  EXPECT_FALSE(u.SingleClick);
  EXPECT_FALSE(u.Sorting.Asc);
  EXPECT_FALSE(u.HideDotfiles);
  EXPECT_EQ(u.Scope, "/bob");
  EXPECT_EQ(u.Locale, "fr");
  EXPECT_EQ(u.ViewMode, "mosaic");
  EXPECT_EQ(u.Sorting.By, "modified");
  EXPECT_EQ(u.Commands, (std::vector<std::string>{"git", "", "svn"}));
}

// Adds helpers for hook scripts to the store fixture, so that a login runs a real process and its
// effects can be read back from the real store.
class HookAuthTest : public testing::StoreFixture {
 protected:
  // Writes an executable script and gives its path.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = (dir_ / name);
    // The temporary stream closes at the end of this statement. That has to happen before the
    // script runs, since Linux refuses to execute a file that is open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // A hook that answers with `output` (printf format) and exits with `code`.
  HookAuth Answering(const std::string& output, int code = 0) {
    HookAuth hook;
    // The counter gives each hook a script file of its own. The output is placed between single
    // quotes as a printf format, so it must contain neither single quotes nor stray percent signs,
    // and "\\n" in a test reaches printf as \n.
    hook.Command = Script("hook-" + std::to_string(++scripts_) + ".sh",
                          "printf '" + output + "'\nexit " + std::to_string(code) + "\n");
    return hook;
  }

  // Uses the fixture's current settings, so a test must change settings_ before it calls this.
  errors::Result<users::User> Login(HookAuth& hook, const std::string& body) {
    return hook.Auth(MakeRequest(body), *store_.Users, settings_, server_);
  }

  int scripts_ = 0;
};

// The command is split at single spaces and its variables are filled in without a shell. The
// password "p w$1" therefore stays one argument and its "$1" is not expanded again, and quotes are
// ordinary characters.
TEST_F(HookAuthTest, CommandLineEnvironmentAndStreams) {
  const std::string record = (dir_ / "record");
  // The script records its arguments in brackets, then the two credentials from its environment,
  // then its standard input. It says "auth" on standard error and "block" on standard output, so
  // the outcome shows which stream was read.
  const std::string program = Script("record.sh",
                                     "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                                     "  env | grep -E '^(USERNAME|PASSWORD)=' | sort\n"
                                     "  printf 'stdin=[%s]\\n' \"$(cat)\"\n"
                                     "} > " +
                                         record +
                                         "\n"
                                         "echo 'hook.action=auth' >&2\n"
                                         "echo 'hook.action=block'\n");
  ::setenv("DV_HOOK_TEST_VAR", "from-env", 1);
  ::setenv("USERNAME", "the-server-user", 1);
  ::unsetenv("DV_HOOK_TEST_UNSET");
  // The server's own environment already holds another USERNAME, so "alice" in the record shows
  // that the login's name takes precedence.
  HookAuth hook;
  // A "$" with no name after it stays as it is, both alone and at the end of "50$".
  hook.Command = program +
                 " $USERNAME ${PASSWORD} x$DV_HOOK_TEST_VAR-y  ${DV_HOOK_TEST_UNSET}"
                 " $ \"quoted word\" 50$";
  errors::Result<users::User> user = Login(hook, Body("alice", "p w$1"));
  ::unsetenv("USERNAME");
  // USERNAME has been unset before this point, because a failed assertion leaves the test at once
  // and would keep it set for later tests.
  ASSERT_FALSE(user.ok());
  // Standard error is discarded: only standard output decides.
  EXPECT_TRUE(IsErrPermission(user.error())) << user.error().message();
  // Empty brackets after stdin mean that the command met the end of input straight away: the
  // request body is not passed on to it.
  EXPECT_EQ(ReadFile(record),
            "[alice]\n"
            "[p w$1]\n"
            "[xfrom-env-y]\n"
            "[]\n"  // two spaces make an empty word
            "[]\n"  // an unset variable is empty
            "[$]\n"
            "[\"quoted]\n"
            "[word\"]\n"
            "[50$]\n"
            "PASSWORD=p w$1\n"
            "USERNAME=alice\n"
            "stdin=[]\n");
}

// Variables are filled in for the arguments but not for the first word.
TEST_F(HookAuthTest, ProgramNameIsTakenLiterally) {
  const std::string dir = (dir_ / "bin");
  std::filesystem::create_directory(dir);
  const std::string marker = (dir_ / "ran");
  // The file's name really contains "$USERNAME". Were it expanded, the program looked for would be
  // bin/alice, which does not exist.
  const std::string literal = dir + "/$USERNAME";
  std::ofstream(literal) << "#!/bin/sh\ntouch " << marker << "\necho hook.action=block\n";
  ::chmod(literal.c_str(), 0755);
  HookAuth hook;
  hook.Command = literal;
  errors::Result<users::User> user = Login(hook, Body("alice", "pw"));
  ASSERT_FALSE(user.ok());
  EXPECT_TRUE(IsErrPermission(user.error())) << user.error().message();
  // The marker proves that the refusal came from this script's "block" and not from an earlier
  // check.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// A broken hook must not look like a wrong password: kLogin maps refused credentials to 403 and
// other errors to 500.
TEST_F(HookAuthTest, FailuresOfTheCommandAreNoRefusal) {
  struct Case {
    std::string name;
    std::string command;  // "" for a script answering "hook.action=auth" and exiting 3
  };
  const std::vector<Case> cases = {
      {"non-zero exit", ""},
      {"no such program", (dir_ / "missing")},
      {"not on the search path", "dv-no-such-program-anywhere"},
      {"empty command", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The script approves the login but exits with 3, so in the first row the exit code must
    // outweigh valid output. The other rows keep only the hook and replace its command.
    HookAuth hook = Answering("hook.action=auth\\n", 3);
    // Decided by the name, because the rows for the exit code and for the empty command both have
    // an empty command text.
    if (tc.name != "non-zero exit") hook.Command = tc.command;
    errors::Result<users::User> user = Login(hook, Body("carol", "pw"));
    ASSERT_FALSE(user.ok());
    EXPECT_FALSE(IsErrPermission(user.error())) << user.error().message();
    // Had the "auth" answer been accepted, carol would have been created.
    EXPECT_TRUE(errors::IsNotExist(Stored("carol").error()));
  }
}

// nullopt stands for a body that cannot be read. The last body is valid JSON, but its username has
// the wrong type.
TEST_F(HookAuthTest, BodiesThatAreNoCredentialsAreRefusedWithoutRunningTheCommand) {
  const std::string marker = (dir_ / "ran");
  HookAuth hook;
  // The script would approve whoever asks, so a refusal cannot come from its answer.
  hook.Command = Script("mark.sh", "touch " + marker + "\necho hook.action=auth\n");
  for (const std::optional<std::string>& body :
       std::vector<std::optional<std::string>>{std::nullopt, "", "x", "[1]", R"({"username":2})"}) {
    SCOPED_TRACE(body.value_or("<unreadable>"));
    errors::Result<users::User> user =
        hook.Auth(MakeRequest(body), *store_.Users, settings_, server_);
    ASSERT_FALSE(user.ok());
    EXPECT_TRUE(IsErrPermission(user.error()));
  }
  // One check after the loop is enough, since a run for one of the bodies would have left the file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// "pass" leaves the decision to the stored password, "block" refuses even the right one, and an
// unknown or missing action is an error and not a refusal.
TEST_F(HookAuthTest, Actions) {
  AddUser("alice", "right");
  struct Case {
    std::string output;
    std::string body;
    std::string outcome;  // "user", "refused" or the error message
  };
  const std::vector<Case> cases = {
      {"hook.action=pass\\n", Body("alice", "right"), "user"},
      {"hook.action=pass\\r\\n", Body("alice", "wrong"), "refused"},
      {"hook.action=pass\\n", Body("nobody", "right"), "refused"},
      {"hook.action=block\\n", Body("alice", "right"), "refused"},
      {"hook.action=maybe\\n", Body("alice", "right"), "invalid hook action: maybe"},
      {"HOOK.ACTION=auth\\n", Body("alice", "right"), "invalid hook action: "},
      {"", Body("alice", "right"), "invalid hook action: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.output + " " + tc.body);
    // A key in the wrong case is dropped while parsing, so HOOK.ACTION ends in the same message as
    // no output: the action after the colon is empty.
    HookAuth hook = Answering(tc.output);
    errors::Result<users::User> user = Login(hook, tc.body);
    if (tc.outcome == "user") {
      ASSERT_TRUE(user.ok()) << user.error().message();
      EXPECT_EQ(user->Username, "alice");
    } else if (tc.outcome == "refused") {
      ASSERT_FALSE(user.ok());
      EXPECT_TRUE(IsErrPermission(user.error())) << user.error().message();
    } else {
      ASSERT_FALSE(user.ok());
      EXPECT_FALSE(IsErrPermission(user.error()));
      EXPECT_EQ(user.error().message(), tc.outcome);
    }
  }
  // "pass" never creates anyone.
  EXPECT_TRUE(errors::IsNotExist(Stored("nobody").error()));
}

// For a name not in the store, the configured defaults take the place of the base record and the
// hook's output is laid over them.
TEST_F(HookAuthTest, AuthCreatesANewUserFromDefaultsAndOutput) {
  // With directory creation on and no scope from the defaults or the hook, the home is derived
  // from the username.
  settings_.CreateUserDir = true;
  settings_.Defaults.Scope = "";
  settings_.Defaults.Locale = "pt";
  settings_.Defaults.Perm.Download = true;
  settings_.Defaults.Commands = {"ls"};
  settings_.Defaults.DateFormat = true;
  HookAuth hook =
      Answering("hook.action=auth\\nuser.scope=\\nuser.perm.share=true\\nuser.viewMode=list\\n");
  errors::Result<users::User> user = Login(hook, Body("New User", "secret"));
  ASSERT_TRUE(user.ok()) << user.error().message();
  // The returned user already carries the ID that the store gave it.
  EXPECT_NE(user->ID, 0u);

  errors::Result<users::User> stored = Stored("New User");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->ID, user->ID);
  // The space in the name becomes a hyphen, and the directory is created under root_ at the same
  // path.
  EXPECT_EQ(stored->Scope, "/users/New-User");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "users" / "New-User"));
  // The stored value is a hash, so it can only be checked against the password and not compared
  // with it.
  EXPECT_TRUE(users::CheckPwd("secret", stored->Password));
  EXPECT_EQ(stored->Locale, "pt");
  EXPECT_EQ(stored->ViewMode, "list");
  EXPECT_TRUE(stored->Perm.Share);
  EXPECT_TRUE(stored->Perm.Download);
  EXPECT_FALSE(stored->Perm.Admin);
  EXPECT_EQ(stored->Commands, std::vector<std::string>{"ls"});
  EXPECT_TRUE(stored->LockPassword);
  EXPECT_FALSE(stored->DateFormat);  // the one default that is not copied
}

// The blocks share one stored user and build on each other, so their order matters: the last
// expects the locale that the second one wrote.
TEST_F(HookAuthTest, AuthUpdatesAnExistingUserOnlyWhenSomethingChanged) {
  users::User alice = AddUser("alice", "right");
  // A rebuilt record loses its rules and date format, so setting both makes an unwanted rewrite
  // visible.
  alice.Rules.resize(1);
  alice.DateFormat = true;
  ASSERT_TRUE(store_.Users->Update(alice).ok());
  // Reads the raw column past the store, so that a change in a field not checked here is noticed
  // too.
  const auto stored_json = [&] {
    return Sql(db_path_, "SELECT value FROM User WHERE username = 'alice'").at(0).at(0);
  };
  const std::string before = stored_json();

  {
    SCOPED_TRACE("only the action, same password: nothing is written");
    HookAuth hook = Answering("hook.action=auth\\n");
    errors::Result<users::User> user = Login(hook, Body("alice", "right"));
    ASSERT_TRUE(user.ok()) << user.error().message();
    EXPECT_EQ(user->ID, alice.ID);
    EXPECT_EQ(stored_json(), before);
  }
  {
    SCOPED_TRACE("more keys, same password: rebuilt, hash kept");
    HookAuth hook = Answering("hook.action=auth\\nuser.locale=fr\\n");
    ASSERT_TRUE(Login(hook, Body("alice", "right")).ok());
    errors::Result<users::User> stored = Stored("alice");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->Locale, "fr");
    // bcrypt salts each hash afresh, so an identical string means that the password was not hashed
    // again.
    EXPECT_EQ(stored->Password, alice.Password);
    EXPECT_TRUE(stored->Rules.empty());
    EXPECT_FALSE(stored->DateFormat);
    EXPECT_TRUE(stored->LockPassword);
  }
  {
    SCOPED_TRACE("only the action, another password: the hash is replaced");
    HookAuth hook = Answering("hook.action=auth\\n");
    ASSERT_TRUE(Login(hook, Body("alice", "changed")).ok());
    errors::Result<users::User> stored = Stored("alice");
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(users::CheckPwd("changed", stored->Password));
    // The old password must stop working, not merely be joined by the new one.
    EXPECT_FALSE(users::CheckPwd("right", stored->Password));
    EXPECT_EQ(stored->Locale, "fr");  // the stored record is the base
  }
}

// Both failures occur after the hook has approved the login, so they are reported as errors and
// not as refusals, and leave no user behind.
TEST_F(HookAuthTest, AuthFailuresWriteNothing) {
  {
    SCOPED_TRACE("a new user's password bcrypt cannot hash");
    HookAuth hook = Answering("hook.action=auth\\n");
    // 73 bytes is one more than bcrypt reads.
    errors::Result<users::User> user = Login(hook, Body("long", std::string(73, 'p')));
    ASSERT_FALSE(user.ok());
    EXPECT_FALSE(IsErrPermission(user.error()));
    EXPECT_TRUE(errors::IsNotExist(Stored("long").error()));
  }
  {
    SCOPED_TRACE("no home directory for the name");
    settings_.CreateUserDir = true;
    settings_.Defaults.Scope = "";
    HookAuth hook = Answering("hook.action=auth\\n");
    // ".." would name the parent directory, so no home can be derived from it and the brackets in
    // the message stay empty.
    errors::Result<users::User> user = Login(hook, Body("..", "pw"));
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().message(), "user: failed to mkdir user home dir: []");
    EXPECT_TRUE(errors::IsNotExist(Stored("..").error()));
  }
}

}  // namespace
}  // namespace dirvane::auth

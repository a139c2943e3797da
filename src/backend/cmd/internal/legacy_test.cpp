/*
 * Checks the import from its parts up to the whole: decoding configurations, rebasing scopes,
 * converting users, reading the old database and finally running Import. The decoding and
 * conversion tests work on text and records in memory, while those that need a disk build their
 * files in a TempTree of their own. Exec makes the old databases with plain SQL. Bytes and Names
 * take a picture of a file or directory, and comparing such pictures shows that reading changes
 * nothing and that a failed import leaves nothing behind.
 */
#include "backend/cmd/internal/legacy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "backend/testutil/temp_tree.h"

namespace dirvane::cmd::legacy {
namespace {

// One format's spelling of the record that EveryFormatReadsTheSameRecord expects; the extension is
// also what ParseConf chooses its parser by.
struct FormatCase {
  std::string extension;
  std::string text;
};

// Named by its format in test output, not by the bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.extension; }

class ParseConfTest : public ::testing::TestWithParam<FormatCase> {};

// Runs once for each FormatCase against a single set of expectations, so a change to the record
// must be made in all four texts.
TEST_P(ParseConfTest, EveryFormatReadsTheSameRecord) {
  errors::Result<oldConf> conf = ParseConf(GetParam().text, GetParam().extension);
  ASSERT_TRUE(conf.ok()) << conf.error().message();
  // JSON and TOML deliver the number 8080 and the YAML texts deliver a scalar kept as text; all
  // must end as the same string.
  EXPECT_EQ(conf->port, "8080");
  EXPECT_EQ(conf->baseURL, "/base");
  // The key is absent in three of the texts and null in the ".yaml" one; both must leave the field
  // empty.
  EXPECT_EQ(conf->log, "");
  EXPECT_EQ(conf->address, "0.0.0.0");
  EXPECT_EQ(conf->defaults.commands, (std::vector<std::string>{"git", "ls"}));
  EXPECT_EQ(conf->defaults.scope, "/srv");
  EXPECT_EQ(conf->defaults.viewMode, "list");
  EXPECT_EQ(conf->defaults.locale, "it");
  EXPECT_TRUE(conf->defaults.allowCommands);
  // The ".yaml" text writes this value in quotes, so there the check goes through the branch of
  // Flag that accepts the word as text.
  EXPECT_FALSE(conf->defaults.allowEdit);
  EXPECT_TRUE(conf->defaults.allowNew);
  EXPECT_EQ(conf->recaptcha.key, "k");
  EXPECT_EQ(conf->recaptcha.secret, "s");
  EXPECT_EQ(conf->recaptcha.host, "");
  EXPECT_EQ(conf->auth.method, "proxy");
  EXPECT_EQ(conf->auth.header, "X-User");
  EXPECT_EQ(conf->auth.command, "");
}

// Keys in any letter case, a port written as a number, unknown keys of any shape.
INSTANTIATE_TEST_SUITE_P(
    Formats, ParseConfTest,
    ::testing::Values(FormatCase{".json",
                                 R"({"port": 8080, "BaseURL": "/base", "address": "0.0.0.0",
          "other": {"x": [1]},
          "defaults": {"commands": ["git", "ls"], "scope": "/srv", "viewmode": "list",
                       "locale": "it", "allowCommands": true, "allowEdit": false,
                       "allowNew": true},
          "recaptcha": {"key": "k", "secret": "s"},
          "auth": {"method": "proxy", "header": "X-User"}})"},
                      FormatCase{".toml", R"(port = 8080
BaseURL = "/base"
address = "0.0.0.0"
other = [1, 2]
[defaults]
commands = ["git", "ls"]
scope = "/srv"
viewmode = "list"
locale = "it"
allowCommands = true
allowEdit = false
allowNew = true
[recaptcha]
key = "k"
secret = "s"
[auth]
method = "proxy"
header = "X-User"
)"},
                      FormatCase{".yaml", R"(port: 8080
BaseURL: /base
address: 0.0.0.0
log: ~
other: {x: [1]}
defaults:
  commands: [git, ls]
  scope: /srv
  viewmode: list
  locale: it
  allowCommands: true
  allowEdit: "false"
  allowNew: True
recaptcha: {key: k, secret: s}
auth:
  method: proxy
  header: X-User
)"},
                      FormatCase{".yml",
                                 "port: '8080'\nbaseURL: /base\naddress: 0.0.0.0\n"
                                 "defaults: {commands: [git, ls], scope: /srv, viewMode: list,"
                                 " locale: it, allowCommands: true, allowEdit: false,"
                                 " allowNew: true}\n"
                                 "recaptcha: {key: k, secret: s}\n"
                                 "auth: {method: proxy, header: X-User}\n"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) {
      // GoogleTest allows only letters, digits and underscores in a parameter's name, so the
      // leading dot is cut off: ".json" gives "json".
      return info.param.extension.substr(1);
    });

// Each row must fail with an error that contains its message. The rows for "defaults" spell out
// the nested context, which shows that an error names both the mapping and the member inside it.
TEST(ParseConfFailures, WrongShapesAndExtensions) {
  struct Case {
    std::string extension, text, message;
  } cases[] = {
      {".ini", "port=1", "unsupported config extension .ini"},
      {"", "{}", "unsupported config extension "},
      {".json", R"({"port": true})", "old config: \"port\": expected a text"},
      {".json", R"({"defaults": {"commands": "git"}})",
       "old config: \"defaults\": defaults: \"commands\": expected a list"},
      {".json", R"({"defaults": {"allowEdit": "yes"}})",
       "old config: \"defaults\": defaults: \"allowEdit\": expected true or false"},
      {".json", "[1]", "old config: not a mapping"},
      {".yaml", "port: [unclosed\n", ""},
      {".toml", "port = \n", "line 1"},
  };
  for (const Case& c : cases) {
    errors::Result<oldConf> conf = ParseConf(c.text, c.extension);
    ASSERT_FALSE(conf.ok()) << c.extension << " " << c.text;
    // The message is searched for, not compared whole, so the TOML row pins just the line number
    // and not the library's wording. An empty message is found in any text, so the unclosed YAML
    // list need only fail.
    EXPECT_NE(conf.error().message().find(c.message), std::string::npos) << conf.error().message();
  }
}

TEST(ReadConfTest, BuiltInAndFiles) {
  // An empty path selects the built-in configuration without opening a file; the directory passed
  // in need not exist, as it is only copied into the scope.
  errors::Result<oldConf> built_in = readConf("", "/work/dir");
  ASSERT_TRUE(built_in.ok());
  EXPECT_EQ(built_in->defaults.scope, "/work/dir");
  EXPECT_EQ(built_in->port, "0");
  EXPECT_EQ(built_in->log, "stdout");
  EXPECT_EQ(built_in->auth.method, "default");
  EXPECT_EQ(built_in->defaults.commands, (std::vector<std::string>{"git", "svn", "hg"}));

  testutil::TempTree tree;
  // A missing file is an open error whatever its extension; an existing one is read by it.
  errors::Result<oldConf> missing = readConf(tree / "gone.ini", "/");
  ASSERT_FALSE(missing.ok());
  // The errno must survive in the error, which proves that the file was opened before its
  // extension was judged.
  EXPECT_EQ(missing.error().errnum(), ENOENT);
  tree.Write("conf.ini", "port=1\n");
  errors::Result<oldConf> ini = readConf(tree / "conf.ini", "/");
  ASSERT_FALSE(ini.ok());
  // Compared whole, so this also fixes that the path is not put in front of this error.
  EXPECT_EQ(ini.error().message(), "unsupported config extension .ini");
  // The extension is that of the file's own name, not of a directory above it.
  tree.Write("dir.json/conf", "{}");
  errors::Result<oldConf> none = readConf(tree / "dir.json/conf", "/");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "unsupported config extension ");
  tree.Write("c.yml", "port: \"9\"\n");
  errors::Result<oldConf> yml = readConf(tree / "c.yml", "/");
  ASSERT_TRUE(yml.ok()) << yml.error().message();
  EXPECT_EQ(yml->port, "9");
  // A file given: no built-in values.
  EXPECT_EQ(yml->log, "");
  // The directory "/" was passed in as well, yet it must not slip into a configuration that came
  // from a file.
  EXPECT_EQ(yml->defaults.scope, "");
}

// Each row gives the scopes as the old installation stored them, the default scope, the root
// expected for the working directory "/w", and the rewritten scopes. Joining the root and a new
// scope must lead back to the old directory.
TEST(RebaseScopesTest, EveryUserKeepsTheSameDirectory) {
  struct Case {
    std::vector<std::string> scopes;
    std::string default_scope;
    std::string root;
    std::vector<std::string> want;
    std::string want_default;
  } cases[] = {
      {{"/srv/a", "/srv/b/"}, "/srv", "/srv", {"/a", "/b"}, "/"},
      {{"rel/x", "./y", ""}, "", "/w", {"/rel/x", "/y", "/"}, "/"},
      {{"/a/x", "/b"}, "/a", "/", {"/a/x", "/b"}, "/a"},
      // Directories are compared by their names, not by the letters of their paths.
      {{"/srv/ab", "/srv/a"}, "/srv/a/new", "/srv", {"/ab", "/a"}, "/a/new"},
      {{"/srv/a/../b", "/srv/b/c"}, "/srv/b", "/srv/b", {"/", "/c"}, "/"},
      {{"../up"}, "/", "/", {"/up"}, "/"},
      {{}, "/data/new", "/data/new", {}, "/"},
  };
  // In the second row "rel/x", "./y" and "" stand for /w/rel/x, /w/y and /w. The deepest directory
  // holding them is /w, so they become "/rel/x", "/y" and "/". In the fourth, "/srv/ab" and
  // "/srv/a" share the letters "/srv/a" but only the directory /srv, which is therefore the root.
  for (const Case& c : cases) {
    std::vector<users::User> list;
    for (const std::string& s : c.scopes) {
      users::User u;
      u.Scope = s;
      list.push_back(std::move(u));
    }
    // rebaseScopes rewrites its arguments in place, so it gets a copy; the row itself is const.
    std::string default_scope = c.default_scope;
    EXPECT_EQ(rebaseScopes(list, default_scope, "/w"), c.root) << c.root;
    std::vector<std::string> got;
    for (const users::User& u : list) got.push_back(u.Scope);
    EXPECT_EQ(got, c.want) << c.root;
    EXPECT_EQ(default_scope, c.want_default) << c.root;
  }
}

// Follows one record from its JSON text to a new user, then varies copies of it to reach the
// refusals. The text carries the unknown members "ID" and "extra" to show that they do no harm.
TEST(ConvertUsersTest, FieldsPermissionsAndRules) {
  errors::Result<oldUser> old = DecodeOldUser(R"({
    "username": "bob", "password": "$2a$10$hash", "filesystem": "/srv/bob", "locale": "de",
    "lockPassword": true, "viewMode": "", "commands": ["ls"], "admin": false,
    "allowCommands": true, "allowNew": true, "allowEdit": false, "allowPublish": true,
    "ID": 7, "extra": {"x": 1},
    "rules": [{"regex": false, "allow": false, "path": "a/../private"},
              {"regex": true, "allow": true, "path": "", "regexp": {"raw": "\\.txt$"}}]})");
  ASSERT_TRUE(old.ok()) << old.error().message();
  errors::Result<std::vector<users::User>> list = convertUsersToNew({*old});
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const users::User& u = list->front();
  // The old ID of 7 is not a member DecodeOldUser knows, so it must not show up in the new record.
  EXPECT_EQ(u.ID, 0u);
  EXPECT_EQ(u.Username, "bob");
  EXPECT_EQ(u.Password, "$2a$10$hash");
  EXPECT_EQ(u.Scope, "/srv/bob");
  EXPECT_EQ(u.Locale, "de");
  EXPECT_TRUE(u.LockPassword);
  // The old view mode was empty; the conversion has to fill in a usable one.
  EXPECT_EQ(u.ViewMode, "list");
  EXPECT_EQ(u.Sorting.By, "name");
  EXPECT_EQ(u.Commands, std::vector<std::string>{"ls"});
  EXPECT_FALSE(u.Perm.Admin);
  EXPECT_TRUE(u.Perm.Execute);
  EXPECT_TRUE(u.Perm.Create);
  // The old record has fewer permissions than the new one. Here allowEdit is false, and Rename,
  // Modify and Delete are all expected to be off, while allowNew gives Create, allowCommands gives
  // Execute and allowPublish gives Share. Download has no old counterpart and must be on.
  EXPECT_FALSE(u.Perm.Rename);
  EXPECT_FALSE(u.Perm.Modify);
  EXPECT_FALSE(u.Perm.Delete);
  EXPECT_TRUE(u.Perm.Share);
  EXPECT_TRUE(u.Perm.Download);
  ASSERT_EQ(u.Rules.size(), 2u);
  // A plain rule's path is made absolute and resolved, so "a/../private" becomes "/private". The
  // path of the regex rule below stays empty, since that rule matches by its expression.
  EXPECT_EQ(u.Rules[0].Path, "/private");
  EXPECT_TRUE(u.Rules[0].Matches("/private/x"));
  EXPECT_TRUE(u.Rules[1].Regex);
  EXPECT_EQ(u.Rules[1].Path, "");
  ASSERT_TRUE(u.Rules[1].Regexp.has_value());
  EXPECT_EQ(u.Rules[1].Regexp->Raw, "\\.txt$");

  // A rule the new store would refuse stops the conversion before anything is written.
  oldUser broken = *old;
  // A name of its own lets the check below see which user the error blames; the rule number in it
  // counts from zero, so the second rule is "rule 1".
  broken.username = "eve";
  broken.rules[1].Regexp = rules::Regexp("(");
  errors::Result<std::vector<users::User>> unusable = convertUsersToNew({*old, broken});
  ASSERT_FALSE(unusable.ok());
  EXPECT_TRUE(unusable.error().Is(errors::Kind::kInvalidRequestParams));
  EXPECT_EQ(unusable.error().message(),
            R"(user "eve": rules: rule 1: invalid expression "(": missing ): ()");

  oldUser nameless = *old;
  nameless.username = "";
  // The valid user in front does not save the call: one bad record fails the whole conversion and
  // no partial list comes back.
  errors::Result<std::vector<users::User>> refused = convertUsersToNew({*old, nameless});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "username is empty");
  oldUser no_password = *old;
  no_password.password = "";
  refused = convertUsersToNew({no_password});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "password is empty");

  // A flag must be a boolean or the words true and false; "yes" is refused instead of being read
  // as false, which would silently take the right away.
  EXPECT_FALSE(DecodeOldUser(R"({"admin": "yes"})").ok());
  EXPECT_FALSE(DecodeOldUser("{").ok());
}

// An old database made with SQLite itself.
void Exec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  // SQLite allocated the message, so it must be released by SQLite's own function; a null pointer,
  // as after success, is allowed.
  sqlite3_free(message);
  sqlite3_close(db);
}

// Reads in binary mode, so that a comparison covers the file byte for byte.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lists files and subdirectories alike, so a leftover journal, lock or temporary file would show
// up. The names are sorted because directory_iterator promises no order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The rows are inserted out of key order, and two of them hold no JSON object, so the test covers
// both the ordering and the skipping of such values.
TEST(OldDatabaseTest, ReadsWithoutChangingAnything) {
  testutil::TempTree tree;
  const std::string path = tree / "old.db";
  Exec(path, R"sql(
    CREATE TABLE config(key TEXT PRIMARY KEY, value TEXT);
    INSERT INTO config VALUES('commands', '{}'), ('key', '"AAAA"');
    CREATE TABLE User(id INTEGER PRIMARY KEY, value BLOB);
    INSERT INTO User VALUES(20, '{"username": "second", "password": "p"}');
    INSERT INTO User VALUES(3, '{"username": "first", "password": "p"}');
    INSERT INTO User VALUES(4, '');
    INSERT INTO User VALUES(5, 'bucket');
  )sql");
  const std::string before = Bytes(path);
  {
    // The database lives in a block of its own, so it is already closed when the bytes and names
    // are compared; a change made on closing would be caught too.
    errors::Result<std::unique_ptr<OldDatabase>> db = OldDatabase::Open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto found = (*db)->Users();
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_TRUE(found->has_value());
    // Four rows went in, but those with the values '' and 'bucket' are no user records and are
    // passed over. The others come by key, 3 before 20.
    ASSERT_EQ((*found)->size(), 2u);
    EXPECT_EQ((**found)[0].username, "first");
    EXPECT_EQ((**found)[1].username, "second");
    errors::Result<std::string> key = (*db)->Config("key");
    ASSERT_TRUE(key.ok());
    // Config hands back the stored JSON text undecoded, so the quotes are still part of it.
    EXPECT_EQ(*key, "\"AAAA\"");
    errors::Result<std::string> missing = (*db)->Config("settings");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "old database " + path + ": config/settings: the resource does not exist");
  }
  EXPECT_EQ(Bytes(path), before);
  EXPECT_EQ(Names(tree.path()), std::vector<std::string>{"old.db"});
}

TEST(OldDatabaseTest, MissingTablesAndFiles) {
  testutil::TempTree tree;
  Exec(tree / "bare.db", "CREATE TABLE other(x);");
  errors::Result<std::unique_ptr<OldDatabase>> db = OldDatabase::Open(tree / "bare.db");
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto found = (*db)->Users();
  ASSERT_TRUE(found.ok());
  // A missing table is not an error and not an empty list either: the outer Result is ok while the
  // optional inside it has no value.
  EXPECT_FALSE(found->has_value());
  errors::Result<std::string> key = (*db)->Config("key");
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().message().find("config/key: the resource does not exist"),
            std::string::npos)
      << key.error().message();
  // The arrow reaches the unique_ptr inside the Result, so this destroys the database and closes
  // its file before the directory is listed at the end.
  db->reset();

  // A mistyped path: an error, and nothing made.
  errors::Result<std::unique_ptr<OldDatabase>> typo = OldDatabase::Open(tree / "typo/old.db");
  // Even the parent directory is missing here. The listing at the end of the test shows that
  // neither it nor a file was created by the attempt.
  ASSERT_FALSE(typo.ok());
  EXPECT_NE(typo.error().message().find("no such file or directory"), std::string::npos)
      << typo.error().message();
  tree.Write("garbage.db", std::string(4096, 'x'));
  errors::Result<std::unique_ptr<OldDatabase>> garbage = OldDatabase::Open(tree / "garbage.db");
  ASSERT_FALSE(garbage.ok());
  // The file exists and can be read, so the refusal must come from its content, and already from
  // Open rather than from the first query.
  EXPECT_NE(garbage.error().message().find("not a database"), std::string::npos)
      << garbage.error().message();
  EXPECT_FALSE(OldDatabase::Open(tree.path()).ok());
  EXPECT_EQ(Names(tree.path()), (std::vector<std::string>{"bare.db", "garbage.db"}));
}

// Runs Import three times on one target: first with an incomplete old database, then with a
// complete one, then again over the result.
TEST(ImportTest, FailureLeavesNoDatabaseAndSuccessPutsOneInPlace) {
  testutil::TempTree tree;
  const std::string old_path = tree / "old.db";
  Exec(old_path, R"sql(
    CREATE TABLE config(key TEXT PRIMARY KEY, value TEXT);
    INSERT INTO config VALUES('commands', '{}');
    CREATE TABLE User(id INTEGER PRIMARY KEY, value BLOB);
    INSERT INTO User VALUES(1, '{"username": "a", "password": "p", "filesystem": "/srv/a"}');
  )sql");
  std::ostringstream out;
  // No "config"/"key": the import fails after the users were read, and nothing is left.
  errors::Error err = Import(old_path, "", tree / "new/dir/new.db", out);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("config/key"), std::string::npos) << err.message();
  // The target's parent directories did not exist before the call, and after the failure they must
  // not exist either.
  EXPECT_EQ(Names(tree.path()), std::vector<std::string>{"old.db"});
  EXPECT_EQ(out.str(), "");

  // Adds just the entry that was missing, so the next call differs from the failed one in nothing
  // else.
  Exec(old_path, "INSERT INTO config VALUES('key', '\"AAAA\"');");
  err = Import(old_path, "", tree / "new/dir/new.db", out);
  ASSERT_TRUE(err.ok()) << err.message();
  // The stream has been in use since the failed run, so the exact match also shows that the
  // failure printed nothing.
  EXPECT_EQ(out.str(),
            "1 users successfully imported into the new DB.\nConfiguration successfully "
            "imported.\n");
  // The new database is built in a temporary file beside the target, and this shows that the file
  // is gone after success.
  EXPECT_EQ(Names(tree / "new/dir"), std::vector<std::string>{"new.db"});
  struct stat st {};
  ASSERT_EQ(::stat((tree / "new/dir/new.db").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions. The file must be
  // readable and writable by its owner alone, and the directory made for it, checked below, must
  // be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tree / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second time the target holds a database and is refused, unchanged.
  const std::string made = Bytes(tree / "new/dir/new.db");
  err = Import(old_path, "", tree / "new/dir/new.db", out);
  ASSERT_FALSE(err.ok());
  // The slash binds tighter than the plus, so the expected text is the full target path followed
  // by " already exists".
  EXPECT_EQ(err.message(), tree / "new/dir/new.db" + " already exists");
  // The refusal must leave the finished database as it was, byte for byte, and the listing below
  // shows that no temporary file was left beside it.
  EXPECT_EQ(Bytes(tree / "new/dir/new.db"), made);
  EXPECT_EQ(Names(tree / "new/dir"), std::vector<std::string>{"new.db"});
}

}  // namespace
}  // namespace dirvane::cmd::legacy

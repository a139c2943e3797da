/*
 * Checks the JSON form of the settings and server records, the copying of user defaults, the
 * trimming of the base URL and the making of home folders. The codec tests compare whole literal
 * texts or decoded fields, so a changed key, order or default shows up directly. The home folder
 * tests use a temporary directory as the server root and mostly look at the disk as well as at the
 * returned scope. Where the rows of a table share one root, their order matters, since a row meets
 * the folders made by those before it.
 */
#include "backend/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::settings {
namespace {

namespace json = boost::json;

using TempDir = testutil::TempTree;

// Collects log lines for the test's lifetime.
class CapturedLog {
 public:
  CapturedLog() {
    auto sink = std::make_unique<Sink>(&lines_);
    // The log takes ownership of the sink, which holds only a plain pointer to lines_, so the
    // lines can still be read here after the hand-over.
    log::SetSink(std::move(sink));
  }
  // The body of a destructor runs before the members are destroyed, so the sink is replaced while
  // lines_, which it writes to, still exists.
  ~CapturedLog() { log::SetSink(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  struct Sink : log::Sink {
    explicit Sink(std::vector<std::string>* lines) : lines(lines) {}
    void Write(std::string_view line) override { lines->emplace_back(line); }
    std::vector<std::string>* lines;
  };
  std::vector<std::string> lines_;
};

// Gives 0 for a path that cannot be read, so a missing folder fails the comparison with an
// expected mode. The mask drops the file type bits and leaves the permission bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(SettingsCodecTest, WritesKeysInFieldOrder) {
  Settings s;
  // The length is given because the literal begins with a zero byte, at which a plain C string
  // would end. The bytes were picked so that the Base64 form, "AAH+/w==", holds "+", "/" and
  // padding.
  s.Key = std::string("\x00\x01\xfe\xff", 4);
  s.Signup = true;
  s.UserHomeBasePath = "/home";
  s.Defaults.Locale = "en";
  s.Defaults.Commands = {"ls"};
  s.AuthMethod = "json";
  s.Branding.Name = "Box";
  // The map sorts its keys, so "after_copy" is expected ahead of "before_save" although it is
  // inserted second.
  s.Commands = {{"before_save", {"echo a"}}, {"after_copy", {}}};
  s.Shell = {"sh", "-c"};
  // Members the test leaves alone appear with their initial values: 10737418240 is 10 << 30 for
  // the extract limit and 52428800 is 50 << 20 for the upload chunk. "webdav" is the one
  // permission that starts as true.
  EXPECT_EQ(jsoncodec::Serialize(ToJson(s)),
            R"({"key":"AAH+/w==","signup":true,"createUserDir":false,"userHomeBasePath":"/home",)"
            R"("defaults":{"scope":"","locale":"en","viewMode":"","singleClick":false,)"
            R"("sorting":{"by":"","asc":false},"perm":{"admin":false,"execute":false,)"
            R"("create":false,"rename":false,"modify":false,"delete":false,"share":false,)"
            R"("download":false,"webdav":true},"commands":["ls"],"hideDotfiles":false,)"
            R"("dateFormat":false},)"
            R"("authMethod":"json","branding":{"name":"Box","disableExternal":false,)"
            R"("disableUsedPercentage":false,"files":"","theme":"","color":""},)"
            R"("commands":{"after_copy":[],"before_save":["echo a"]},"shell":["sh","-c"],)"
            R"("rules":[],"trustedProxies":[],"allowedHosts":[],"maxSharesPerUser":1000,)"
            R"("minimumPasswordLength":0,"allowLinksInRoot":false,)"
            R"("exec":{"network":false,"sandboxHooks":false,)"
            R"("maxPerUser":4,"timeLimit":0,"allowRegexpRules":false},)"
            R"("trash":{"enabled":false,"retentionDays":30,"maxBytesPerUser":0},)"
            R"("versions":{"keep":10,"retentionDays":30},)"
            R"("extract":{"maxBytes":10737418240,"maxEntries":100000,"maxRatio":1000},)"
            R"("webdav":{"enabled":true,"allowInfinityDepth":false,"allowBasicOverHttp":false,)"
            R"("hideMacMetadata":false},)"
            R"("tus":{"enabled":true,"expiryHours":24,"maxSize":0,"maxUnfinishedPerUser":20,)"
            R"("maxUnfinishedBytesPerUser":0,"chunkSize":52428800}})");

  Settings keyless;
  // An empty key must come out as null, not as an empty Base64 string.
  EXPECT_TRUE(ToJson(keyless).as_object().at("key").is_null());
}

TEST(SettingsCodecTest, TrashAndVersionsReadAsDefaultsWhereMissing) {
  struct Case {
    std::string json;
    TrashSettings trash;
    VersionSettings versions;
  };
  // The expected structs name only the members that differ from their initial values, so {} stands
  // for all defaults. The last row shows that a written 0 is kept and not mistaken for a missing
  // value: retentionDays reads as 0, not 30.
  const Case cases[] = {
      {R"({})", {}, {}},
      {R"({"trash":{}})", {}, {}},
      {R"({"trash":{"enabled":true}})", {.Enabled = true}, {}},
      {R"({"trash":{"retentionDays":0,"maxBytesPerUser":5},"versions":{"keep":0}})",
       {.RetentionDays = 0, .MaxBytesPerUser = 5},
       {.Keep = 0}},
  };
  for (const Case& c : cases) {
    // A fresh record for each row, so that no value from the row before can pass for a default.
    Settings s;
    ASSERT_TRUE(jsoncodec::DecodeText(c.json, &s).ok()) << c.json;
    EXPECT_EQ(s.Trash.Enabled, c.trash.Enabled) << c.json;
    EXPECT_EQ(s.Trash.RetentionDays, c.trash.RetentionDays) << c.json;
    EXPECT_EQ(s.Trash.MaxBytesPerUser, c.trash.MaxBytesPerUser) << c.json;
    EXPECT_EQ(s.Versions.Keep, c.versions.Keep) << c.json;
    EXPECT_EQ(s.Versions.RetentionDays, c.versions.RetentionDays) << c.json;
  }
}

TEST(SettingsCodecTest, PasswordMinimumIsOffInRecordsWithoutIt) {
  // A missing key and a written 0 both read as 0, so a record without the setting imposes no
  // minimum.
  const std::pair<std::string, std::uint64_t> kCases[] = {
      {R"({})", 0},
      {R"({"signup":true})", 0},
      {R"({"minimumPasswordLength":12})", 12},
      {R"({"minimumPasswordLength":0})", 0},
  };
  for (const auto& [json, want] : kCases) {
    Settings s;
    ASSERT_TRUE(jsoncodec::DecodeText(json, &s).ok()) << json;
    EXPECT_EQ(s.MinimumPasswordLength, want) << json;
  }
}

TEST(SettingsCodecTest, CommandSettingsReadAsDefaultsWhereMissing) {
  struct Case {
    std::string json;
    ExecSettings want;
  };
  // The third row gives two of the members and expects MaxPerUser to stay at 4. The last one also
  // carries the unknown key "later", which must be passed over without an error.
  const Case kCases[] = {
      {R"({"signup":true})", {}},
      {R"({"exec":{}})", {}},
      {R"({"exec":{"network":true,"timeLimit":30}})",
       {.Network = true, .SandboxHooks = false, .MaxPerUser = 4, .TimeLimit = 30}},
      {R"({"exec":{"sandboxHooks":true,"maxPerUser":9,"allowRegexpRules":true,"later":1}})",
       {.Network = false,
        .SandboxHooks = true,
        .MaxPerUser = 9,
        .TimeLimit = 0,
        .AllowRegexpRules = true}},
  };
  for (const Case& c : kCases) {
    Settings s;
    ASSERT_TRUE(jsoncodec::DecodeText(c.json, &s).ok()) << c.json;
    EXPECT_EQ(s.Exec.Network, c.want.Network) << c.json;
    EXPECT_EQ(s.Exec.SandboxHooks, c.want.SandboxHooks) << c.json;
    EXPECT_EQ(s.Exec.MaxPerUser, c.want.MaxPerUser) << c.json;
    EXPECT_EQ(s.Exec.TimeLimit, c.want.TimeLimit) << c.json;
    EXPECT_EQ(s.Exec.AllowRegexpRules, c.want.AllowRegexpRules) << c.json;
  }
}

TEST(SettingsCodecTest, ServerWritesKeysInFieldOrder) {
  // The string members have differing values and the flags are mixed, so most rows swapped in the
  // field table would change the text below.
  Server s{.Root = "/srv",
           .BaseURL = "/fm",
           .Socket = "",
           .TLSKey = "k.pem",
           .TLSCert = "c.pem",
           .Port = "8080",
           .Address = "127.0.0.1",
           .Log = "stdout",
           .EnableThumbnails = true,
           .ResizePreview = false,
           .EnableExec = true,
           .TypeDetectionByHeader = false,
           .AuthHook = "/bin/hook"};
  EXPECT_EQ(jsoncodec::Serialize(ToJson(s)),
            R"({"root":"/srv","baseURL":"/fm","socket":"","tlsKey":"k.pem","tlsCert":"c.pem",)"
            R"("port":"8080","address":"127.0.0.1","log":"stdout","enableThumbnails":true,)"
            R"("resizePreview":false,"enableExec":true,"typeDetectionByHeader":false,)"
            R"("authHook":"/bin/hook"})");
  Server back;
  ASSERT_TRUE(Decode(ToJson(s), &back).ok());
  // Comparing the two texts covers every field of the table at once, with no need to list the
  // members again.
  EXPECT_EQ(jsoncodec::Serialize(ToJson(back)), jsoncodec::Serialize(ToJson(s)));
}

TEST(SettingsCodecTest, RoundTripWithAGeneratedKey) {
  errors::Result<std::string> key = GenerateKey();
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 64u);
  errors::Result<std::string> other = GenerateKey();
  ASSERT_TRUE(other.ok());
  // Two independent 64-byte keys are equal with a chance of 1 in 2^512, so a match would mean that
  // the generator is not delivering random bytes.
  EXPECT_NE(*key, *other);

  // Sets members of different shapes: raw bytes, flags, nested structs, a map of lists, and a rule
  // with a regular expression.
  Settings s;
  s.Key = *key;
  s.CreateUserDir = true;
  s.Defaults.Perm.Share = true;
  s.Defaults.Sorting = {.By = "size", .Asc = true};
  s.Branding.Color = "#fff";
  s.Commands = {{"after_upload", {"a", "b"}}};
  s.Rules = {rules::Rule{.Regex = true, .Allow = false, .Path = "", .Regexp = rules::Regexp("x")}};
  std::string text = jsoncodec::Serialize(ToJson(s));
  // 64 bytes take 88 Base64 characters, the last two "=" fill.
  EXPECT_NE(text.find("==\",\"signup\""), std::string::npos) << text;

  Settings back;
  ASSERT_TRUE(jsoncodec::DecodeText(text, &back).ok());
  EXPECT_EQ(back.Key, *key);
  // Equal texts show that reading and writing again loses nothing the table covers. The key is
  // compared by itself above because it passes through Base64.
  EXPECT_EQ(jsoncodec::Serialize(ToJson(back)), text);
}

TEST(SettingsCodecTest, ReadsKeysWithoutCaseAndIgnoresUnknownOnes) {
  Settings s;
  // "KEY" sets the value and the later "key":null leaves it alone. "key2" must not be taken for
  // "key", or its number would make the decoding fail.
  ASSERT_TRUE(jsoncodec::DecodeText(
                  R"({"KEY":"AAE=","SignUp":true,"userhomebasepath":"/h","unknown":[1,2],)"
                  R"("defaults":{"LOCALE":"fr","Perm":{"Admin":true}},"key2":1,)"
                  R"("Commands":{"before_save":["x"],"after_save":null},"key":null})",
                  &s)
                  .ok());
  // "AAE=" stands for the two bytes 0 and 1, and the explicit length keeps the zero byte in the
  // expected string.
  EXPECT_EQ(s.Key, std::string("\x00\x01", 2));
  EXPECT_TRUE(s.Signup);
  EXPECT_EQ(s.UserHomeBasePath, "/h");
  EXPECT_EQ(s.Defaults.Locale, "fr");
  EXPECT_TRUE(s.Defaults.Perm.Admin);
  // "after_save" is given as null and still counts as an entry, with an empty list, which makes
  // two.
  ASSERT_EQ(s.Commands.size(), 2u);
  EXPECT_EQ(s.Commands.at("before_save"), std::vector<std::string>{"x"});
  EXPECT_TRUE(s.Commands.at("after_save").empty());
}

TEST(SettingsCodecTest, RejectsWrongTypes) {
  // Each text has one value of the wrong kind: there is no conversion from the string "true" to a
  // flag, nor from a single string to a list of one. "rules" fails on its element, not on the list
  // itself.
  const char* kBad[] = {
      R"({"key":"not base64!"})", R"({"key":[1]})",
      R"({"signup":"true"})",     R"({"defaults":[]})",
      R"({"commands":["a"]})",    R"({"commands":{"a":"b"}})",
      R"({"shell":"sh"})",        R"({"branding":{"name":1}})",
      R"({"rules":[1]})",
  };
  for (const char* text : kBad) {
    Settings s;
    EXPECT_FALSE(jsoncodec::DecodeText(text, &s).ok()) << text;
  }
  Server server;
  EXPECT_FALSE(jsoncodec::DecodeText(R"({"port":8080})", &server).ok());
}

TEST(UserDefaultsTest, ApplyCopiesTheDefaultsButNotTheRest) {
  UserDefaults d;
  d.Scope = "/shared";
  d.Locale = "it";
  d.ViewMode = "mosaic";
  d.SingleClick = true;
  d.Sorting = {.By = "modified", .Asc = true};
  // The WebDAV permission is not named here and so keeps its initial true, which is why the
  // expected text has "webdav":true.
  d.Perm = {.Admin = true,
            .Execute = true,
            .Create = true,
            .Rename = true,
            .Modify = true,
            .Delete = true,
            .Share = true,
            .Download = true};
  d.Commands = {"ls"};
  d.HideDotfiles = true;
  d.DateFormat = true;

  users::User u;
  // These three have no namesake in the defaults, and the text below shows that Apply leaves them
  // as they were set.
  u.Username = "bob";
  u.Password = "hash";
  u.LockPassword = true;
  d.Apply(&u);
  EXPECT_EQ(jsoncodec::Serialize(users::ToJson(u)),
            R"({"id":0,"username":"bob","password":"hash","scope":"/shared","locale":"it",)"
            R"("lockPassword":true,"viewMode":"mosaic","singleClick":true,)"
            R"("perm":{"admin":true,"execute":true,"create":true,"rename":true,"modify":true,)"
            R"("delete":true,"share":true,"download":true,"webdav":true},"commands":["ls"],)"
            R"("sorting":{"by":"modified","asc":true},"rules":[],"hideDotfiles":true,)"
            R"("dateFormat":true})");
}

TEST(ServerTest, CleanTrimsOneTrailingSlash) {
  // Only one slash goes: "/fm//" keeps its other one, and "/" ends up empty.
  const std::pair<std::string, std::string> kCases[] = {
      {"", ""}, {"/", ""}, {"/fm", "/fm"}, {"/fm/", "/fm"}, {"/fm//", "/fm/"}};
  for (const auto& [in, want] : kCases) {
    Server s;
    s.BaseURL = in;
    s.Clean();
    EXPECT_EQ(s.BaseURL, want) << in;
  }
}

TEST(MakeUserDirTest, HomeDirectoryNames) {
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  Settings s;
  s.CreateUserDir = true;
  s.UserHomeBasePath = "/users";
  struct Case {
    std::string username, want;
  };
  // The rows build on each other. "a--b" makes "/users/a-b"; "a/../../b" and "a b" clean to the
  // same name and so get "-2" and "-3". In "....x" both pairs of dots go, while "...x" keeps its
  // third dot. The last name has one letter of two UTF-8 bytes, which become a single dash.
  const Case kCases[] = {
      {"alice", "/users/alice"},
      {"Bob Smith!!", "/users/Bob-Smith-"},
      {"../bob", "/users/-bob"},
      {"  carol  ", "/users/carol"},
      {"d@x_y-z.w", "/users/d@x_y-z.w"},
      {"a--b", "/users/a-b"},
      // Cleaned into a folder that exists by now: one of its own.
      {"a/../../b", "/users/a-b-2"},
      {"a b", "/users/a-b-3"},
      {"....x", "/users/x"},
      {"...x", "/users/.x"},
      {"j\xc3\xbcrgen", "/users/j-rgen"},
  };
  for (const Case& c : kCases) {
    errors::Result<std::string> scope = s.MakeUserDir(c.username, "", root.path());
    ASSERT_TRUE(scope.ok()) << c.username << ": " << scope.error().message();
    EXPECT_EQ(*scope, c.want) << c.username;
    // The returned scope starts with a slash and is relative to the root, so appending it to the
    // root's path gives the folder on disk.
    EXPECT_TRUE(std::filesystem::is_directory(root.path() + c.want)) << c.want;
  }
}

TEST(MakeUserDirTest, InvalidNamesAreRefusedAndLogged) {
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  Settings s;
  s.CreateUserDir = true;
  s.UserHomeBasePath = "/users";
  // The second value is what the name cleans to, as it stands between the brackets in the log:
  // "!!" leaves one dash, and "..." loses a pair of dots and keeps one.
  const std::pair<std::string, std::string> kCases[] = {{"..", ""},  {"", ""},     {"   ", ""},
                                                        {"!!", "-"}, {"...", "."}, {"/", "-"}};
  for (const auto& [username, cleaned] : kCases) {
    // A new capture for each row lets the count below stand for this call alone.
    CapturedLog log;
    errors::Result<std::string> scope = s.MakeUserDir(username, "", root.path());
    ASSERT_FALSE(scope.ok()) << username;
    EXPECT_EQ(scope.error().message(), "invalid user for home dir creation");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(
        log.lines()[0].find("create user: invalid user for home dir creation: [" + cleaned + "]\n"),
        std::string::npos)
        << log.lines()[0];
  }
  // The name is checked before the base folder is made, so six refusals leave not even "/users"
  // behind.
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/users"));
}

TEST(MakeUserDirTest, GivenScopesAndTheRoot) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // This folder does not exist yet, so the first call below also has to create the server root
  // itself.
  const std::string root = tmp.path() + "/root";
  // The umask belongs to the whole process, so it is fixed for the mode checks and put back at the
  // end. With 027, the requested 0777 becomes 0750.
  mode_t old_mask = ::umask(027);

  Settings off;  // CreateUserDir off: the root itself
  // The blanks are trimmed away and the empty scope cleans to "/", since no home folder is made
  // with CreateUserDir off.
  errors::Result<std::string> scope = off.MakeUserDir("alice", "  ", root);
  ASSERT_TRUE(scope.ok()) << scope.error().message();
  EXPECT_EQ(*scope, "/");
  EXPECT_EQ(ModeOf(root), 0750u);  // 0777 before the umask

  Settings on;
  on.CreateUserDir = true;
  on.UserHomeBasePath = "/homes/";
  // Home folders are on, but this scope has text and is not marked as the default, so it is kept
  // after cleaning. The leading ".." elements cannot climb above the root.
  scope = on.MakeUserDir("alice", " ../../team/./docs/ ", root);
  ASSERT_TRUE(scope.ok());
  EXPECT_EQ(*scope, "/team/docs");
  EXPECT_EQ(ModeOf(root + "/team/docs"), 0750u);

  scope = on.MakeUserDir("Alice", "", root);
  ASSERT_TRUE(scope.ok());
  // The trailing slash of "/homes/" is gone, and the capital letter of the name is kept.
  EXPECT_EQ(*scope, "/homes/Alice");

  Settings no_base;  // an empty base means "/users"
  no_base.CreateUserDir = true;
  scope = no_base.MakeUserDir("dave", "", root);
  ASSERT_TRUE(scope.ok());
  EXPECT_EQ(*scope, "/users/dave");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/users/dave"));
  ::umask(old_mask);
}

TEST(MakeUserDirTest, HomeFoldersAreNeverShared) {
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  Settings s;
  s.CreateUserDir = true;
  s.UserHomeBasePath = "/users";
  s.Defaults.Scope = ".";
  // A folder left behind (by a removed account, or made by hand) with its files.
  std::filesystem::create_directories(root.path() + "/users/john-doe");
  // "/" and "/users" hold the new homes and so block nothing. "/users/john-doe-2" blocks that
  // exact name, and the relative "users/john-doe-3/sub" blocks the folder that would hold it. The
  // last one cleans to "/users/x", so it blocks "x" and not "mallory".
  const std::vector<std::string> taken = {"/",  // an administrator sees every home folder
                                          "/users", "/users/john-doe-2", "users/john-doe-3/sub",
                                          " /users/mallory/../x "};
  // For "john-doe" the plain name is on disk and "-2" and "-3" are taken, which leaves "-4". That
  // folder exists when "john doe" cleans to the same name, so it gets "-5".
  const struct {
    std::string username, scope;
    bool scope_is_default;
    std::string want;
  } kCases[] = {
      {"john-doe", ".", true, "/users/john-doe-4"},
      {"john doe", ".", true, "/users/john-doe-5"},
      {"x", "", false, "/users/x-2"},  // an empty scope is the default's too
      {"mallory", ".", true, "/users/mallory"},
      // The default scope, whatever it is, is no choice of the administrator's.
      {"root-default", "/", true, "/users/root-default"},
      // An administrator's own choice of scope is kept, shared or not.
      {"bob", "/users/john-doe", false, "/users/john-doe"},
      {"carol", "/", false, "/"},
  };
  for (const auto& c : kCases) {
    errors::Result<std::string> scope =
        s.MakeUserDir(c.username, c.scope, root.path(), c.scope_is_default, taken);
    ASSERT_TRUE(scope.ok()) << c.username << ": " << scope.error().message();
    EXPECT_EQ(*scope, c.want) << c.username;
    EXPECT_TRUE(std::filesystem::is_directory(root.path() + c.want)) << c.want;
  }
  // With home folders off the scope is kept as given, default or not.
  Settings off;
  errors::Result<std::string> scope = off.MakeUserDir("dan", "/team", root.path(), true, taken);
  ASSERT_TRUE(scope.ok());
  EXPECT_EQ(*scope, "/team");
}

TEST(MakeUserDirTest, NewAccountsGetTheRootOnlyWithoutHomeFolders) {
  const struct {
    bool create_user_dir;
    std::string scope;
    bool root;
  } kCases[] = {
      {false, "", true},      {false, ".", true},     {false, "/", true},
      {false, " / ", true},   {false, "a/..", true},  {false, "/../..", true},
      {false, "/srv", false}, {false, "docs", false}, {true, ".", false},
      {true, "", false},
  };
  for (const auto& c : kCases) {
    Settings s;
    s.CreateUserDir = c.create_user_dir;
    s.Defaults.Scope = c.scope;
    EXPECT_EQ(s.NewAccountsGetRoot(), c.root) << c.create_user_dir << " [" << c.scope << "]";
  }
}

TEST(MakeUserDirTest, CreationFailureNamesTheScopeAndKeepsTheCause) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // The stream is a temporary and closes at the end of this statement, so the file is in place
  // before MakeUserDir needs a folder by that name.
  std::ofstream(tmp.path() + "/users") << "a file in the way";
  Settings s;
  s.CreateUserDir = true;
  s.UserHomeBasePath = "/users";
  errors::Result<std::string> scope = s.MakeUserDir("eve", "", tmp.path());
  ASSERT_FALSE(scope.ok());
  const errors::Error& err = scope.error();
  // rfind with position 0 looks only at the start, so this tests for a prefix and leaves the
  // system's wording after "mkdir " open. The folder named is the home that was wanted, although
  // making the base is what failed.
  EXPECT_EQ(err.message().rfind("failed to create user home dir: [/users/eve]: mkdir ", 0), 0u)
      << err.message();
  ASSERT_NE(err.cause(), nullptr);
  // Wrapping adds context to the message but keeps the first error reachable, so a caller can
  // still tell one system error from another.
  EXPECT_EQ(err.cause()->errnum(), ENOTDIR);
}

}  // namespace
}  // namespace dirvane::settings

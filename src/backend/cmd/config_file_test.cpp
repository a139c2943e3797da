/*
 * Drives the loader through its public functions against real files in temporary directories, and
 * compares the path, the value map or the error message that comes back. Tests that pass an empty
 * explicit path exercise the search and so need files named ".dirvane." plus an extension; those
 * that pass a path may use other names. Table-driven tests put the case into SCOPED_TRACE, so a
 * failure inside the shared loop shows which row caused it.
 */
#include "backend/cmd/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "backend/testutil/temp_tree.h"

namespace dirvane::cmd {
namespace {

using ::testing::HasSubstr;
using Values = std::map<std::string, std::string>;

using TempDir = testutil::TempTree;

// `ext` does double duty: it completes the file name the search looks for and selects the parser.
struct FormatCase {
  std::string ext;
  std::string content;
  Values want;
};

// Every format carries the same settings, with keys in mixed case, one nested group, and
// an array that is left out.
const Values kCommon = {
    {"port", "8080"}, {"address", "0.0.0.0"}, {"disable-exec", "true"}, {"server.log", "stderr"}};

// The typed formats write the port as 8080.0 and must still yield "8080", since a whole number
// loses its fraction in text form. The properties, dotenv and ini texts write 8080 directly.
std::vector<FormatCase> FormatCases() {
  const std::string json = R"({"Port": 8080.0, "address": "0.0.0.0", "DISABLE-EXEC": true,
      "Server": {"Log": "stderr"}, "list": [1, 2], "nothing": null})";
  // The [Server] table has to come last: in TOML each key after a header belongs to that table, so
  // a later "list" would become "server.list".
  const std::string toml =
      "Port = 8080.0\naddress = \"0.0.0.0\"\n\"Disable-Exec\" = true\nlist = [1, 2]\n"
      "[Server]\nLOG = \"stderr\"\n";
  const std::string yaml =
      "Port: 8080.0\naddress: 0.0.0.0\ndisable-exec: True\nlist: [1, 2]\nnothing: ~\n"
      "Server:\n  log: stderr\n";
  // Covers both comment marks, the three separators "=", ":" and blank, and an indented key. The
  // backslash at the line end joins "std" and "err" into "stderr", with the indentation of the
  // second line dropped.
  const std::string properties =
      "# comment\n! another comment\nPORT = 8080\naddress:0.0.0.0\n  disable-exec true\n"
      "server.log = std\\\n     err\n";
  // Exercises the three comment styles, and an array spread over several lines that must be
  // skipped as a whole for the Server block after it to be read.
  const std::string hcl =
      "# comment\nPort = 8080.0\naddress = \"0.0.0.0\" // trailing\n/* a block\n comment */\n"
      "disable-exec = true\nlist = [\n  1,\n  2,\n]\nServer {\n  log = \"stderr\"\n}\n";
  // The "export" prefix is not part of the key, and the comment after the unquoted true is cut
  // off. The group is written as a dotted key, SERVER.LOG.
  const std::string dotenv =
      "# comment\nexport PORT=8080\nADDRESS=\"0.0.0.0\"\nDISABLE-EXEC=true # comment\n\n"
      "SERVER.LOG='stderr'\n";
  const std::string ini =
      "; comment\nPort = 8080\naddress = 0.0.0.0\ndisable-exec = true\n[Server]\nLog = stderr\n";
  // Extensions that are synonyms share one text, which shows that they reach the same parser. The
  // rows are written by hand, so a new extension needs its own row.
  return {
      {"json", json, kCommon},
      {"toml", toml, kCommon},
      {"yaml", yaml, kCommon},
      {"yml", yaml, kCommon},
      {"properties", properties, kCommon},
      {"props", properties, kCommon},
      {"prop", properties, kCommon},
      {"hcl", hcl, kCommon},
      {"tfvars", hcl, kCommon},
      {"dotenv", dotenv, kCommon},
      {"env", dotenv, kCommon},
      {"ini", ini, kCommon},
  };
}

TEST(LoadConfigFileTest, ReadsEveryFormat) {
  for (const FormatCase& c : FormatCases()) {
    SCOPED_TRACE(c.ext);
    // A fresh directory for each case: a .dirvane.json left from the first row would win the
    // search in the later ones.
    TempDir dir;
    std::string path = dir.Write(".dirvane." + c.ext, c.content);
    errors::Result<ConfigFile> got = LoadConfigFile("", {dir.path()});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->path, path);
    // Comparing the whole map also proves that "list" and "nothing" were left out, not just that
    // the wanted keys exist.
    EXPECT_EQ(got->values, c.want);
  }
}

// A marker is needed for absence because "" is a valid value: the properties line "a" gives an
// empty string, while the YAML line "a:" is null and leaves no key.
struct ScalarCase {
  std::string ext;
  std::string content;
  std::string key;
  std::string want;  // "<absent>" when the key must not be there
};

// Bare numbers are normalised and quoted ones kept: in YAML, 007 becomes "7" but '007' stays
// "007". The JSON value 18446744073709551615 is 2^64 - 1, which a double cannot hold; passing it
// through one would round it up to a number ending in 616.
TEST(LoadConfigFileTest, ScalarsReadInTheirTextForm) {
  const ScalarCase cases[] = {
      {"json", R"({"a": 1.5})", "a", "1.5"},
      {"json", R"({"a": 1e3})", "a", "1000"},
      {"json", R"({"a": -7})", "a", "-7"},
      {"json", R"({"a": 18446744073709551615})", "a", "18446744073709551615"},
      {"json", R"({"a": false})", "a", "false"},
      {"json", R"({"a": {"b": {"c": "deep"}}})", "a.b.c", "deep"},
      {"json", R"({"a": {}})", "a", "<absent>"},
      {"toml", "a = 0xff", "a", "255"},
      {"toml", "a = 1.25e2", "a", "125"},
      {"toml", "a = 1979-05-27", "a", "1979-05-27"},
      {"toml", "a = [[1]]", "a", "<absent>"},
      {"yaml", "a: \"8080.0\"", "a", "8080.0"},
      {"yaml", "a: '007'", "a", "007"},
      {"yaml", "a: 007", "a", "7"},
      {"yaml", "a: 0x1F", "a", "31"},
      {"yaml", "a: 0o17", "a", "15"},
      {"yaml", "a: -.5", "a", "-0.5"},
      {"yaml", "a: 1e3", "a", "1000"},
      {"yaml", "a: yes", "a", "yes"},
      {"yaml", "a: 12ab", "a", "12ab"},
      {"yaml", "a: !!str 10.0", "a", "10.0"},
      {"yaml", "a:", "a", "<absent>"},
      {"properties", "a=caf\\u00e9", "a", "caf\xC3\xA9"},
      {"properties", "a=\\uD83D\\uDE00", "a", "\xF0\x9F\x98\x80"},
      {"properties", "a\\=b=c", "a=b", "c"},
      {"properties", "a=tab\\there\\\\", "a", "tab\there\\"},
      {"properties", "a", "a", ""},
      {"properties", "a=x\\\\\nb=y", "b", "y"},
      {"properties", "# a=1 \\\nb=y", "b", "y"},
      {"hcl", "a = \"caf\\u00e9 \\\"q\\\"\"", "a", "caf\xC3\xA9 \"q\""},
      {"hcl", "a = -12", "a", "-12"},
      {"hcl", "a = 2.50", "a", "2.5"},
      {"hcl", "a = null", "a", "<absent>"},
      {"hcl", "a = { b = 1, c = 2 }", "a.c", "2"},
      {"hcl", "\"a\" = 1", "a", "1"},
      {"hcl", "svc \"web\" {\n  port = 1\n}", "svc.web.port", "1"},
      {"dotenv", "A=\"line\\nnext\"", "a", "line\nnext"},
      {"dotenv", "A='no \\n escape'", "a", "no \\n escape"},
      {"dotenv", "A=\"two\nlines\"\nB=1", "a", "two\nlines"},
      {"dotenv", "A=\"two\nlines\"\nB=1", "b", "1"},
      {"dotenv", "A=a#b", "a", "a#b"},
      {"dotenv", "A=  spaced value  ", "a", "spaced value"},
      {"dotenv", "A=", "a", ""},
      {"dotenv", "A=1\r\nB=2\r\n", "a", "1"},
      {"ini", "[S]\nK = v ; inline comment", "s.k", "v"},
      {"ini", "[s]\nk = first\n  second\nj = 1", "s.k", "first\nsecond"},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.ext + ": " + c.content);
    TempDir dir;
    std::string path = dir.Write("settings." + c.ext, c.content);
    // No directories are given, so the result can come only from the explicit path.
    errors::Result<ConfigFile> got = LoadConfigFile(path, {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto it = got->values.find(c.key);
    if (c.want == "<absent>") {
      EXPECT_EQ(it, got->values.end());
    } else {
      // Must be an ASSERT: going on with the end iterator would make the next line undefined
      // behaviour.
      ASSERT_NE(it, got->values.end());
      EXPECT_EQ(it->second, c.want);
    }
  }
}

// Twenty mappings, each naming the one before it eight times: 8^20 values once expanded.
std::string YamlFanOut() {
  std::string text = "m0: &m0 {v: 1}\n";
  // For i = 1 this adds "m1: &m1 {k0: *m0, k1: *m0, ...}" up to k7. The text grows by one line a
  // step, while the expanded values grow from 1 to 8, 64 and so on, reaching 2^60 at m20. A parser
  // that expanded them without a limit would never finish in practice.
  for (int i = 1; i <= 20; ++i) {
    std::string prev = "*m" + std::to_string(i - 1);
    text += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {";
    for (int j = 0; j < 8; ++j) text += (j ? ", k" : "k") + std::to_string(j) + ": " + prev;
    text += "}\n";
  }
  return text;
}

TEST(LoadConfigFileTest, BrokenFileIsAnErrorNamingTheFile) {
  // Besides plain syntax errors, the rows hold well-formed texts that cannot be used: a JSON array
  // or YAML list at the top has no keys to serve as flag names, and the HCL value var.x is a
  // reference, not a literal.
  const std::pair<std::string, std::string> cases[] = {
      {"json", R"({"port": 8080,)"},
      {"json", "[1, 2]"},
      {"toml", "port = "},
      {"toml", "[a\nb = 1"},
      {"yaml", "a: [1, 2\nb: 3"},
      {"yaml", "- just\n- a list"},
      // An alias to a mapping inside itself, and aliases that multiply one mapping.
      {"yaml", "a: &x\n  b: *x\n"},
      {"yaml", YamlFanOut()},
      {"properties", "a=\\u12"},
      {"hcl", "port 8080"},
      {"hcl", "port = 8080 extra"},
      {"hcl", "port = \"open"},
      {"hcl", "block {\n  a = 1\n"},
      {"hcl", "a = var.x"},
      {"hcl", "/* never closed"},
      {"dotenv", "PORT 8080"},
      {"dotenv", "A=\"unterminated"},
      {"dotenv", "A='x' junk"},
      {"dotenv", "MY KEY=1"},
      {"ini", "[section"},
      {"ini", "just words"},
  };
  for (const auto& [ext, content] : cases) {
    SCOPED_TRACE(ext + ": " + content);
    TempDir dir;
    std::string path = dir.Write(".dirvane." + ext, content);
    errors::Result<ConfigFile> got = LoadConfigFile("", {dir.path()});
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr(path));
  }
}

// Lines count from 1. The two good lines before the fault make sure the number is tracked and not
// fixed.
TEST(LoadConfigFileTest, ErrorGivesTheLineOfTheFault) {
  TempDir dir;
  std::string path = dir.Write("c.hcl", "a = 1\nb = 2\nc = = 3\n");
  errors::Result<ConfigFile> got = LoadConfigFile(path, {});
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), HasSubstr("line 3"));
}

TEST(LoadConfigFileTest, SearchOrder) {
  // Within one directory the order of the extensions decides, not the order of creation.
  {
    TempDir dir;
    dir.Write(".dirvane.yaml", "port: 1\n");
    std::string json = dir.Write(".dirvane.json", R"({"port": 2})");
    dir.Write(".dirvane.ini", "port = 3\n");
    errors::Result<ConfigFile> got = LoadConfigFile("", {dir.path()});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->path, json);
    // Each file holds a different port, so the value shows which one was parsed, independently of
    // the reported path.
    EXPECT_EQ(got->values.at("port"), "2");
  }
  // Directories: every extension of the first directory is tried before the second one.
  {
    TempDir first, second;
    std::string ini = first.Write(".dirvane.ini", "port = 1\n");
    second.Write(".dirvane.json", R"({"port": 2})");
    // The first directory has only ini, the last extension tried, and the second has json, the
    // first one. The ini file still wins.
    errors::Result<ConfigFile> got = LoadConfigFile("", {first.path(), second.path()});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->path, ini);
    EXPECT_EQ(got->values.at("port"), "1");
  }
  // A directory carrying a candidate's name is passed over, in its own directory and beyond.
  {
    TempDir first, second;
    first.Mkdir(".dirvane.json");
    std::string toml = first.Write(".dirvane.toml", "port = 1\n");
    EXPECT_EQ(LoadConfigFile("", {first.path()})->path, toml);
    TempDir only_dir;
    only_dir.Mkdir(".dirvane.yaml");
    std::string env = second.Write(".dirvane.env", "PORT=2\n");
    EXPECT_EQ(LoadConfigFile("", {only_dir.path(), second.path()})->path, env);
  }
}

// The searched directory holds a valid file with port 1, so getting 2 shows that the search was
// not consulted or merged in.
TEST(LoadConfigFileTest, ExplicitPathReplacesTheSearch) {
  TempDir dir, searched;
  searched.Write(".dirvane.json", R"({"port": 1})");
  // The format follows the explicit file's own extension.
  std::string yml = dir.Write("custom.yml", "port: 2\n");
  errors::Result<ConfigFile> got = LoadConfigFile(yml, {searched.path()});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->path, yml);
  EXPECT_EQ(got->values.at("port"), "2");
}

TEST(LoadConfigFileTest, NoUsableFileIsNotAnError) {
  TempDir dir, empty;
  std::string unknown_ext = dir.Write("dirvane.conf", "port = 1\n");
  // The content is valid JSON, yet the file is not used: the format comes from the name alone and
  // is never guessed from the text.
  std::string no_ext = dir.Write("dirvane", R"({"port": 1})");
  std::string dir_as_file = dir.Mkdir("config.json");
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {empty.path()}},
      {"", {}},
      {unknown_ext, {}},
      {no_ext, {}},
      {dir.path() + "/missing.json", {}},
      {dir_as_file, {}},
  };
  for (const auto& [explicit_path, dirs] : cases) {
    SCOPED_TRACE(explicit_path);
    errors::Result<ConfigFile> got = LoadConfigFile(explicit_path, dirs);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->path, "");
    EXPECT_TRUE(got->values.empty());
  }
}

// The search accepts the socket because it exists and is not a directory; opening it then fails.
// The valid YAML file beside it must stay unused, as the search does not resume after a hit that
// cannot be read.
TEST(LoadConfigFileTest, UnreadableFileEndsTheSearchWithoutAFile) {
  // A socket is found by the search but cannot be opened, whoever runs the test.
  TempDir dir;
  std::string path = dir.path() + "/.dirvane.json";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array. The strict comparison leaves room for the terminating zero,
  // which the zeroed struct already supplies, since copy adds none.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  // Binding is what creates the socket file at the path; nobody has to listen on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  dir.Write(".dirvane.yaml", "port: 1\n");
  errors::Result<ConfigFile> got = LoadConfigFile("", {dir.path()});
  ::close(fd);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->path, "");
  EXPECT_TRUE(got->values.empty());
}

// With 12 extensions, indexes 0 to 11 belong to /work and 12 opens the second directory. That one
// is given with a trailing slash, so the expected paths also check that the slash is not doubled.
TEST(ConfigCandidatesTest, DirectoryMajorExtensionMinor) {
  std::vector<std::string> got = ConfigCandidates({"/work", "/etc/dirvane/"});
  ASSERT_EQ(got.size(), 2 * ConfigExtensions().size());
  EXPECT_EQ(got.front(), "/work/.dirvane.json");
  EXPECT_EQ(got[1], "/work/.dirvane.toml");
  EXPECT_EQ(got[ConfigExtensions().size() - 1], "/work/.dirvane.ini");
  EXPECT_EQ(got[ConfigExtensions().size()], "/etc/dirvane/.dirvane.json");
  EXPECT_EQ(got.back(), "/etc/dirvane/.dirvane.ini");
}

}  // namespace
}  // namespace dirvane::cmd

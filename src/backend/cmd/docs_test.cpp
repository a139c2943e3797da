/*
 * Builds a small CLI11 command tree, runs the page generator over it and compares the names and
 * text of the Markdown files left in a temporary directory. The fixture makes a fresh tree and run
 * table before each of its tests, and nothing is ever parsed: only names, descriptions, groups and
 * run entries matter. The table-of-contents tests need no tree, since they work from file names
 * written by hand.
 */
#include "backend/cmd/docs.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/testutil/temp_tree.h"

namespace dirvane::cmd {
namespace {

void Noop(const CLI::App&, const std::vector<std::string>&) {}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A small tree of the shape the real one has: a root that serves, with persistent flags, a
// command with an argument, a group, a hidden command and a command with nothing to run.
class DocsTreeTest : public ::testing::Test {
 protected:
  // The options share value_ and values_ as targets because no command line is parsed here. What
  // counts is the shape: required() gives "<id>" in a usage line and a vector target gives
  // "[more...]".
  void SetUp() override {
    root_.name("tool");
    root_.description("A tool");
    root_.footer("The long text of the tool.");
    root_.add_option("-c,--config", value_, "config file path")->group(kPersistentFlags);
    root_.add_option("-d,--database", value_, "database path")->group(kPersistentFlags);
    root_.add_option("-p,--port", value_, "port to listen on");
    // An empty group name is how CLI11 hides an option or a subcommand from its help, and the
    // generator has to respect it.
    root_.add_option("--secret", value_, "not shown")->group("");
    runs_[&root_] = Noop;

    CLI::App* hash = root_.add_subcommand("hash", "Hashes a password");
    hash->add_option("password", value_, "the password")->required();
    runs_[hash] = Noop;

    // This command gets no entry in runs_, which makes it a pure group. It still earns a page
    // because the commands below it run.
    CLI::App* group = root_.add_subcommand("users", "Users management utility");
    CLI::App* rm = group->add_subcommand("rm", "Delete a user");
    rm->add_option("id", value_, "the user")->required();
    rm->add_option("more", values_, "more users");
    runs_[rm] = Noop;
    CLI::App* add = group->add_subcommand("add", "Create a new user");
    add->add_option("-l,--lockPassword", value_, "lock password");
    runs_[add] = Noop;

    // Has something to run but is hidden, so the run entry alone must not be enough to get a page.
    CLI::App* hidden = root_.add_subcommand("docs", "");
    hidden->group("");
    runs_[hidden] = Noop;
    root_.add_subcommand("empty", "Nothing to run");
  }

  // root_ owns its subcommands and runs_ is keyed by their addresses, so entries stay valid only
  // while root_ lives and stays in place.
  CLI::App root_;
  RunTable runs_;
  std::string value_;
  std::vector<std::string> values_;
};

TEST_F(DocsTreeTest, PagesForDocumentedCommandsOnly) {
  testutil::TempTree tree;
  ASSERT_TRUE(generateDocs(root_, runs_, tree.path()).ok());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tree.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator promises no order. In byte order "-" comes before ".", so
  // "tool-users-add.md" precedes "tool-users.md" and "tool.md" is last.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tool-hash.md", "tool-users-add.md",
                                             "tool-users-rm.md", "tool-users.md", "tool.md"}));

  EXPECT_EQ(ReadFile(tree / "tool-users-rm.md"),
            "---\ndescription: Delete a user\n---\n\n"
            "# tool users rm\n\n"
            "## Synopsis\n\n"
            "Delete a user\n\n"
            "```\ntool users rm <id> [more...] [flags]\n```\n\n"
            "## Options\n\n"
            "| Name | Shorthand | Usage |\n|------|-----------|-------|\n"
            "|help|h|Print this help message and exit|\n\n"
            "### Inherited\n\n"
            "| Name | Shorthand | Usage |\n|------|-----------|-------|\n"
            "|config|c|config file path|\n"
            "|database|d|database path|\n\n");

  // A group: no usage block.
  std::string group = ReadFile(tree / "tool-users.md");
  EXPECT_EQ(group.find("```"), std::string::npos) << group;
  EXPECT_NE(group.find("### Inherited"), std::string::npos) << group;

  // The root: its long text, its own persistent flags as local ones, hidden flags left out.
  std::string top = ReadFile(tree / "tool.md");
  EXPECT_NE(top.find("## Synopsis\n\nThe long text of the tool.\n\n```\ntool [flags]\n```\n\n"),
            std::string::npos)
      << top;
  // CLI11 adds help before the fixture adds any option, yet it is expected between database and
  // port, which shows that rows are sorted by name.
  EXPECT_NE(top.find("|config|c|config file path|\n|database|d|database path|\n"
                     "|help|h|Print this help message and exit|\n|port|p|port to listen on|\n"),
            std::string::npos)
      << top;
  EXPECT_EQ(top.find("secret"), std::string::npos);
  EXPECT_EQ(top.find("### Inherited"), std::string::npos);
}

// The filter drops positional arguments, which belong in the usage line and not in the table. The
// help row comes from CLI11 itself.
TEST_F(DocsTreeTest, FlagsTableInNameOrder) {
  const CLI::App* add = root_.get_subcommand("users")->get_subcommand("add");
  EXPECT_EQ(
      generateFlagsTable(add->get_options([](const CLI::Option* o) { return o->nonpositional(); })),
      "| Name | Shorthand | Usage |\n|------|-----------|-------|\n"
      "|help|h|Print this help message and exit|\n"
      "|lockPassword|l|lock password|\n");
}

TEST_F(DocsTreeTest, Documented) {
  EXPECT_TRUE(IsDocumented(*root_.get_subcommand("users"), runs_));
  EXPECT_FALSE(IsDocumented(*root_.get_subcommand("docs"), runs_));
  EXPECT_FALSE(IsDocumented(*root_.get_subcommand("empty"), runs_));
  EXPECT_EQ(CommandPath(*root_.get_subcommand("users")->get_subcommand("add")), "tool users add");
}

// The expected order compares names without their extension: "dirvane" is a prefix of the others
// and leads, then "-" sorts before "_". With extensions, "dirvane-config.md" would come ahead of
// "dirvane.md". A directory and a file with another prefix give no entry, and a file in a
// subdirectory is linked without that subdirectory.
TEST(PrintTocTest, ListsPageFilesBelowTheDirectoryInByteOrder) {
  testutil::TempTree tree;
  tree.Write("dirvane.md", "");
  tree.Write("dirvane-users-add.md", "");
  tree.Write("sub/dirvane-config.md", "");
  tree.Write("dirvane_x.txt", "");
  tree.Write("readme.md", "");
  tree.Mkdir("dirvane-dir");
  errors::Result<std::string> toc = printToc(tree.path());
  ASSERT_TRUE(toc.ok()) << toc.error().message();
  EXPECT_EQ(*toc,
            "* [dirvane](cli/dirvane.md)\n"
            "* [dirvane config](cli/dirvane-config.md)\n"
            "* [dirvane users add](cli/dirvane-users-add.md)\n"
            "* [dirvane_x](cli/dirvane_x.md)\n"
            "\n");
}

// The system's error number must survive in the error, not just a message, so that a caller can
// tell a missing directory from other failures.
TEST(PrintTocTest, MissingDirectoryIsAnError) {
  testutil::TempTree tree;
  errors::Result<std::string> toc = printToc(tree / "missing");
  ASSERT_FALSE(toc.ok());
  EXPECT_EQ(toc.error().errnum(), ENOENT);
}

}  // namespace
}  // namespace dirvane::cmd

/*
 * Checks the path functions with tables of literal inputs and results, touching no file system.
 * Most tables are walked by a loop that prints the input on a mismatch, so one run shows each
 * failing row. Clean and Within are also asked a second time on cleaned input, which must not
 * change the answer. The cases centre on the edges: empty strings, repeated and trailing slashes,
 * and ".." with nothing left to cancel.
 */
#include "backend/fileutils/slashpath.h"

#include <gtest/gtest.h>

#include <string>

namespace dirvane::fileutils::slashpath {
namespace {

struct Case {
  std::string in;
  std::string want;
};

// A ".." cancels the name before it, but not another "..": "../a/.." comes back to "..", while
// "../.." stays whole. In a rooted path the surplus is dropped, so "/../a/../../b" is "/b". Names
// such as "..." and "..b" merely begin with dots and are kept.
TEST(SlashPathTest, Clean) {
  const Case kCases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"../a/..", ".."},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a/../../b", "/b"},
      {"/a/b/../../..", "/"},
      {"/abc/./def/../ghi/", "/abc/ghi"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"a/..b/c", "a/..b/c"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
    // Cleaning is idempotent: a second pass never changes a clean path.
    EXPECT_EQ(Clean(Clean(c.in)), c.want) << "Clean twice (\"" << c.in << "\")";
  }
}

// The slash put in front makes the input rooted before it is cleaned: "a/../../b" is read as
// "/a/../../b", where the first ".." removes "a" and the second has nothing to remove.
TEST(SlashPathTest, CleanAbsNeverClimbsAboveRoot) {
  const Case kCases[] = {
      {"", "/"},       {".", "/"},        {"..", "/"},         {"../etc/passwd", "/etc/passwd"},
      {"a/b", "/a/b"}, {"/a/b/", "/a/b"}, {"a/../../b", "/b"}, {"//x//..//y", "/y"},
  };
  for (const Case& c : kCases) EXPECT_EQ(CleanAbs(c.in), c.want) << "CleanAbs(\"" << c.in << "\")";
}

TEST(SlashPathTest, Join) {
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"", "b"}), "b");
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"a/", "/b"}), "a/b");
  EXPECT_EQ(Join({"/users", "alice"}), "/users/alice");
  // Elements are joined before cleaning, so a later ".." can undo an earlier element: "/srv//../x"
  // loses "srv". Join does not confine its result to the first element.
  EXPECT_EQ(Join({"/srv", "/../x"}), "/x");
  EXPECT_EQ(Join({"/", "/"}), "/");
  EXPECT_EQ(Join({"a", "..", "..", "c"}), "../c");
}

// Base ignores trailing slashes but Dir cuts at the last one, so for "a/b/" they give "b" and
// "a/b" and do not add up to the input. Ext takes a name that starts with its only dot as all
// extension, and a final dot as the extension ".".
TEST(SlashPathTest, BaseDirExt) {
  struct Row {
    std::string in, base, dir, ext;
  };
  const Row kRows[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"///", "/", "/", ""},
      {"a", "a", ".", ""},
      {"/a", "a", "/", ""},
      {"a/b/", "b", "a/b", ""},
      {"/a/b.txt", "b.txt", "/a", ".txt"},
      {"/a/b.tar.gz", "b.tar.gz", "/a", ".gz"},
      {"/a.d/b", "b", "/a.d", ""},
      {"/a/.env", ".env", "/a", ".env"},
      {"/a/b.", "b.", "/a", "."},
      {"x//y", "y", "x", ""},
  };
  for (const Row& r : kRows) {
    EXPECT_EQ(Base(r.in), r.base) << "Base(\"" << r.in << "\")";
    EXPECT_EQ(Dir(r.in), r.dir) << "Dir(\"" << r.in << "\")";
    EXPECT_EQ(Ext(r.in), r.ext) << "Ext(\"" << r.in << "\")";
  }
}

TEST(SlashPathTest, IsAbs) {
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs("./a"));
}

// Rows with two clean paths are compared directly, the others through CleanAbs. The second
// expectation passes clean forms only, so it takes the direct way for each row and both ways must
// agree.
TEST(SlashPathTest, WithinComparesWholeElementsOfTheCleanForms) {
  struct Case {
    std::string_view root, path;
    bool within;
  };
  const Case kCases[] = {
      // Clean input.
      {"/docs", "/docs", true},
      {"/docs", "/docs/a", true},
      {"/docs", "/docs/a/b", true},
      {"/docs", "/docs-private", false},
      {"/docs", "/docs-private/a", false},
      {"/docs", "/doc", false},
      {"/docs", "/", false},
      {"/a/b", "/a", false},
      {"/", "/", true},
      {"/", "/anything", true},
      // Trailing and doubled slashes.
      {"/docs/", "/docs", true},
      {"/docs/", "/docs/a", true},
      {"/docs", "/docs/", true},
      {"/docs//", "/docs-private", false},
      {"//docs", "/docs//a//", true},
      {"/", "//", true},
      // "." and "..", which count for what they mean, never for their letters.
      {"/docs", "/docs/../etc", false},
      {"/docs", "/docs/./a", true},
      {"/docs", "/docs/a/..", true},
      {"/docs", "/docs/a/../..", false},
      {"/docs", "/etc/../docs/a", true},
      {"/docs/..", "/etc", true},  // the root is "/"
      {"/docs", "/../../docs/a", true},
      {"/docs", "/docs/..a", true},  // a name that begins with dots is a name
      // Relative paths are read from "/", and "" is "/".
      {"docs", "/docs/a", true},
      {"/docs", "docs/a", true},
      {"", "/a", true},
      {"/a", "", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Within(c.root, c.path), c.within) << c.root << " " << c.path;
    // The same answer as comparing the clean forms, whatever the spelling.
    EXPECT_EQ(Within(CleanAbs(c.root), CleanAbs(c.path)), c.within) << c.root << " " << c.path;
  }
}

}  // namespace
}  // namespace dirvane::fileutils::slashpath

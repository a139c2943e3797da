#include "backend/fileutils/slashpath.h"

#include <gtest/gtest.h>

#include <string>

namespace dirvane::fileutils::slashpath {
namespace {

struct Case {
  std::string in;
  std::string want;
};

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
  EXPECT_EQ(Join({"/srv", "/../x"}), "/x");
  EXPECT_EQ(Join({"/", "/"}), "/");
  EXPECT_EQ(Join({"a", "..", "..", "c"}), "../c");
}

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

TEST(SlashPathTest, WithinComparesWholeElements) {
  struct Case {
    std::string_view root, path;
    bool within;
  };
  const Case kCases[] = {
      {"/docs", "/docs", true},
      {"/docs", "/docs/a", true},
      {"/docs", "/docs/a/b", true},
      {"/docs", "/docs-private", false},
      {"/docs", "/doc", false},
      {"/docs", "/", false},
      {"/", "/", true},
      {"/", "/anything", true},
      {"/a/b", "/a", false},
      {"", "/a", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Within(c.root, c.path), c.within) << c.root << " " << c.path;
  }
}

}  // namespace
}  // namespace dirvane::fileutils::slashpath

/*
 * Checks path comparison, version naming and file writing against real files in a temporary tree.
 * The first test needs no file system, since checkParent takes only two path strings. The other
 * two build a tree, wrap its root in a BasePathFs and pass paths as that view sees them, so
 * "/docs/a" means docs/a below the temporary root.
 */
#include "backend/files/operations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "backend/testutil/temp_tree.h"

namespace dirvane::files {
namespace {

TEST(CheckParentTest, OnlyADestinationInsideTheSourceIsRefused) {
  struct Case {
    std::string src, dst;
    bool inside;
  };
  // A shared string prefix is not enough: "/a" holds "/a/b" but not "/ab". Equal paths do not
  // count as inside, and dot elements are resolved before comparing, so "/a/../b" counts as "/b".
  const Case cases[] = {
      {"/a", "/a/b", true},       {"/a", "/a/b/c", true},    {"/a/", "/a/b", true},
      {"/a", "/ab", false},       {"/a", "/a.txt", false},   {"/ab", "/a", false},
      {"/a", "/b/a", false},      {"/a/b", "/a", false},     {"/a", "/a", false},
      {"/a/./b", "/a/b/c", true}, {"/a/../b", "/b/c", true}, {"/", "/x", true},
  };
  for (const Case& c : cases) {
    errors::Error err = checkParent(c.src, c.dst);
    EXPECT_EQ(err.Is(errors::Kind::kSourceIsParent), c.inside) << c.src << " -> " << c.dst;
    if (!c.inside) {
      EXPECT_TRUE(err.ok()) << c.src << " -> " << c.dst << ": " << err.message();
    }
  }
  // Paths that cannot be compared fail, and not as "source is parent".
  errors::Error err = checkParent("/a", "b");
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(err.Is(errors::Kind::kSourceIsParent));
}

TEST(AddVersionSuffixTest, TheFirstFreeNumberedName) {
  testutil::TempTree tmp;
  tmp.Write("docs/report.pdf", "");
  tmp.Write("docs/report(1).pdf", "");
  tmp.Write("docs/a.tar.gz", "");
  tmp.Write("docs/README", "");
  tmp.Mkdir("photos");
  fileutils::BasePathFs fs(tmp.path());
  // The number goes before the last extension only, and at the end when there is none. report.pdf
  // and report(1).pdf are both taken, which leaves 2.
  const std::pair<std::string, std::string> cases[] = {
      {"/docs/free.pdf", "/docs/free.pdf"},
      {"/docs/report.pdf", "/docs/report(2).pdf"},
      {"/docs/a.tar.gz", "/docs/a.tar(1).gz"},
      {"/docs/README", "/docs/README(1)"},
      {"/photos", "/photos(1)"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(addVersionSuffix(path, fs), want) << path;
}

TEST(WriteFileTest, WritesThroughMissingParentsAndTagsTheResult) {
  testutil::TempTree tmp;
  fileutils::BasePathFs fs(tmp.path());
  const std::string body = "hello";
  // Lets the source deliver its bytes once; the next call answers 0, which ends the input.
  bool given = false;
  auto st =
      writeFile(fs, "/new/dir/a.txt", [&](char* buf, std::size_t n) -> errors::Result<std::size_t> {
        if (given) return std::size_t{0};
        given = true;
        std::memcpy(buf, body.data(), std::min(n, body.size()));
        return body.size();
      });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(tmp.Read("new/dir/a.txt"), "hello");
  const std::string tag = ETagOf(*st);
  EXPECT_TRUE(tag.front() == '"' && tag.back() == '"') << tag;
  EXPECT_TRUE(tag.ends_with("5\"")) << tag;  // the size comes last
}

}  // namespace
}  // namespace dirvane::files

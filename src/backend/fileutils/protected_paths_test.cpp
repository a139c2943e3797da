#include "backend/fileutils/protected_paths.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "backend/testutil/temp_tree.h"

namespace dirvane::fileutils {
namespace {

// The tree's own path with its links resolved, so expected host paths can be written out.
std::string RealDir(const testutil::TempTree& tree) {
  char real[PATH_MAX];
  if (::realpath(tree.path().c_str(), real) == nullptr) return tree.path();
  return real;
}

TEST(ProtectedPathsTest, RefusesTheServerFilesAndNothingNextToThem) {
  testutil::TempTree tree;
  ASSERT_FALSE(tree.path().empty());
  const std::string root = RealDir(tree) + "/root";
  tree.Mkdir("root/cache/ab");
  ProtectedPaths set(root);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    set.AddFile(root + "/dirvane.db" + std::string(suffix));
  }
  set.AddTree(root + "/cache/");
  set.AddFile(root + "/logs/dv.log");
  set.AddFamily(root + "/logs/dv-", 23, ".log");

  struct Case {
    std::string path;
    bool refused;
  };
  const Case kCases[] = {
      {root + "/dirvane.db", true},
      {root + "/dirvane.db/", true},  // a trailing slash names the same entry
      {root + "/dirvane.db-wal", true},
      {root + "/dirvane.db-shm", true},
      {root + "/dirvane.db-journal", true},
      {root + "/dirvane.dbx", false},  // a longer name is another file
      {root + "/dirvane.d", false},
      {root + "/dirvane.db-wal2", false},
      {root + "/sub/dirvane.db", false},
      {root + "/cache", true},
      {root + "/cache/", true},
      {root + "/cache/ab/cd.bin", true},
      {root + "/cachex", false},
      {root + "/cache.txt", false},
      {root + "/logs/dv.log", true},
      {root + "/logs/dv-2026-12-23T02-15-10.123.log", true},
      {root + "/logs/dv-2026-12-23T02-15-10.1234.log", false},  // not a stamp's length
      {root + "/logs/dv-2026-12-23T02/15-10.123.log", false},   // in another directory
      {root + "/logs/dv-2026-12-23T02-15-10.123.txt", false},
      {root + "/logs/dv.log.old", false},
      {root + "/logs", false},
      {root, false},
      {"/", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(set.Refuses(c.path), c.refused) << c.path;

  // What lies below a directory decides whether a rename of it needs a closer look.
  EXPECT_TRUE(set.AnyWithin(root));
  EXPECT_TRUE(set.AnyWithin(root + "/"));
  EXPECT_TRUE(set.AnyWithin(root + "/logs"));
  EXPECT_TRUE(set.AnyWithin(root + "/cache/ab"));  // inside a refused tree
  EXPECT_TRUE(set.AnyWithin("/"));
  EXPECT_FALSE(set.AnyWithin(root + "/docs"));
  EXPECT_FALSE(set.AnyWithin(root + "/cach"));
  EXPECT_FALSE(set.AnyWithin(root + "/log"));
}

TEST(ProtectedPathsTest, RelativePathsAreTakenFromTheWorkingDirectory) {
  testutil::TempTree tree;
  ASSERT_FALSE(tree.path().empty());
  const std::string dir = RealDir(tree);
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  ProtectedPaths set(".");
  set.AddFile("./dirvane.db");
  set.AddTree("cache");
  set.AddFamily("dv-", 3, ".log");
  ASSERT_EQ(::chdir(previous), 0);

  EXPECT_TRUE(set.Refuses(dir + "/dirvane.db"));
  EXPECT_TRUE(set.Refuses(dir + "/cache/x"));
  EXPECT_TRUE(set.Refuses(dir + "/dv-abc.log"));
  EXPECT_FALSE(set.Refuses(dir + "/dv-ab.log"));
  EXPECT_FALSE(set.Refuses("./dirvane.db"));
}

TEST(ProtectedPathsTest, LinksAreResolvedOnceAtTheStart) {
  testutil::TempTree tree;
  ASSERT_FALSE(tree.path().empty());
  const std::string dir = RealDir(tree);
  tree.Mkdir("data");
  tree.Symlink(dir + "/data", "served");
  tree.Mkdir("elsewhere");
  tree.Symlink(dir + "/elsewhere", "data/linked-cache");

  // The root is given through a link and the database by its real path: the views see the
  // database under the link's name.
  ProtectedPaths through_link(dir + "/served");
  through_link.AddFile(dir + "/data/dirvane.db");
  EXPECT_TRUE(through_link.Refuses(dir + "/served/dirvane.db"));
  EXPECT_TRUE(through_link.Refuses(dir + "/data/dirvane.db"));

  // The other way round: the real root, the database named through the link.
  ProtectedPaths real_root(dir + "/data");
  real_root.AddFile(dir + "/served/dirvane.db");
  real_root.AddFamily(dir + "/served/dv-", 2, ".log");
  EXPECT_TRUE(real_root.Refuses(dir + "/data/dirvane.db"));
  EXPECT_TRUE(real_root.Refuses(dir + "/data/dv-01.log"));

  // A tree named through a link inside the root is refused under both names.
  ProtectedPaths cache(dir + "/data");
  cache.AddTree(dir + "/data/linked-cache");
  EXPECT_TRUE(cache.Refuses(dir + "/data/linked-cache/k"));
  EXPECT_TRUE(cache.Refuses(dir + "/elsewhere/k"));
  EXPECT_FALSE(cache.Refuses(dir + "/data/k"));
}

TEST(ProtectedPathsTest, AnEmptySetRefusesNothing) {
  ProtectedPaths set("/srv");
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.Refuses("/srv/dirvane.db"));
  EXPECT_FALSE(set.AnyWithin("/"));
  set.AddFile("");
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace dirvane::fileutils

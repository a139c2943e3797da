#include "backend/fileutils/base_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace dirvane::fileutils {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fileutils_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(BasePathFsTest, RealPathStaysBelowRoot) {
  BasePathFs fs("/srv/data");
  EXPECT_EQ(fs.RealPath(""), "/srv/data");
  EXPECT_EQ(fs.RealPath("/"), "/srv/data");
  EXPECT_EQ(fs.RealPath("docs/a.txt"), "/srv/data/docs/a.txt");
  EXPECT_EQ(fs.RealPath("/docs/../a.txt"), "/srv/data/a.txt");
  EXPECT_EQ(fs.RealPath("../../etc/passwd"), "/srv/data/etc/passwd");
  EXPECT_EQ(fs.RealPath("/a/b/../../../.."), "/srv/data");

  EXPECT_EQ(BasePathFs("/srv/data/").RealPath("x"), "/srv/data/x");
  EXPECT_EQ(BasePathFs("/").RealPath("../x"), "/x");
  EXPECT_EQ(BasePathFs("").RealPath("x/.."), "/");
}

TEST(BasePathFsTest, MkdirAllCreatesParentsWithModeAndAcceptsExisting) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  mode_t old_mask = ::umask(022);
  BasePathFs fs(tmp.path() + "/root");

  ASSERT_TRUE(fs.MkdirAll("/a/b/c", 0750).ok());
  EXPECT_EQ(ModeOf(tmp.path() + "/root"), 0750u);
  EXPECT_EQ(ModeOf(tmp.path() + "/root/a/b"), 0750u);
  EXPECT_EQ(ModeOf(tmp.path() + "/root/a/b/c"), 0750u);

  // The umask applies: 0777 becomes 0755.
  ASSERT_TRUE(fs.MkdirAll("/a/d", 0777).ok());
  EXPECT_EQ(ModeOf(tmp.path() + "/root/a/d"), 0755u);

  // Existing directories are fine; a climbing name lands inside the root.
  EXPECT_TRUE(fs.MkdirAll("/a/b/c", 0700).ok());
  EXPECT_EQ(ModeOf(tmp.path() + "/root/a/b/c"), 0750u);
  ASSERT_TRUE(fs.MkdirAll("../../escaped", 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() + "/root/escaped"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/escaped"));
  ::umask(old_mask);
}

TEST(BasePathFsTest, MkdirAllHostFailures) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  std::string file = tmp.path() + "/file";
  std::ofstream(file) << "x";

  errors::Error err = MkdirAllHost(file, 0700);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.kind(), errors::Kind::kHost);
  EXPECT_EQ(err.errnum(), ENOTDIR);

  err = MkdirAllHost(file + "/sub/dir", 0700);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.errnum(), ENOTDIR);

  EXPECT_TRUE(MkdirAllHost(tmp.path() + "/x//y/", 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() + "/x/y"));
}

}  // namespace
}  // namespace dirvane::fileutils

// Test support for the file information: a temporary tree seen through a view, a checker that
// records what it was asked, and small readers of listings and times.
#ifndef DIRVANE_BACKEND_FILES_FILE_INFO_TESTING_H_
#define DIRVANE_BACKEND_FILES_FILE_INFO_TESTING_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/files/file_info.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::files::testing {

namespace json = boost::json;
using testutil::TempTree;

// Refuses the paths in `refused` and records every path it was asked about.
class RecordingChecker : public Checker {
 public:
  bool Check(std::string_view path) const override {
    asked.emplace_back(path);
    return refused.count(std::string(path)) == 0;
  }
  bool MayRefuseWithin(std::string_view) const override { return !refused.empty(); }

  std::set<std::string> refused;
  mutable std::vector<std::string> asked;
};

// The keys of `o` in their order.
inline std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// The entry of the listing of `dir` called `name`; null when there is none.
inline const FileInfo* Item(const FileInfo& dir, std::string_view name) {
  for (const FileInfo& item : dir.Listing->Items) {
    if (item.Name == name) return &item;
  }
  return nullptr;
}

inline fileutils::TimePoint MTime(const struct stat& st) {
  return fileutils::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

inline void SetMTime(const std::string& path, time_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A temporary tree seen through a view, asked through a recording checker.
class FileInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  FileOptions Options(std::string path, bool expand = true) {
    FileOptions opts;
    opts.Fs = fs_;
    opts.Path = std::move(path);
    opts.Expand = expand;
    opts.Modify = true;
    opts.Checker = &checker_;
    return opts;
  }

  FileInfo Get(std::string path, bool expand = true) {
    errors::Result<FileInfo> info = NewFileInfo(Options(path, expand));
    EXPECT_TRUE(info.ok()) << path << ": " << info.error().message();
    return info.ok() ? std::move(info).value() : FileInfo{};
  }

  TempTree tmp_;
  std::shared_ptr<const fileutils::BasePathFs> fs_ =
      std::make_shared<const fileutils::BasePathFs>(tmp_.path());
  RecordingChecker checker_;
};

}  // namespace dirvane::files::testing

#endif  // DIRVANE_BACKEND_FILES_FILE_INFO_TESTING_H_

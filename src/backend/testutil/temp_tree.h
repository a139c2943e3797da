// Test support: a directory tree made for one test in a fresh temporary directory and
// removed afterwards, with helpers that build files, links and pipes inside it.
#ifndef DIRVANE_BACKEND_TESTUTIL_TEMP_TREE_H_
#define DIRVANE_BACKEND_TESTUTIL_TEMP_TREE_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace dirvane::testutil {

class TempTree {
 public:
  // A new directory below `base` (the system's temporary directory when empty); path() is
  // empty when it could not be made.
  explicit TempTree(const std::string& base = "") {
    std::string dir = base.empty() ? std::filesystem::temp_directory_path().string() : base;
    std::string tmpl = dir + "/dirvane_test.XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempTree() {
    if (path_.empty()) return;
    std::error_code ec;
    // Give back permissions a test took away, so that everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Writes `content` to `rel`, creating parent directories; gives the file's full path.
  std::string Write(std::string_view rel, std::string_view content) const {
    std::filesystem::path p = *this / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }
  // Makes `rel` with its parents; gives its full path.
  std::string Mkdir(std::string_view rel) const {
    std::string full = *this / rel;
    std::filesystem::create_directories(full);
    return full;
  }
  // A symbolic link at `rel` holding `target` as given.
  void Symlink(std::string_view target, std::string_view rel) const {
    std::error_code ec;
    std::filesystem::create_symlink(std::string(target), *this / rel, ec);
  }
  void Fifo(std::string_view rel) const { ::mkfifo((*this / rel).c_str(), 0644); }
  void Chmod(std::string_view rel, mode_t mode) const { ::chmod((*this / rel).c_str(), mode); }
  // A file of `size` bytes that takes no disk space.
  void Sparse(std::string_view rel, off_t size) const {
    Write(rel, "");
    if (::truncate((*this / rel).c_str(), size) != 0) std::abort();
  }
  std::string Read(std::string_view rel) const {
    std::ifstream in(*this / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(std::string_view rel) const {
    struct stat st;
    return ::lstat((*this / rel).c_str(), &st) == 0;
  }
  struct stat Lstat(std::string_view rel) const {
    struct stat st = {};
    ::lstat((*this / rel).c_str(), &st);
    return st;
  }

 private:
  std::string path_;
};

}  // namespace dirvane::testutil

#endif  // DIRVANE_BACKEND_TESTUTIL_TEMP_TREE_H_

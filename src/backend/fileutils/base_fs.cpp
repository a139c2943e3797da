#include "backend/fileutils/base_fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "backend/fileutils/slashpath.h"

namespace dirvane::fileutils {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

BasePathFs::BasePathFs(std::string root) : root_(std::move(root)) {}

std::string BasePathFs::RealPath(std::string_view name) const {
  // Cleaning `name` as an absolute path first is what keeps the result below the root: no
  // ".." survives to climb out of it.
  std::string inside = slashpath::CleanAbs(name);
  if (root_.empty()) return inside;
  return slashpath::Join({root_, inside});
}

errors::Error BasePathFs::MkdirAll(std::string_view name, mode_t mode) const {
  return MkdirAllHost(RealPath(name), mode);
}

errors::Error MkdirAllHost(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Error::Host(ENOTDIR, "mkdir", path);
  }

  // Create the parent first, then this element; trailing slashes are not an element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
    if (parent_end > 0) DV_RETURN_IF_ERROR(MkdirAllHost(path.substr(0, parent_end), mode));
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process (or a symlink to a directory) may have made it in the meantime.
    if (err == EEXIST && IsDirectory(path)) return {};
    return errors::Error::Host(err, "mkdir", path);
  }
  return {};
}

}  // namespace dirvane::fileutils

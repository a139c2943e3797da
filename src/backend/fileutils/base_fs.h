// A view of the host file system rooted at one directory. Every name given to it is taken as
// a slash path relative to the root and cannot leave it.
#ifndef DIRVANE_BACKEND_FILEUTILS_BASE_FS_H_
#define DIRVANE_BACKEND_FILEUTILS_BASE_FS_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "backend/errors/errors.h"

namespace dirvane::fileutils {

class BasePathFs {
 public:
  // `root` is a host path; it need not exist.
  explicit BasePathFs(std::string root);

  const std::string& root() const { return root_; }

  // The host path of `name`: the root joined with the cleaned absolute form of `name`.
  std::string RealPath(std::string_view name) const;

  // Creates `name` and its missing parents with `mode` (before the umask). Existing
  // directories are not an error.
  errors::Error MkdirAll(std::string_view name, mode_t mode) const;

 private:
  std::string root_;
};

// Creates a host directory and its missing parents with `mode` (before the umask).
errors::Error MkdirAllHost(const std::string& path, mode_t mode);

}  // namespace dirvane::fileutils

#endif  // DIRVANE_BACKEND_FILEUTILS_BASE_FS_H_

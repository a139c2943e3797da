// Host paths that no user may reach whatever the access rules say: the server's own database,
// its cache and its logs, when they lie below the root that users' views are carved from. A
// user whose scope covers them could otherwise download the signing key with the database.
//
// The set is built once at start-up and only read afterwards, by every request at once. Its
// test is purely lexical, so it is cheap enough to run for every entry of a listing: the
// configured paths are made absolute and clean once, and their symbolic links are resolved
// once too, so that a root or a file named through a link still matches the paths the views
// give.
#ifndef DIRVANE_BACKEND_FILEUTILS_PROTECTED_PATHS_H_
#define DIRVANE_BACKEND_FILEUTILS_PROTECTED_PATHS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dirvane::fileutils {

class ProtectedPaths {
 public:
  // `root` is the host directory below which users' views lie. Paths added later that lie
  // below its resolved form are also known under its form as given, which is the form the
  // views use.
  explicit ProtectedPaths(std::string_view root);

  // Refuses the entry at `path` itself (it need not exist yet). Relative paths are taken
  // from the working directory.
  void AddFile(std::string_view path);
  // Refuses the directory at `path` and everything below it.
  void AddTree(std::string_view path);
  // Refuses every entry whose path is `prefix`, then exactly `middle_size` bytes without a
  // "/", then `suffix`: the stamped names of rotated files ("/var/dv-" + stamp + ".log").
  void AddFamily(std::string_view prefix, std::size_t middle_size, std::string_view suffix);

  // Whether `host_path`, an absolute, lexically clean host path such as a view's RealPath
  // gives, is refused. Trailing slashes are ignored.
  bool Refuses(std::string_view host_path) const;
  // Whether anything refused lies at or below the host directory `host_dir` (same form), or
  // `host_dir` itself is refused.
  bool AnyWithin(std::string_view host_dir) const;

  bool empty() const { return files_.empty() && trees_.empty() && families_.empty(); }

 private:
  struct Family {
    std::string prefix;
    std::size_t middle_size;
    std::string suffix;
  };

  // The absolute clean form of `path`, the form with its links resolved, and each of them
  // moved from one form of the root to the other where it lies below it.
  std::vector<std::string> Forms(std::string_view path) const;

  std::vector<std::string> roots_;
  std::vector<std::string> files_;
  std::vector<std::string> trees_;
  std::vector<Family> families_;
};

}  // namespace dirvane::fileutils

#endif  // DIRVANE_BACKEND_FILEUTILS_PROTECTED_PATHS_H_

// Name resolution below one open directory, the boundary: every symbolic link met on the way
// is followed only while it stays below the boundary, however it is written (relative, "..",
// absolute, nested in other links), and a name that would leave it fails with kOutside. Every
// step is taken relative to a descriptor already resolved, never by a host path, so a
// directory swapped for a link between two steps or two calls cannot lead anywhere else.
//
// The kernel does it in one call where it can (openat2 with RESOLVE_BENEATH). It refuses
// every absolute link, even one that points inside, and older kernels lack the call, so
// both cases fall back to a walk, one element at a time, with a stack of descriptors.
#ifndef DIRVANE_BACKEND_FILEUTILS_INTERNAL_RESOLVE_H_
#define DIRVANE_BACKEND_FILEUTILS_INTERNAL_RESOLVE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "backend/fileutils/protected_paths.h"

namespace dirvane::fileutils::internal {

// The most links one resolution follows, as many as the kernel would; ELOOP beyond.
inline constexpr int kMaxLinks = 40;

// The answer of a resolution that would leave the boundary; every other failure is an errno.
inline constexpr int kOutside = -1;

// A descriptor, closed at the end when owned.
class Fd {
 public:
  Fd() = default;
  static Fd Owned(int fd) { return Fd(fd, true); }
  static Fd Borrowed(int fd) { return Fd(fd, false); }
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }

 private:
  Fd(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_ = -1;
  bool owned_ = false;
};

// The directory that bounds a resolution.
struct Boundary {
  // Open on the directory; O_PATH is enough.
  int fd = -1;
  // Absolute, clean host paths naming it. A link to an absolute path below one of them is
  // taken from the boundary; any other absolute link leads outside.
  const std::vector<std::string>* forms = nullptr;
  // Host paths no link may lead to, though they lie inside; null for none. A name reached
  // through a link whose host path (the first form joined with the elements resolved) is
  // refused answers kOutside.
  const ProtectedPaths* protect = nullptr;
};

// Where a name ends up: the directory holding its last element, and that element's name.
struct Located {
  Fd dir;
  // "." when the name is the directory `dir` itself.
  std::string leaf;
  // Whether `leaf` exists, and if so its own attributes (a link not followed).
  bool exists = false;
  struct stat st = {};
};

// Resolves `rel`, a slash path relative to the boundary, into `out`; answers 0, an errno or
// kOutside. With `follow_last` a link in the last place is followed as well, so `out->leaf` is
// no link when the answer was found (it may become one later; callers then use calls that do
// not follow it, and try again). A missing last element is no failure (`exists` is false); a
// missing directory before it is ENOENT.
int Locate(const Boundary& b, std::string_view rel, bool follow_last, Located* out);

// The walk alone, one element at a time, whatever the kernel offers.
int Walk(const Boundary& b, std::string_view rel, bool follow_last, Located* out);

// Opens `rel` with open(2) `flags` and `mode`; O_NOFOLLOW keeps a link in the last place from
// being followed.
struct OpenResult {
  int fd = -1;
  // 0, an errno, or kOutside.
  int err = 0;
};
OpenResult Open(const Boundary& b, std::string_view rel, int flags, mode_t mode);

// The host path of an open descriptor, as the kernel names it; empty when it cannot tell.
std::string PathOfFd(int fd);

// Turns the kernel's one-call resolution off (or on again), so that tests reach the walk.
void SetFastPathForTesting(bool enabled);

}  // namespace dirvane::fileutils::internal

#endif  // DIRVANE_BACKEND_FILEUTILS_INTERNAL_RESOLVE_H_

#include "backend/fileutils/internal/resolve.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "backend/fileutils/file.h"

namespace dirvane::fileutils::internal {
namespace {

// Off once the kernel has said it has no openat2, or while a test wants the walk.
std::atomic<bool> g_fast_path{true};

// openat2 answers EAGAIN when a rename elsewhere might have moved what ".." means while it
// resolved; a few tries settle that, and the walk, which never asks the kernel about "..",
// takes over after them.
constexpr int kAgainTries = 4;

constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// The descriptor, or minus the errno.
// With `no_links`, any link on the way fails with ELOOP, for the walk to look at.
int Openat2(int dir, const char* path, int flags, mode_t mode, bool no_links) {
  struct open_how how = {};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = kBeneath | (no_links ? RESOLVE_NO_SYMLINKS : 0);
  for (int tries = 0;;) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && ++tries < kAgainTries) continue;
    if (err == ENOSYS) g_fast_path.store(false, std::memory_order_relaxed);
    return -err;
  }
}

// The answers of openat2 after which the walk must decide: an absolute link (which may point
// inside) or a ".." that climbs out (which a later element may undo no more than the walk
// allows), a kernel or a sandbox without the call, and a resolution raced too often.
bool WalkDecides(int err, const Boundary& b) {
  return err == EXDEV || err == ENOSYS || err == EAGAIN || err == EPERM ||
         (err == ELOOP && b.protect != nullptr);
}

bool HasDotDot(std::string_view rel) {
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    if (rel.substr(at, slash - at) == "..") return true;
    at = slash + 1;
  }
  return false;
}

// Puts the elements of `path` in front of `pending`, in order.
void PushFront(std::string_view path, std::deque<std::string>* pending) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending->push_front(std::move(*it));
}

// What is left of the absolute `target` after the form of the boundary it begins with, or
// nothing when it begins with none of them. Compared element by element: "//" and "/./" are
// no elements, and a ".." within the form's length matches nothing.
std::optional<std::string> BelowBoundary(const std::vector<std::string>* forms,
                                         std::string_view target) {
  if (forms == nullptr) return std::nullopt;
  for (const std::string& form : *forms) {
    std::string_view rest = target;
    std::string_view want = form;
    bool matched = true;
    while (true) {
      while (want.starts_with('/')) want.remove_prefix(1);
      if (want.empty()) break;
      const std::size_t want_end = std::min(want.find('/'), want.size());
      std::string_view part;
      do {
        while (rest.starts_with('/')) rest.remove_prefix(1);
        const std::size_t end = std::min(rest.find('/'), rest.size());
        part = rest.substr(0, end);
        rest.remove_prefix(end);
      } while (part == ".");
      if (part != want.substr(0, want_end)) {
        matched = false;
        break;
      }
      want.remove_prefix(want_end);
    }
    if (matched) return std::string(rest);
  }
  return std::nullopt;
}

int ReadLinkAt(int dir, const std::string& name, std::string* target) {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      *target = std::move(buf);
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

// Whether the name that the walk came to through a link, `names` below the boundary and then
// `leaf`, is one of the protected paths.
bool Protected(const Boundary& b, bool via_link, const std::vector<std::string>& names,
               std::string_view leaf) {
  if (b.protect == nullptr || !via_link || b.forms == nullptr || b.forms->empty()) return false;
  std::string host = b.forms->front();
  for (const std::string& name : names) {
    if (host.empty() || host.back() != '/') host.push_back('/');
    host.append(name);
  }
  if (leaf != ".") {
    if (host.empty() || host.back() != '/') host.push_back('/');
    host.append(leaf);
  }
  return b.protect->Refuses(host);
}

void Finish(std::vector<Fd>* stack, int boundary, std::string leaf, bool exists,
            const struct stat& st, Located* out) {
  if (stack->empty()) {
    out->dir = Fd::Borrowed(boundary);
  } else {
    out->dir = std::move(stack->back());
  }
  out->leaf = std::move(leaf);
  out->exists = exists;
  out->st = st;
}

// The directory itself as the result, with its attributes.
int FinishDir(std::vector<Fd>* stack, int boundary, Located* out) {
  const int dir = stack->empty() ? boundary : stack->back().get();
  struct stat st;
  if (::fstat(dir, &st) != 0) return errno;
  Finish(stack, boundary, ".", true, st, out);
  return 0;
}

}  // namespace

Fd::Fd(Fd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (owned_) (void)CloseDescriptor(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

Fd::~Fd() {
  if (owned_) (void)CloseDescriptor(fd_);
}

int Walk(const Boundary& b, std::string_view rel, bool follow_last, Located* out) {
  // The directories entered below the boundary, innermost last; ".." leaves the innermost.
  std::vector<Fd> stack;
  std::deque<std::string> pending;
  PushFront(rel, &pending);
  int links = 0;
  // The names of the directories on the stack, and whether a link led there: for the
  // protected paths.
  std::vector<std::string> names;
  bool via_link = false;
  auto finish_dir = [&]() -> int {
    if (Protected(b, via_link, names, ".")) return kOutside;
    return FinishDir(&stack, b.fd, out);
  };
  // Each element is looked at before it is entered, and entered without following a link, so
  // what is entered is what was looked at or the step fails and is taken again.
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    const int dir = stack.empty() ? b.fd : stack.back().get();
    if (name == "..") {
      if (stack.empty()) return kOutside;
      stack.pop_back();
      names.pop_back();
      if (last) return finish_dir();
      continue;
    }
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT || !last) return err;
      if (Protected(b, via_link, names, name)) return kOutside;
      Finish(&stack, b.fd, std::move(name), false, {}, out);
      return 0;
    }
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      if (++links > kMaxLinks) return ELOOP;
      via_link = true;
      std::string target;
      if (int err = ReadLinkAt(dir, name, &target); err != 0) {
        // No longer a link: it was swapped meanwhile; look at it again.
        if (err != EINVAL) return err;
        pending.push_front(std::move(name));
        continue;
      }
      if (target.empty()) return ENOENT;
      if (target.front() == '/') {
        std::optional<std::string> rest = BelowBoundary(b.forms, target);
        if (!rest) return kOutside;
        stack.clear();
        names.clear();
        PushFront(*rest, &pending);
        if (pending.empty()) return finish_dir();
      } else {
        PushFront(target, &pending);
        // A target of nothing but "." elements names the directory holding the link.
        if (pending.empty()) return finish_dir();
      }
      continue;
    }
    if (last) {
      if (Protected(b, via_link, names, name)) return kOutside;
      Finish(&stack, b.fd, std::move(name), true, st, out);
      return 0;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    const int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Swapped for something else since it was looked at: look again, a bounded number of
      // times, since each look may meet another swap.
      if ((err == ELOOP || err == ENOTDIR) && ++links <= kMaxLinks) {
        pending.push_front(std::move(name));
        continue;
      }
      return err;
    }
    stack.push_back(Fd::Owned(fd));
    names.push_back(std::move(name));
  }
  return finish_dir();
}

int Locate(const Boundary& b, std::string_view rel, bool follow_last, Located* out) {
  while (rel.starts_with('/')) rel.remove_prefix(1);
  while (rel.ends_with('/')) rel.remove_suffix(1);
  if (!g_fast_path.load(std::memory_order_relaxed) || HasDotDot(rel)) {
    return Walk(b, rel, follow_last, out);
  }
  if (rel.empty() || rel == ".") {
    std::vector<Fd> none;
    return FinishDir(&none, b.fd, out);
  }
  const std::size_t slash = rel.rfind('/');
  const std::string leaf(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  Fd dir = Fd::Borrowed(b.fd);
  if (slash != std::string_view::npos) {
    const std::string parent(rel.substr(0, slash));
    const int fd = Openat2(b.fd, parent.c_str(), O_PATH | O_DIRECTORY, 0, b.protect != nullptr);
    if (fd < 0) {
      if (WalkDecides(-fd, b)) return Walk(b, rel, follow_last, out);
      return -fd;
    }
    dir = Fd::Owned(fd);
  }
  if (leaf == ".") {
    std::vector<Fd> one;
    one.push_back(std::move(dir));
    return FinishDir(&one, b.fd, out);
  }
  struct stat st;
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err != ENOENT) return err;
    out->dir = std::move(dir);
    out->leaf = leaf;
    out->exists = false;
    out->st = {};
    return 0;
  }
  if (S_ISLNK(st.st_mode) && follow_last) return Walk(b, rel, follow_last, out);
  out->dir = std::move(dir);
  out->leaf = leaf;
  out->exists = true;
  out->st = st;
  return 0;
}

OpenResult Open(const Boundary& b, std::string_view rel, int flags, mode_t mode) {
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (g_fast_path.load(std::memory_order_relaxed)) {
    const std::string path = rel.empty() ? std::string(".") : std::string(rel);
    const int fd = Openat2(b.fd, path.c_str(), flags, mode, b.protect != nullptr);
    if (fd >= 0) return {fd, 0};
    if (!WalkDecides(-fd, b)) return {-1, -fd};
  }
  const bool follow = (flags & O_NOFOLLOW) == 0;
  for (int tries = 0; tries <= kMaxLinks; ++tries) {
    Located at;
    if (int err = Walk(b, rel, follow, &at); err != 0) return {-1, err};
    int fd;
    do {
      fd = ::openat(at.dir.get(), at.leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return {fd, 0};
    // A link in the last place that was none when the walk looked: walk again.
    if (errno != ELOOP || !follow) return {-1, errno};
  }
  return {-1, ELOOP};
}

std::string PathOfFd(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target;
  if (ReadLinkAt(AT_FDCWD, link, &target) != 0 || !target.starts_with('/')) return {};
  // An entry removed meanwhile is named with a suffix; its name is no longer its path.
  if (target.ends_with(" (deleted)")) return {};
  return target;
}

void SetFastPathForTesting(bool enabled) { g_fast_path.store(enabled, std::memory_order_relaxed); }

}  // namespace dirvane::fileutils::internal

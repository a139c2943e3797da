// Test support: runs a piece of a test as an unprivileged user. The suite runs as root in CI,
// and root reads and lists anything, so a test about files a user cannot read forks a child
// that drops to uid and gid 65534 first. Run by anyone else, the child keeps its user.
#ifndef DIRVANE_BACKEND_TESTUTIL_AS_NOBODY_H_
#define DIRVANE_BACKEND_TESTUTIL_AS_NOBODY_H_

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace dirvane::testutil {

inline constexpr uid_t kNobody = 65534;

// Gives the tree at `path` (everything below it, links themselves included) to the user the
// child runs as, so that it may enter the tree. Does nothing unless run as root.
inline void GiveToNobody(const std::string& path) {
  if (::geteuid() != 0) return;
  ::lchown(path.c_str(), kNobody, kNobody);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::lchown(it->path().c_str(), kNobody, kNobody);
  }
}

struct ChildResult {
  // The child ran `fn` to its end as the unprivileged user.
  bool ran = false;
  std::string output;
};

// Runs `fn` in a forked child (as uid/gid 65534 when run as root) and hands back the text it
// answered. The child leaves with _exit, so nothing of the test framework runs twice.
inline ChildResult RunAsNobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(2);
    }
    std::string out = fn();
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(3);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    result.output.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace dirvane::testutil

#endif  // DIRVANE_BACKEND_TESTUTIL_AS_NOBODY_H_

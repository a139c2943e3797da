#include "backend/decoder/confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace dirvane::decoder {
namespace {

// The ceiling of processor time over a worker's whole life; a worker near it retires (see
// RunWorker) and the server starts a fresh one.
constexpr rlim_t kLifetimeCpuSeconds = 3600;

// Sets a limit, never above the one the worker was started with (an administrator's ulimit
// stays the bound when it is the tighter).
errors::Error SetLimit(int resource, rlim_t soft, rlim_t hard, const char* name) {
  rlimit now{};
  if (::getrlimit(resource, &now) != 0) return errors::Error::Host(errno, "getrlimit", name);
  if (now.rlim_max != RLIM_INFINITY && hard > now.rlim_max) hard = now.rlim_max;
  if (soft > hard) soft = hard;
  rlimit lim{soft, hard};
  if (::setrlimit(resource, &lim) != 0) return errors::Error::Host(errno, "setrlimit", name);
  return {};
}

struct FilterFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

// Found by running every decoder on every kind of file the tests make under strace -f, then
// kept to what was called: memory, threads and their synchronisation, reading, read-only opens
// (the font configuration of SVG and PDF text, libraries' data files), the clock and sleeps,
// the limits, and the worker's own socket (and its wait for it). What was called and may fail:
// isatty on standard error (ioctl), umask, getpeername, orc's writable code files in /tmp (it does
// without).
constexpr int kAllowed[] = {
    SCMP_SYS(read),
    SCMP_SYS(pread64),
    SCMP_SYS(write),
    SCMP_SYS(sendto),
    SCMP_SYS(recvmsg),
    SCMP_SYS(close),
    SCMP_SYS(lseek),
    SCMP_SYS(newfstatat),
    SCMP_SYS(fcntl),
    SCMP_SYS(dup),
    SCMP_SYS(getdents64),
    SCMP_SYS(access),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(mprotect),
    SCMP_SYS(madvise),
    SCMP_SYS(brk),
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(sched_yield),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(getuid),
    SCMP_SYS(getrandom),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(getrusage),
    SCMP_SYS(prlimit64),
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(prctl),
};

}  // namespace

errors::Error ApplyLimits(const Limits& limits) {
  DV_RETURN_IF_ERROR(SetLimit(RLIMIT_AS, limits.address_space, limits.address_space, "RLIMIT_AS"));
  DV_RETURN_IF_ERROR(
      SetLimit(RLIMIT_CPU, limits.cpu_seconds_per_job, kLifetimeCpuSeconds, "RLIMIT_CPU"));
  // Nothing is written to a file, and a crash leaves no core of a user's picture behind.
  DV_RETURN_IF_ERROR(SetLimit(RLIMIT_FSIZE, 0, 0, "RLIMIT_FSIZE"));
  DV_RETURN_IF_ERROR(SetLimit(RLIMIT_CORE, 0, 0, "RLIMIT_CORE"));
  return {};
}

errors::Error StartJobClock(const Limits& limits) {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return errors::Error::Host(errno, "getrusage", "");
  const rlim_t used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1;
  const rlim_t soft = used + limits.cpu_seconds_per_job;
  if (soft >= kLifetimeCpuSeconds) {
    return errors::Error::Message("preview decoder used up its processor time");
  }
  return SetLimit(RLIMIT_CPU, soft, kLifetimeCpuSeconds, "RLIMIT_CPU");
}

errors::Result<bool> RestrictOpens() {
  // Reading, and the rights a read-only decoder never needs, all handled so that none is left
  // to the defaults; the ruleset is of the first Landlock version, which every kernel with
  // Landlock knows.
  constexpr std::uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  constexpr std::uint64_t kHandled = kRead | LANDLOCK_ACCESS_FS_EXECUTE |
                                     LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                                     LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                     LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                                     LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = kHandled;
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return false;
    return errors::Error::Host(errno, "landlock_create_ruleset", "");
  }
  const int rules = static_cast<int>(ruleset);
  for (const char* tree : kReadableTrees) {
    const int dir = ::open(tree, O_PATH | O_CLOEXEC);
    if (dir < 0) continue;  // not on this system
    struct stat st {};
    landlock_path_beneath_attr beneath{};
    // A file (ld.so.cache) takes only the rights of files.
    beneath.allowed_access =
        ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) ? kRead : LANDLOCK_ACCESS_FS_READ_FILE;
    beneath.parent_fd = dir;
    const long rc =
        ::syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
    const int saved = errno;
    ::close(dir);
    if (rc != 0) {
      ::close(rules);
      return errors::Error::Host(saved, "landlock_add_rule", tree);
    }
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_landlock_restrict_self, rules, 0) != 0) {
    const int saved = errno;
    ::close(rules);
    return errors::Error::Host(saved, "landlock_restrict_self", "");
  }
  ::close(rules);
  return true;
}

errors::Error LoadFilter() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return errors::Error::Host(errno, "prctl", "PR_SET_NO_NEW_PRIVS");
  }
  std::unique_ptr<void, FilterFree> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!filter) return errors::Error::Message("seccomp_init failed");
  for (int call : kAllowed) {
    if (int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, call, 0); rc != 0) {
      return errors::Error::Host(-rc, "seccomp_rule_add", "");
    }
  }
  // Threads, never processes. clone3 takes its flags in memory a filter cannot read, so it is
  // refused as unknown, and the C library falls back to clone, whose flags it can.
  if (int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
      rc != 0) {
    return errors::Error::Host(-rc, "seccomp_rule_add", "clone3");
  }
  if (int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
      rc != 0) {
    return errors::Error::Host(-rc, "seccomp_rule_add", "clone");
  }
  // Opens for reading only: no file is made, changed or truncated.
  constexpr scmp_datum_t kWriting =
      O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
  if (int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                                SCMP_A2(SCMP_CMP_MASKED_EQ, kWriting, 0));
      rc != 0) {
    return errors::Error::Host(-rc, "seccomp_rule_add", "openat");
  }
  if (int rc = seccomp_load(filter.get()); rc != 0) {
    return errors::Error::Host(-rc, "seccomp_load", "");
  }
  return {};
}

}  // namespace dirvane::decoder

#include "backend/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/process/look_path.h"

extern char** environ;

namespace dirvane::process {
namespace {

// Start and wait failures are reported as plain messages: a hook or login command that
// cannot run is a server-side failure, whatever errno says about the program's file.
errors::Error HostMessage(int errnum, std::string_view op, std::string_view path) {
  return errors::Error::Message(errors::Error::Host(errnum, op, path).message());
}

// The names the rest of the system prints for a child ended by a signal ("signal: killed").
std::string SignalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Keeps descriptors off 0, 1 and 2 even when the server runs with one of those closed, so
// that placing one stream in the child cannot overwrite another.
errors::Error MoveAboveStdio(int* fd) {
  if (*fd > STDERR_FILENO) return {};
  const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  ::close(*fd);
  *fd = moved;
  if (moved < 0) return HostMessage(err, "fcntl", "");
  return {};
}

errors::Error MakePipe(int* read_end, int* write_end) {
  int fds[2];
  // Close-on-exec from the start: another thread may be starting a child at the same moment.
  if (::pipe2(fds, O_CLOEXEC) != 0) return HostMessage(errno, "pipe", "");
  *read_end = fds[0];
  *write_end = fds[1];
  errors::Error err = MoveAboveStdio(read_end);
  if (err.ok()) err = MoveAboveStdio(write_end);
  if (!err.ok()) {
    CloseFd(read_end);
    CloseFd(write_end);
  }
  return err;
}

bool ContainsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Owns what posix_spawn needs for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
    for (int& fd : child_ends_) CloseFd(&fd);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }
  // The child's end of a pipe; closed in the parent once the child has started.
  void KeepChildEnd(int target, int fd) { child_ends_[target] = fd; }
  void CloseChildEnds() {
    for (int& fd : child_ends_) CloseFd(&fd);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int child_ends_[3] = {-1, -1, -1};
};

// Sets up one standard stream of the child; a pipe's parent end goes to `*parent_end`.
errors::Error SetUpStream(SpawnSetup& setup, int target, Stdio mode, int* parent_end) {
  switch (mode) {
    case Stdio::kInherit:
      return {};
    case Stdio::kNull:
      posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null",
                                       target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      return {};
    case Stdio::kPipe: {
      int read_end = -1;
      int write_end = -1;
      DV_RETURN_IF_ERROR(MakePipe(&read_end, &write_end));
      const bool child_reads = target == STDIN_FILENO;
      *parent_end = child_reads ? write_end : read_end;
      const int child_end = child_reads ? read_end : write_end;
      setup.KeepChildEnd(target, child_end);
      posix_spawn_file_actions_adddup2(setup.actions(), child_end, target);
      return {};
    }
    case Stdio::kStdout:
      if (target != STDERR_FILENO) {
        return errors::Error::Message("exec: only standard error can go to standard output");
      }
      posix_spawn_file_actions_adddup2(setup.actions(), STDOUT_FILENO, STDERR_FILENO);
      return {};
  }
  return {};
}

std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Blocks SIGPIPE in this thread while a child's input is written, and swallows the one a
// write to an exited child raises: the write's EPIPE says all there is to know.
class BrokenPipeGuard {
 public:
  BrokenPipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~BrokenPipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const struct timespec zero {};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  BrokenPipeGuard(const BrokenPipeGuard&) = delete;
  BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace

errors::Result<Process> Process::Start(const ProcessSpec& launch) {
  if (launch.argv.empty()) return errors::Error::Message("exec: no command");
  std::string path = launch.argv[0];
  if (path.find('/') == std::string::npos) {
    errors::Result<std::string> found = LookPath(path);
    if (!found.ok()) return found.error();
    path = std::move(found).value();
  }
  // The C interfaces would silently cut these strings at the NUL.
  bool has_nul = ContainsNul(launch.dir);
  for (const std::string& s : launch.argv) has_nul = has_nul || ContainsNul(s);
  for (const std::string& s : launch.env) has_nul = has_nul || ContainsNul(s);
  if (has_nul) return HostMessage(EINVAL, "fork/exec", path);
  if (!launch.dir.empty()) {
    struct stat st;
    if (::stat(launch.dir.c_str(), &st) != 0) return HostMessage(errno, "chdir", launch.dir);
  }

  Process process;
  SpawnSetup setup;
  if (launch.stdin_descriptor >= 0) {
    posix_spawn_file_actions_adddup2(setup.actions(), launch.stdin_descriptor, STDIN_FILENO);
  } else {
    DV_RETURN_IF_ERROR(SetUpStream(setup, STDIN_FILENO, launch.stdin_mode, &process.stdin_fd_));
  }
  DV_RETURN_IF_ERROR(SetUpStream(setup, STDOUT_FILENO, launch.stdout_mode, &process.stdout_fd_));
  DV_RETURN_IF_ERROR(SetUpStream(setup, STDERR_FILENO, launch.stderr_mode, &process.stderr_fd_));
  // Descriptors opened elsewhere in the server without close-on-exec (by a library, say)
  // must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
  if (!launch.dir.empty())
    posix_spawn_file_actions_addchdir_np(setup.actions(), launch.dir.c_str());

  // The server blocks its stop signals in every thread and may ignore others; a child
  // inherits both across exec unless they are reset here.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(setup.attr(), &empty_mask);
  sigset_t all_signals;
  sigfillset(&all_signals);
  posix_spawnattr_setsigdefault(setup.attr(), &all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (launch.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(setup.attr(), 0);
  }
  posix_spawnattr_setflags(setup.attr(), flags);

  std::vector<char*> argv = CStrings(launch.argv);
  std::vector<char*> envp = CStrings(launch.env);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  setup.CloseChildEnds();
  if (rc != 0) return HostMessage(rc, "fork/exec", path);
  process.pid_ = pid;
  process.group_ = launch.new_process_group;
  // The child is unreaped, so its ID cannot name another process yet.
  // A pidfd is always close-on-exec.
  process.exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return process;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      exit_fd_(std::exchange(other.exit_fd_, -1)),
      waited_(std::exchange(other.waited_, false)),
      group_(std::exchange(other.group_, false)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));  // ends the child this object held
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    exit_fd_ = std::exchange(other.exit_fd_, -1);
    waited_ = std::exchange(other.waited_, false);
    group_ = std::exchange(other.group_, false);
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !waited_) {
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  CloseAll();
}

void Process::CloseStdin() { CloseFd(&stdin_fd_); }

void Process::CloseAll() {
  CloseFd(&stdin_fd_);
  CloseFd(&stdout_fd_);
  CloseFd(&stderr_fd_);
  CloseFd(&exit_fd_);
}

errors::Error Process::Wait(int* exit_code) {
  if (exit_code != nullptr) *exit_code = -1;
  if (pid_ <= 0) return errors::Error::Message("exec: not started");
  if (waited_) return errors::Error::Message("exec: Wait was already called");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return HostMessage(errno, "wait", "");
  waited_ = true;
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (exit_code != nullptr) *exit_code = code;
    if (code == 0) return {};
    return errors::Error::Message("exit status " + std::to_string(code));
  }
  std::string message = "signal: " + SignalName(WTERMSIG(status));
  if (WCOREDUMP(status)) message.append(" (core dumped)");
  return errors::Error::Message(std::move(message));
}

void Process::Signal(int sig) {
  // Until it is reaped the child's ID cannot be reused, so this never hits a stranger.
  if (pid_ > 0 && !waited_) ::kill(pid_, sig);
}

bool Process::Exited() const {
  if (pid_ <= 0 || waited_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its ID (and its group's) stays reserved.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid_;
}

void Process::Terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || waited_) return;
  const pid_t target = group_ ? -pid_ : pid_;
  ::kill(target, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (!Exited() && std::chrono::steady_clock::now() < until) {
    ::usleep(10 * 1000);
  }
  // Sent while the leader is unreaped: the group's ID cannot have passed to anyone else, and
  // members that outlived the leader or ignored SIGTERM are ended too.
  ::kill(target, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
}

errors::Result<std::string> Output(ProcessSpec launch, std::string_view input) {
  launch.stdout_mode = Stdio::kPipe;
  if (!input.empty()) launch.stdin_mode = Stdio::kPipe;
  DV_ASSIGN_OR_RETURN(Process process, Process::Start(launch));

  std::optional<BrokenPipeGuard> pipe_guard;
  if (process.stdin_fd() >= 0) {
    if (input.empty()) {
      process.CloseStdin();
    } else {
      pipe_guard.emplace();
      ::fcntl(process.stdin_fd(), F_SETFL, ::fcntl(process.stdin_fd(), F_GETFL) | O_NONBLOCK);
    }
  }

  // Input and output move in turns as each side is ready: a child that answers before it
  // has read everything must not stall on a full pipe while its input is still pending.
  std::string out;
  bool out_open = true;
  bool err_open = process.stderr_fd() >= 0;
  char buf[65536];
  while (out_open || err_open || process.stdin_fd() >= 0) {
    struct pollfd fds[3];
    nfds_t n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (process.stdin_fd() >= 0) {
      in_slot = static_cast<int>(n);
      fds[n++] = {process.stdin_fd(), POLLOUT, 0};
    }
    if (out_open) {
      out_slot = static_cast<int>(n);
      fds[n++] = {process.stdout_fd(), POLLIN, 0};
    }
    if (err_open) {
      err_slot = static_cast<int>(n);
      fds[n++] = {process.stderr_fd(), POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return HostMessage(errno, "poll", "");
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      const ssize_t w = ::write(process.stdin_fd(), input.data(), input.size());
      if (w >= 0) {
        input.remove_prefix(static_cast<size_t>(w));
        if (input.empty()) process.CloseStdin();
      } else if (errno != EAGAIN && errno != EINTR) {
        // The child stopped reading (EPIPE) or the pipe failed: what it wrote still counts.
        process.CloseStdin();
      }
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      const ssize_t r = ::read(process.stdout_fd(), buf, sizeof buf);
      if (r > 0) {
        out.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_open = false;
      }
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0) {
      // Standard error in a pipe nobody else reads is drained so the child cannot block on it.
      const ssize_t r = ::read(process.stderr_fd(), buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) err_open = false;
    }
  }
  DV_RETURN_IF_ERROR(process.Wait());
  return out;
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace dirvane::process

#include "backend/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/process/look_path.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::process {
namespace {

// Writes an executable or other file of the test with the given permission bits.
std::string WriteMode(const testutil::TempTree& dir, const std::string& name,
                      const std::string& content, mode_t mode) {
  const std::string file = dir.Write(name, content);
  ::chmod(file.c_str(), mode);
  return file;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string RunOutput(const ProcessSpec& launch, std::string_view input = {}) {
  errors::Result<std::string> out = Output(launch, input);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : "";
}

TEST(ProcessTest, ExitStatusAndSignals) {
  struct Case {
    std::string script;
    std::string want_error;  // empty: success
    int want_code;
  };
  const Case kCases[] = {
      {"exit 0", "", 0},
      {"exit 3", "exit status 3", 3},
      {"exit 255", "exit status 255", 255},
      {"kill -KILL $$", "signal: killed", -1},
      {"kill -TERM $$", "signal: terminated", -1},
      {"kill -INT $$", "signal: interrupt", -1},
  };
  for (const Case& c : kCases) {
    errors::Result<Process> p = Process::Start({.argv = {"/bin/sh", "-c", c.script}});
    ASSERT_TRUE(p.ok()) << p.error().message();
    int code = 42;
    errors::Error err = p->Wait(&code);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want_error) << c.script;
    EXPECT_EQ(code, c.want_code) << c.script;
  }
}

TEST(ProcessTest, StartFailures) {
  testutil::TempTree dir;
  const std::string plain = WriteMode(dir, "plain", "data\n", 0644);
  const std::string no_shebang = WriteMode(dir, "no_shebang", "\x01\x02\x03\x04garbage", 0755);
  struct Case {
    ProcessSpec launch;
    std::string want;
  };
  const Case kCases[] = {
      {{.argv = {"dirvane-no-such-program"}},
       R"(exec: "dirvane-no-such-program": executable file not found in $PATH)"},
      {{.argv = {""}}, R"(exec: "": executable file not found in $PATH)"},
      {{.argv = {}}, "exec: no command"},
      {{.argv = {"/nonexistent/prog"}}, "fork/exec /nonexistent/prog: no such file or directory"},
      {{.argv = {plain}}, "fork/exec " + plain + ": permission denied"},
      {{.argv = {no_shebang}}, "fork/exec " + no_shebang + ": exec format error"},
      {{.argv = {"/bin/echo", std::string("a\0b", 3)}}, "fork/exec /bin/echo: invalid argument"},
      {{.argv = {"/bin/true"}, .env = {std::string("A=\0", 3)}},
       "fork/exec /bin/true: invalid argument"},
      {{.argv = {"/bin/true"}, .dir = "/nonexistent"},
       "chdir /nonexistent: no such file or directory"},
      {{.argv = {"/bin/true"}, .stdout_mode = Stdio::kStdout},
       "exec: only standard error can go to standard output"},
  };
  for (const Case& c : kCases) {
    errors::Result<Process> p = Process::Start(c.launch);
    ASSERT_FALSE(p.ok()) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
    // A program that cannot run is a server failure, not a missing resource of the request.
    EXPECT_EQ(p.error().kind(), errors::Kind::kOther) << c.want;
  }
}

TEST(LookPathTest, ErrorsAndSearch) {
  testutil::TempTree dir;
  const std::string tool = WriteMode(dir, "dv-tool", "#!/bin/sh\n", 0755);
  const std::string plain = WriteMode(dir, "dv-plain", "", 0644);
  ::mkdir((dir.path() + "/bin").c_str(), 0755);
  WriteMode(dir, "bin/dv-rel", "#!/bin/sh\n", 0755);

  ScopedEnv path("PATH", "/nonexistent:" + dir.path());
  struct Case {
    std::string file;
    std::string want_path;   // on success
    std::string want_error;  // on failure
  };
  const Case kCases[] = {
      {"dv-tool", tool, ""},
      {tool, tool, ""},
      {"dv-plain", "", R"(exec: "dv-plain": executable file not found in $PATH)"},
      {plain, "", "exec: \"" + plain + "\": permission denied"},
      {dir.path(), "", "exec: \"" + dir.path() + "\": is a directory"},
      {"./dv-missing", "", R"(exec: "./dv-missing": stat ./dv-missing: no such file or directory)"},
      {"a\"b\n\x01\xff", "", R"(exec: "a\"b\n\x01\xff": executable file not found in $PATH)"},
      {"naïve", "", R"(exec: "naïve": executable file not found in $PATH)"},
  };
  for (const Case& c : kCases) {
    errors::Result<std::string> found = LookPath(c.file);
    if (c.want_error.empty()) {
      ASSERT_TRUE(found.ok()) << found.error().message();
      EXPECT_EQ(*found, c.want_path);
    } else {
      ASSERT_FALSE(found.ok()) << c.file;
      EXPECT_EQ(found.error().message(), c.want_error);
    }
  }
}

TEST(LookPathTest, RefusesMatchesThroughRelativeElements) {
  testutil::TempTree dir;
  ::mkdir((dir.path() + "/bin").c_str(), 0755);
  WriteMode(dir, "bin/dv-rel", "#!/bin/sh\n", 0755);
  WriteMode(dir, "dv-here", "#!/bin/sh\n", 0755);
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    ScopedEnv path("PATH", "bin::/usr/bin");
    const char* kWant = "cannot run executable found relative to current directory";
    for (const char* file : {"dv-rel", "dv-here"}) {
      errors::Result<std::string> found = LookPath(file);
      ASSERT_FALSE(found.ok()) << file;
      EXPECT_EQ(found.error().message(), std::string("exec: \"") + file + "\": " + kWant);
    }
    // The absolute elements still work.
    errors::Result<std::string> sh = LookPath("sh");
    ASSERT_TRUE(sh.ok()) << sh.error().message();
    EXPECT_EQ(*sh, "/usr/bin/sh");
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(ProcessTest, EnvironmentAndWorkingDirectory) {
  EXPECT_EQ(RunOutput({.argv = {"/usr/bin/env"}, .env = {"A=1", "B=two words", "C="}}),
            "A=1\nB=two words\nC=\n");
  EXPECT_EQ(RunOutput({.argv = {"/usr/bin/env"}, .env = {}}), "");

  testutil::TempTree dir;
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(RunOutput({.argv = {"/bin/pwd"}, .dir = dir.path()}), std::string(real) + "\n");

  ScopedEnv marker("DV_PROCESS_TEST_MARKER", "x y");
  const std::vector<std::string> env = Environ();
  EXPECT_EQ(std::count(env.begin(), env.end(), "DV_PROCESS_TEST_MARKER=x y"), 1);
}

// Fields of /proc/<pid>/status as hexadecimal signal sets.
std::string StatusField(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "(missing)";
}

TEST(ProcessTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  sigset_t stop_signals, old_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask), 0);
  struct sigaction ignore {
  }, old_usr1{}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &old_usr1);
  sigaction(SIGPIPE, &ignore, &old_pipe);

  // The parent really has them blocked and ignored, so the child's zeros mean something.
  const std::string parent =
      RunOutput({.argv = {"/bin/cat", "/proc/" + std::to_string(getpid()) + "/task/" +
                                          std::to_string(gettid()) + "/status"}});
  EXPECT_NE(StatusField(parent, "SigBlk"), "0000000000000000");
  EXPECT_NE(StatusField(parent, "SigIgn"), "0000000000000000");

  const std::string child = RunOutput({.argv = {"/bin/cat", "/proc/self/status"}});
  EXPECT_EQ(StatusField(child, "SigBlk"), "0000000000000000");
  // Signals 32 and 33 belong to the C library's thread machinery: its posix_spawn leaves them
  // ignored, and every program that uses them installs its own handlers at start. All the
  // others must be at their defaults.
  const unsigned long long ignored = std::stoull(StatusField(child, "SigIgn"), nullptr, 16);
  const unsigned long long kLibcReserved = (1ULL << (32 - 1)) | (1ULL << (33 - 1));
  EXPECT_EQ(ignored & ~kLibcReserved, 0u) << StatusField(child, "SigIgn");

  // A child that had inherited the blocked SIGTERM would survive sending it to itself.
  errors::Result<Process> p = Process::Start({.argv = {"/bin/sh", "-c", "kill -TERM $$; exit 7"}});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Wait().message(), "signal: terminated");

  sigaction(SIGUSR1, &old_usr1, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(ProcessTest, NoDescriptorLeaks) {
  // One descriptor opened the careless way, and the pipes of another running child.
  const int careless = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(careless, 2);
  errors::Result<Process> other = Process::Start({.argv = {"/bin/cat"},
                                                  .stdin_mode = Stdio::kPipe,
                                                  .stdout_mode = Stdio::kPipe,
                                                  .stderr_mode = Stdio::kPipe});
  ASSERT_TRUE(other.ok()) << other.error().message();

  // The shell reports which of the numbers it was given are open in it; 1 is a control.
  const std::string out = RunOutput(
      {.argv = {"/bin/sh", "-c", "for n; do [ -e /proc/self/fd/$n ] && echo $n; done; :", "sh", "1",
                std::to_string(careless), std::to_string(other->stdin_fd()),
                std::to_string(other->stdout_fd()), std::to_string(other->stderr_fd()), "3", "4",
                "5"}});
  EXPECT_EQ(out, "1\n");
  ::close(careless);

  // The other child sees the end of its input, which it would not if a copy of the pipe's
  // write end had leaked into the shell.
  other->CloseStdin();
  EXPECT_TRUE(other->Wait().ok());
}

TEST(ProcessTest, OutputKeepsBothDirectionsMoving) {
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(RunOutput({.argv = {"/bin/cat"}}, big), big);

  // Standard error in a pipe is drained as well; the child writes far more than a pipe holds.
  EXPECT_EQ(RunOutput({.argv = {"/bin/sh", "-c", "head -c 1000000 /dev/zero >&2; echo done"},
                       .stderr_mode = Stdio::kPipe}),
            "done\n");
  EXPECT_EQ(
      RunOutput({.argv = {"/bin/sh", "-c", "echo a; echo b >&2"}, .stderr_mode = Stdio::kStdout}),
      "a\nb\n");

  // A child that ends without reading: the unread input is no error and no SIGPIPE here.
  EXPECT_EQ(RunOutput({.argv = {"/bin/sh", "-c", "echo early"}}, big), "early\n");

  errors::Result<std::string> failed = Output({.argv = {"/bin/sh", "-c", "echo out; exit 2"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "exit status 2");
}

bool Reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ProcessTest, UnwaitedChildIsKilledAndReaped) {
  pid_t pid;
  {
    errors::Result<Process> p = Process::Start({.argv = {"/bin/sleep", "600"}});
    ASSERT_TRUE(p.ok()) << p.error().message();
    pid = p->pid();
    ASSERT_FALSE(Reaped(pid));
  }
  EXPECT_TRUE(Reaped(pid));

  errors::Result<Process> signalled = Process::Start({.argv = {"/bin/sleep", "600"}});
  ASSERT_TRUE(signalled.ok()) << signalled.error().message();
  signalled->Signal(SIGTERM);
  EXPECT_EQ(signalled->Wait().message(), "signal: terminated");
  signalled->Signal(SIGTERM);  // after the wait: a no-op, not a signal to a reused ID

  errors::Result<Process> first = Process::Start({.argv = {"/bin/sleep", "600"}});
  errors::Result<Process> second = Process::Start({.argv = {"/bin/true"}});
  ASSERT_TRUE(first.ok() && second.ok());
  const pid_t first_pid = first->pid();
  *first = std::move(*second);  // replaces, and so ends, the sleeping child
  EXPECT_TRUE(Reaped(first_pid));
  EXPECT_TRUE(first->Wait().ok());
  EXPECT_EQ(first->Wait().message(), "exec: Wait was already called");
}

// Whether `pid` still runs (a zombie waiting for its parent has ended).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

TEST(ProcessTest, TerminateEndsTheWholeGroup) {
  struct Case {
    const char* name;
    bool group;
    bool background_survives;
  };
  // The shell ignores SIGTERM, so only SIGKILL after the grace ends it; its background child
  // goes too only when the signals reach the group.
  const Case kCases[] = {{"group", true, false}, {"child only", false, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    errors::Result<Process> started =
        Process::Start({.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 1000 & echo $!; wait"},
                        .stdout_mode = Stdio::kPipe,
                        .new_process_group = c.group});
    ASSERT_TRUE(started.ok()) << started.error().message();
    Process p = std::move(started).value();
    std::string pid_text;
    char ch;
    while (::read(p.stdout_fd(), &ch, 1) == 1 && ch != '\n') pid_text.push_back(ch);
    const pid_t background = static_cast<pid_t>(std::stol(pid_text));
    ASSERT_TRUE(Running(background));
    EXPECT_FALSE(p.Exited());
    p.Terminate(std::chrono::milliseconds(200));
    EXPECT_TRUE(p.Exited());
    EXPECT_EQ(p.Wait().message(), "exec: Wait was already called");
    // The background child was reparented; give its end a moment to be seen.
    for (int i = 0; i < 200 && Running(background) && !c.background_survives; ++i) {
      ::usleep(10 * 1000);
    }
    EXPECT_EQ(Running(background), c.background_survives);
    if (c.background_survives) ::kill(background, SIGKILL);
  }
}

TEST(ProcessTest, ExitDescriptorTellsTheEnd) {
  // The child closes its output and lives on: only the exit descriptor can tell it has ended.
  ProcessSpec launch;
  launch.argv = {"/bin/sh", "-c", "exec >&-; read line"};
  launch.stdin_mode = Stdio::kPipe;
  launch.stdout_mode = Stdio::kPipe;
  errors::Result<Process> started = Process::Start(launch);
  ASSERT_TRUE(started.ok()) << started.error().message();
  Process& p = *started;
  if (p.exit_fd() < 0) GTEST_SKIP() << "no pidfd on this kernel";
  char c;
  ASSERT_EQ(::read(p.stdout_fd(), &c, 1), 0);  // its output has ended
  pollfd alive{p.exit_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&alive, 1, 0), 0);
  EXPECT_FALSE(p.Exited());
  p.CloseStdin();  // read gives up: the shell ends
  pollfd ended{p.exit_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 10000), 1);
  EXPECT_TRUE(p.Exited());
  int code = -1;
  EXPECT_FALSE(p.Wait(&code).ok());
  EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace dirvane::process

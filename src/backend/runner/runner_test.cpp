#include "backend/runner/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/fileutils/base_fs.h"
#include "backend/log/log.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::runner {
namespace {

using std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(20);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Log lines, kept for the test to look at; shared with the sink the logger owns.
struct CapturedLog {
  std::mutex mu;
  std::vector<std::string> lines;

  void Clear() {
    std::lock_guard lock(mu);
    lines.clear();
  }
  bool Has(const std::string& needle) {
    std::lock_guard lock(mu);
    for (const std::string& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Polls until a line holds `needle` (a background waiter logs on its own schedule).
  bool WaitFor(const std::string& needle) {
    const auto deadline = steady_clock::now() + kPatience;
    while (steady_clock::now() < deadline) {
      if (Has(needle)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

class CaptureSink : public log::Sink {
 public:
  explicit CaptureSink(std::shared_ptr<CapturedLog> log) : log_(std::move(log)) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(log_->mu);
    log_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<CapturedLog> log_;
};

// A test script that appends its arguments and hook variables to `out`, one per line.
constexpr const char* kRecorder = R"(#!/bin/sh
out="$1"; shift
{
  echo "argc=$#"
  for a in "$@"; do echo "arg=$a"; done
  echo "FILE=$FILE"
  echo "SCOPE=$SCOPE"
  echo "TRIGGER=$TRIGGER"
  echo "USERNAME=$USERNAME"
  echo "DESTINATION=$DESTINATION"
  echo "INHERITED=$DV_RUNNER_TEST_INHERITED"
} >> "$out"
)";

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected host paths are compared as text, so the directory must already be clean.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(tmp_.path().c_str(), real), nullptr);
    dir_ = real;
    scope_dir_ = dir_ + "/root/users/alice";
    ASSERT_TRUE(fileutils::MkdirAllHost(scope_dir_, 0755).ok());
    recorder_ = WriteScript("record.sh", kRecorder);
    log_path_ = dir_ + "/log";

    user_.Username = "alice";
    user_.Scope = "/users/alice";
    user_.Fs = std::make_shared<const fileutils::BasePathFs>(scope_dir_);

    settings_ = std::make_shared<settings::Settings>();
    runner_.Enabled = true;
    runner_.Settings = settings_;

    captured_ = std::make_shared<CapturedLog>();
    log::SetSink(std::make_unique<CaptureSink>(captured_));
    ::setenv("DV_RUNNER_TEST_INHERITED", "from the server", 1);
  }

  void TearDown() override {
    EXPECT_TRUE(log::SetDestination("stderr").ok());
    ::unsetenv("DV_RUNNER_TEST_INHERITED");
  }

  std::string WriteScript(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The recorder, appending to the test's log, with `args` after it.
  std::string Record(const std::string& args) const {
    return recorder_ + " " + log_path_ + (args.empty() ? "" : " " + args);
  }

  // An operation that notes in the log that it ran.
  Runner::Operation NoteOperation(errors::Error result = {}) {
    return [this, result] {
      std::ofstream(log_path_, std::ios::app) << "operation\n";
      return result;
    };
  }

  errors::Error RunHook(std::string_view event, std::string_view path,
                        std::string_view destination = {}) {
    return runner_.RunHook(NoteOperation(), event, path, destination, user_);
  }

  testutil::TempTree tmp_;
  std::string dir_;
  std::string scope_dir_;
  std::string recorder_;
  std::string log_path_;
  users::User user_;
  std::shared_ptr<settings::Settings> settings_;
  Runner runner_;
  std::shared_ptr<CapturedLog> captured_;
};

TEST_F(RunnerTest, RunsBeforeOperationAfterWithTheVariables) {
  ::setenv("FILE", "stale value from the server", 1);
  settings_->Commands["before_copy"] = {
      Record("$FILE ${DESTINATION} pre${TRIGGER}post $USERNAME$SCOPE $DV_RUNNER_TEST_INHERITED "
             "[$DV_RUNNER_TEST_UNSET] $ ${ \\$FILE '$FILE'")};
  settings_->Commands["after_copy"] = {Record("second")};
  const std::string source = "/docs/a b; rm -rf x $(id) `id` \"q\".txt";

  errors::Error err = RunHook("copy", source, "/dst/../dst/c.txt");
  ::unsetenv("FILE");
  ASSERT_TRUE(err.ok()) << err.message();

  const std::string full_source = scope_dir_ + source;
  const std::string full_dest = scope_dir_ + "/dst/c.txt";
  const std::string vars_before = "FILE=" + full_source + "\nSCOPE=/users/alice\n" +
                                  "TRIGGER=before_copy\nUSERNAME=alice\nDESTINATION=" + full_dest +
                                  "\nINHERITED=from the server\n";
  const std::string vars_after = "FILE=" + full_source + "\nSCOPE=/users/alice\n" +
                                 "TRIGGER=after_copy\nUSERNAME=alice\nDESTINATION=" + full_dest +
                                 "\nINHERITED=from the server\n";
  const std::string before_args = Lines({
      "argc=10",
      "arg=" + full_source,  // spaces and shell syntax stay inside one argument
      "arg=" + full_dest,
      "arg=prebefore_copypost",
      "arg=alice/users/alice",
      "arg=from the server",
      "arg=[]",
      "arg=$",
      "arg=",                // a "${" without its "}" is dropped
      "arg=" + full_source,  // the splitter's escape is gone before expansion
      "arg=" + full_source,
  });
  EXPECT_EQ(ReadFile(log_path_),
            before_args + vars_before + "operation\n" + "argc=1\narg=second\n" + vars_after);
}

TEST_F(RunnerTest, EventWithoutDestinationGetsTheScope) {
  settings_->Commands["before_upload"] = {Record("")};
  ASSERT_TRUE(RunHook("upload", "/new.txt").ok());
  const std::string log = ReadFile(log_path_);
  EXPECT_NE(log.find("FILE=" + scope_dir_ + "/new.txt\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DESTINATION=" + scope_dir_ + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TRIGGER=before_upload\n"), std::string::npos) << log;
  EXPECT_TRUE(captured_->Has("[INFO] Blocking Command: \"" + Record("") + "\""));
}

TEST_F(RunnerTest, DisabledRunnerOnlyRunsTheOperation) {
  runner_.Enabled = false;
  settings_->Commands["before_upload"] = {Record("before")};
  settings_->Commands["after_upload"] = {Record("after"), "dirvane-no-such-program"};
  ASSERT_TRUE(RunHook("upload", "/a.txt").ok());
  EXPECT_EQ(ReadFile(log_path_), "operation\n");
}

TEST_F(RunnerTest, FailuresStopTheHook) {
  const std::string kill_self = WriteScript("kill_self.sh", "#!/bin/sh\nkill -TERM $$\n");
  struct Case {
    std::string name;
    std::string event;
    std::vector<std::string> before, after;
    std::string want_error;
    std::string want_log;
  };
  const Case kCases[] = {
      {"failing before command",
       "delete",
       {"sh -c 'exit 1'", Record("before")},
       {Record("after")},
       "exit status 1",
       ""},
      {"failing after command",
       "save",
       {},
       {kill_self, Record("after")},
       "signal: terminated",
       "operation\n"},
      {"before list stops at its first failure",
       "save",
       {Record("first"), "false", Record("third")},
       {},
       "exit status 1",
       "argc=1\narg=first\n"},
      {"unparsable line",
       "upload",
       {"echo \"abc"},
       {},
       "error parsing command: EOF found when expecting closing quote.",
       ""},
      {"program not on the search path",
       "rename",
       {"dirvane-no-such-program --flag"},
       {},
       R"(exec: "dirvane-no-such-program": executable file not found in $PATH)",
       ""},
      {"lone ampersand", "copy", {"&"}, {}, "no command contained in ''", ""},
  };
  for (const Case& c : kCases) {
    ::unlink(log_path_.c_str());
    settings_->Commands.clear();
    settings_->Commands["before_" + c.event] = c.before;
    settings_->Commands["after_" + c.event] = c.after;
    errors::Error err = RunHook(c.event, "/f");
    EXPECT_EQ(err.message(), c.want_error) << c.name;
    std::string log = ReadFile(log_path_);
    // Only the first lines of each recorder entry matter here.
    std::string shortened;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("argc=", 0) == 0 || line.rfind("arg=", 0) == 0 || line == "operation") {
        shortened += line + "\n";
      }
    }
    EXPECT_EQ(shortened, c.want_log) << c.name;
  }

  // An operation's own failure ends the hook before the after commands.
  settings_->Commands["after_delete"] = {Record("after")};
  ::unlink(log_path_.c_str());
  errors::Error err =
      runner_.RunHook(NoteOperation(errors::ErrPermissionDenied), "delete", "/f", "", user_);
  EXPECT_TRUE(err.Is(errors::Kind::kPermissionDenied));
  EXPECT_EQ(ReadFile(log_path_), "operation\n");
}

TEST_F(RunnerTest, AmpersandOnlyAtTheVeryEndMakesALineNonBlocking) {
  // A blank after the final "&" keeps the line blocking and "&" is an argument of its own.
  settings_->Commands["before_save"] = {Record("a & ")};
  ASSERT_TRUE(RunHook("save", "/f").ok());
  EXPECT_EQ(ReadFile(log_path_).substr(0, 23), "argc=2\narg=a\narg=&\nFILE");
  EXPECT_TRUE(captured_->Has("[INFO] Blocking Command: \"" + Record("a &") + "\""));

  // Attached to the last word, or after blanks, it is removed along with the blanks.
  for (const std::string& line : {Record("b&"), Record("b  \t&")}) {
    captured_->Clear();
    settings_->Commands["before_save"] = {line};
    ASSERT_TRUE(RunHook("save", "/f").ok());
    EXPECT_TRUE(captured_->Has("[INFO] Nonblocking Command: \"" + Record("b") + "\"")) << line;
  }
  // Both background recorders finish before the directory goes away.
  const auto deadline = steady_clock::now() + kPatience;
  const auto count_b = [&] {
    const std::string log = ReadFile(log_path_);
    size_t n = 0;
    for (size_t at = log.find("arg=b\n"); at != std::string::npos; at = log.find("arg=b\n", at + 1))
      ++n;
    return n;
  };
  while (count_b() < 2 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(count_b(), 2u);
}

TEST_F(RunnerTest, NonBlockingCommandDoesNotHoldTheCaller) {
  const std::string gate = dir_ + "/gate";
  const std::string done = dir_ + "/done";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The command cannot finish before the test opens the gate.
  const std::string script =
      WriteScript("wait_for_gate.sh", "#!/bin/sh\nread line < \"$1\"\necho \"$line\" > \"$2\"\n");
  settings_->Commands["after_upload"] = {script + " " + gate + " " + done + " &"};

  // Writing to the gate waits for the script to open it; polling keeps the test from hanging
  // if it never does.
  const auto open_gate = [&] {
    const auto deadline = steady_clock::now() + kPatience;
    int fd = -1;
    while (fd < 0 && steady_clock::now() < deadline) {
      fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0) return false;
    const bool wrote = ::write(fd, "open\n", 5) == 5;
    ::close(fd);
    return wrote;
  };

  std::future<errors::Error> hook =
      std::async(std::launch::async, [&] { return RunHook("upload", "/f"); });
  if (hook.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the hook waited for its non-blocking command";
    open_gate();
  }
  errors::Error err = hook.get();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(log_path_), "operation\n");
  EXPECT_FALSE(Exists(done));
  EXPECT_TRUE(
      captured_->Has("[INFO] Nonblocking Command: \"" + script + " " + gate + " " + done + "\""));

  // The command was started and runs to its end on its own.
  ASSERT_TRUE(open_gate());
  const auto deadline = steady_clock::now() + kPatience;
  while (ReadFile(done) != "open\n" && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReadFile(done), "open\n");
}

TEST_F(RunnerTest, NonBlockingFailuresAreLoggedNotReturned) {
  settings_->Commands["before_delete"] = {"sh -c 'exit 4' &"};
  ASSERT_TRUE(RunHook("delete", "/f").ok());
  EXPECT_EQ(ReadFile(log_path_), "operation\n");
  EXPECT_TRUE(
      captured_->WaitFor("[INFO] Nonblocking Command \"sh -c exit 4\" failed: exit status 4"));

  // A start that fails after the program was found is returned as well as logged.
  const std::string broken = WriteScript("broken", "\x01\x02\x03 not a program");
  settings_->Commands["before_delete"] = {broken + " &"};
  ::unlink(log_path_.c_str());
  errors::Error err = RunHook("delete", "/f");
  EXPECT_EQ(err.message(), "fork/exec " + broken + ": exec format error");
  EXPECT_FALSE(Exists(log_path_));
  EXPECT_TRUE(captured_->Has("[INFO] Nonblocking Command \"" + broken + "\" failed: fork/exec " +
                             broken + ": exec format error"));
}

TEST_F(RunnerTest, ConfiguredShellGetsTheLineUnchanged) {
  // The recorder stands in for the shell: it sees the line as one final argument.
  settings_->Shell = {recorder_, log_path_};
  settings_->Commands["before_rename"] = {"echo \"$FILE\" $(id) 'x"};
  ASSERT_TRUE(RunHook("rename", "/a.txt", "/b.txt").ok());
  EXPECT_EQ(ReadFile(log_path_).substr(0, 38), "argc=1\narg=echo \"$FILE\" $(id) 'x\nFILE=");

  // A real shell reads the values from its environment; a name full of shell syntax stays
  // inside the value.
  ::unlink(log_path_.c_str());
  settings_->Shell = {"/bin/sh", "-c"};
  settings_->Commands["before_rename"] = {"printf '%s|%s\\n' \"$FILE\" \"$DESTINATION\" > " +
                                          log_path_};
  const std::string tricky = "/$(touch " + dir_ + "/pwned) `touch " + dir_ + "/pwned2`;'\".txt";
  ASSERT_TRUE(RunHook("rename", tricky, "/b c.txt").ok());
  EXPECT_EQ(ReadFile(log_path_), scope_dir_ + tricky + "|" + scope_dir_ + "/b c.txt\noperation\n");
  EXPECT_FALSE(Exists(dir_ + "/pwned"));
  EXPECT_FALSE(Exists(dir_ + "/pwned2"));
}

TEST_F(RunnerTest, NamesThatAreNotUtf8ReachTheCommandByteForByte) {
  // File names are bytes on the host; a hook sees the same bytes in its arguments and in its
  // environment, whether or not a shell is configured, and so do quoted bytes of the line.
  const std::string name = "/x\xff\xfe y.txt";
  const std::string full = scope_dir_ + name;
  settings_->Commands["before_upload"] = {Record("$FILE '\xe9t\xe9' \"${DESTINATION}\"")};
  errors::Error err = RunHook("upload", name, "/d\xff");
  ASSERT_TRUE(err.ok()) << err.message();
  const std::string log = ReadFile(log_path_);
  EXPECT_EQ(log.substr(0, log.find("SCOPE=")),
            Lines({"argc=3", "arg=" + full, "arg=\xe9t\xe9", "arg=" + scope_dir_ + "/d\xff",
                   "FILE=" + full}));
  // The log shows the bytes escaped, so that they cannot garble or forge its lines.
  EXPECT_TRUE(captured_->Has("[INFO] Blocking Command: \"" + recorder_ + " " + log_path_ + " " +
                             scope_dir_ + "/x\\xff\\xfe y.txt \\xe9t\\xe9"));

  ::unlink(log_path_.c_str());
  settings_->Shell = {"/bin/sh", "-c"};
  settings_->Commands["before_upload"] = {"printf '%s|%s' \"$FILE\" \"$DESTINATION\" > " +
                                          log_path_};
  err = RunHook("upload", name, "/d\xff");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(log_path_), full + "|" + scope_dir_ + "/d\xff" + "operation\n");
}

TEST_F(RunnerTest, SandboxedHooksSeeTheScopeAlone) {
  settings_->Exec.SandboxHooks = true;
  settings_->Commands["before_upload"] = {"echo never"};
  // Asked for and not available: the hook fails, and so does the operation it guards.
  errors::Error err = RunHook("upload", "/a.txt");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("sandbox is not available"), std::string::npos) << err.message();
  EXPECT_FALSE(Exists(log_path_));

  errors::Result<sandbox::Host> host = sandbox::DiscoverHost({});
  if (!host.ok()) GTEST_SKIP() << host.error().message();
  if (errors::Error probe = sandbox::Probe(*host); !probe.ok()) GTEST_SKIP() << probe.message();
  sandbox::Runtime runtime;
  runtime.host = *host;
  runner_.Sandbox = &runtime;
  // The unprivileged user of the sandbox must reach and write the scope: the test's own
  // directories open up, never the system's temporary directory above them.
  for (std::string p = scope_dir_; p.size() >= dir_.size(); p = p.substr(0, p.rfind('/'))) {
    ::chmod(p.c_str(), 0755);
  }
  ::chmod(scope_dir_.c_str(), 0777);
  user_.Perm.Create = user_.Perm.Modify = user_.Perm.Rename = user_.Perm.Delete = true;
  settings_->Commands["before_upload"] = {
      "sh -c 'echo \"$FILE|$DESTINATION|$SCOPE|$(id -u)\" > seen.txt'"};
  settings_->Commands["after_upload"] = {"cat /etc/shadow"};
  err = RunHook("upload", "/docs/a.txt");
  // The hook ran where the scope is mounted, as the sandbox's user, and /etc/shadow is empty
  // and unreadable there.
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "exit status 1");
  EXPECT_EQ(ReadFile(log_path_), "operation\n");
  const std::string uid = std::to_string(::geteuid() == 0 ? 65534 : ::geteuid());
  EXPECT_EQ(ReadFile(scope_dir_ + "/seen.txt"),
            "/home/dirvane/docs/a.txt|/home/dirvane|/users/alice|" + uid + "\n");
}

}  // namespace
}  // namespace dirvane::runner

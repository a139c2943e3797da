// The one place the server starts child processes: an argument vector (never a shell), an
// environment, a working directory and the three standard streams. Hook commands, the hook
// login method and the command terminal all go through it.
#ifndef DIRVANE_BACKEND_PROCESS_PROCESS_H_
#define DIRVANE_BACKEND_PROCESS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::process {

enum class Stdio {
  kNull,     // /dev/null
  kPipe,     // a pipe the caller reads or writes
  kInherit,  // the server's own stream
  kStdout,   // standard error only: the same pipe or file as standard output
};

struct ProcessSpec {
  // argv[0] is looked up in PATH when it contains no "/".
  std::vector<std::string> argv{};
  // "KEY=VALUE" entries: the child's whole environment.
  std::vector<std::string> env{};
  // Working directory; empty keeps the server's.
  std::string dir{};
  Stdio stdin_mode = Stdio::kNull;
  // When not -1, the child's standard input is this descriptor (a socket, say) and
  // `stdin_mode` is not looked at. The caller keeps it.
  int stdin_descriptor = -1;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kNull;
  // Starts the child as the leader of a process group of its own, so that it and everything
  // it starts can be ended together (see Terminate).
  bool new_process_group = false;
};

// A started child. Pipes the caller asked for are open until closed or until destruction;
// destroying a Process that was not waited for kills and reaps the child.
class Process {
 public:
  // Starts the child with the default signal dispositions and an empty signal mask (the
  // server blocks its stop signals in every thread). A command that cannot be found or
  // started is an error: "exec: \"name\": executable file not found in $PATH" and the like.
  static errors::Result<Process> Start(const ProcessSpec& launch);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // -1 when the stream is not a pipe or was closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void CloseStdin();

  // Waits for the child to end. A zero exit is no error; otherwise "exit status N" or
  // "signal: <name>", with `exit_code` set to N (or -1 for a signal).
  errors::Error Wait(int* exit_code = nullptr);

  // Sends `sig` to the child if it still runs.
  void Signal(int sig);
  // Whether the child has ended (it is not reaped; Wait still gives its status).
  bool Exited() const;
  // A descriptor that polls readable once the child has ended (a pidfd), so that a caller
  // waiting on other descriptors too learns of the end at once; -1 where the kernel has none.
  // Owned by this object.
  int exit_fd() const { return exit_fd_; }
  // Ends the child and, when it leads a process group, everything else in that group:
  // SIGTERM, then SIGKILL for whatever still runs after `grace`; then reaps the child.
  void Terminate(std::chrono::milliseconds grace);

 private:
  Process() = default;
  void CloseAll();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int exit_fd_ = -1;
  bool waited_ = false;
  bool group_ = false;
};

// Runs a command to its end with `input` on standard input and gives what it wrote to
// standard output. The error is Wait's when the command fails.
errors::Result<std::string> Output(ProcessSpec launch, std::string_view input = {});

// The server's environment as "KEY=VALUE" entries.
std::vector<std::string> Environ();

}  // namespace dirvane::process

#endif  // DIRVANE_BACKEND_PROCESS_PROCESS_H_

#include "backend/runner/runner.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backend/log/log.h"
#include "backend/process/process.h"
#include "backend/runner/parser.h"
#include "backend/strings/strings.h"

namespace dirvane::runner {

using process::Environ;
using process::Process;
using process::ProcessSpec;
using process::Stdio;

namespace {

struct Variable {
  std::string_view name;
  std::string_view value;
};

bool IsAlphaNum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}

// The name of a reference that follows a "$" and how many bytes the reference spans after
// it. An empty name with a non-zero span is a malformed reference ("${" without its "}"),
// which is dropped; an empty name with span 0 leaves the "$" as it is.
std::pair<std::string_view, size_t> ReferenceName(std::string_view s) {
  if (s.front() == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};
  }
  if (IsShellSpecial(s.front())) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsAlphaNum(s[i])) ++i;
  return {s.substr(0, i), i};
}

// Replaces $NAME and ${NAME} in one argument the way a shell would, though without any
// further splitting: whatever a value holds stays inside this one argument.
std::string Expand(std::string_view word, const std::vector<Variable>& vars) {
  std::string out;
  size_t i = 0;
  while (i < word.size()) {
    const size_t dollar = word.find('$', i);
    if (dollar == std::string_view::npos || dollar + 1 >= word.size()) break;
    out.append(word.substr(i, dollar - i));
    auto [name, span] = ReferenceName(word.substr(dollar + 1));
    if (name.empty() && span == 0) {
      out.push_back('$');
    } else if (!name.empty()) {
      bool known = false;
      for (const Variable& v : vars) {
        if (v.name == name) {
          out.append(v.value);
          known = true;
          break;
        }
      }
      if (!known) {
        if (const char* value = std::getenv(std::string(name).c_str())) out.append(value);
      }
    }
    i = dollar + 1 + span;
  }
  out.append(word.substr(i));
  return out;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

// The server's environment with the hook's variables in place of any of the same names.
std::vector<std::string> HookEnvironment(const std::vector<Variable>& vars) {
  std::vector<std::string> env;
  for (std::string& entry : Environ()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool replaced = false;
    for (const Variable& v : vars) replaced = replaced || v.name == name;
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const Variable& v : vars) {
    std::string entry(v.name);
    entry.push_back('=');
    entry.append(v.value);
    env.push_back(std::move(entry));
  }
  return env;
}

void LogBackgroundFailure(const std::string& joined, const errors::Error& err) {
  log::Print("[INFO] Nonblocking Command \"" + joined + "\" failed: " + err.message());
}

}  // namespace

errors::Error Runner::RunHook(const Operation& operation, std::string_view event,
                              std::string_view path, std::string_view destination,
                              const users::User& user) const {
  DV_RETURN_IF_ERROR(RunCommands("before_" + std::string(event), path, destination, user));
  if (operation) DV_RETURN_IF_ERROR(operation());
  return RunCommands("after_" + std::string(event), path, destination, user);
}

errors::Error Runner::RunCommands(std::string_view hook_key, std::string_view path,
                                  std::string_view destination, const users::User& user) const {
  if (!Enabled || Settings == nullptr) return {};
  auto it = Settings->Commands.find(std::string(hook_key));
  if (it == Settings->Commands.end()) return {};
  // The view's host path of "" is the scope directory itself.
  const std::string file = user.FullPath(path);
  const std::string dest = user.FullPath(destination);
  for (const std::string& line : it->second) {
    DV_RETURN_IF_ERROR(exec(line, hook_key, file, dest, user));
  }
  return {};
}

errors::Error Runner::exec(std::string_view line, std::string_view hook_key,
                           const std::string& file, const std::string& destination,
                           const users::User& user) const {
  static const settings::Settings kNoSettings;
  const settings::Settings& current = Settings != nullptr ? *Settings : kNoSettings;

  bool blocking = true;
  if (!line.empty() && line.back() == '&') {
    blocking = false;
    line = strings::TrimSpace(line.substr(0, line.size() - 1));
  }

  const bool confined = current.Exec.SandboxHooks;
  const sandbox::Host* host = nullptr;
  sandbox::Request box;
  std::string file_seen = file;
  std::string destination_seen = destination;
  if (confined) {
    if (Sandbox == nullptr || !Sandbox->host.has_value()) {
      return errors::Error::Message("hook \"" + std::string(hook_key) +
                                    "\" not run: the command sandbox is not available");
    }
    host = &*Sandbox->host;
    box = sandbox::ForUser(user, current);
    // The hook sees the paths where the sandbox shows them.
    file_seen = sandbox::InsidePath(box.scope, file);
    destination_seen = sandbox::InsidePath(box.scope, destination);
  }

  // Inside the sandbox the program is found on its own search path.
  DV_ASSIGN_OR_RETURN(std::vector<std::string> command,
                      confined ? CommandWords(current, line) : ParseCommand(current, line));

  const std::vector<Variable> vars = {
      {"FILE", file_seen},
      {"SCOPE", user.Scope},
      {"TRIGGER", hook_key},
      {"USERNAME", user.Username},
      {"DESTINATION", destination_seen},
  };
  // A configured shell expands the references itself, from the environment; expanding them
  // here as well would let a file name's own "$" or quotes reach the shell as syntax.
  if (current.Shell.empty()) {
    for (size_t i = 1; i < command.size(); ++i) command[i] = Expand(command[i], vars);
  }

  const std::string joined = JoinWords(command);
  ProcessSpec launch{
      .argv = std::move(command),
      .env = HookEnvironment(vars),
      .dir = {},
      .stdin_mode = Stdio::kInherit,
      .stdout_mode = Stdio::kInherit,
      .stderr_mode = Stdio::kInherit,
  };
  if (confined) {
    for (const Variable& v : vars) box.env.emplace_back(v.name, v.value);
    box.command = std::move(launch.argv);
    // A hook left running in the background outlives the request's thread.
    box.die_with_parent = blocking;
    DV_ASSIGN_OR_RETURN(launch.argv, sandbox::BuildArgs(*host, box));
    launch.env = {};
    launch.stdin_mode = Stdio::kNull;
  }

  if (blocking) {
    log::Print("[INFO] Blocking Command: \"" + joined + "\"");
    DV_ASSIGN_OR_RETURN(Process process, Process::Start(launch));
    return process.Wait();
  }

  log::Print("[INFO] Nonblocking Command: \"" + joined + "\"");
  errors::Result<Process> started = Process::Start(launch);
  if (!started.ok()) {
    LogBackgroundFailure(joined, started.error());
    return started.error();
  }
  // The waiter owns the child and may outlive the request; nothing waits for it.
  auto process = std::make_shared<Process>(std::move(started).value());
  const auto wait = [process, joined] {
    if (errors::Error err = process->Wait(); !err.ok()) LogBackgroundFailure(joined, err);
  };
  try {
    std::thread(wait).detach();
  } catch (const std::system_error&) {
    // Without a thread to wait in, waiting here is the only way not to leave the child to be
    // killed; the request is held, but the command still runs to its end.
    wait();
  }
  return {};
}

}  // namespace dirvane::runner

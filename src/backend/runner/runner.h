// Event hooks: the commands the administrator configures to run before and after file
// events ("before_upload", "after_rename", ...). One runner is made per request; it wraps a
// file operation in the commands of its event.
#ifndef DIRVANE_BACKEND_RUNNER_RUNNER_H_
#define DIRVANE_BACKEND_RUNNER_RUNNER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/sandbox/sandbox.h"
#include "backend/settings/settings.h"
#include "backend/users/users.h"

namespace dirvane::runner {

struct Runner {
  // A file operation that a hook wraps.
  using Operation = std::function<errors::Error()>;

  // The run's EnableExec: hooks run only when the command runner is on.
  bool Enabled = false;
  // This request's settings, which hold the hook commands and the shell.
  std::shared_ptr<const settings::Settings> Settings;
  // The run's command sandbox, in which hooks run when the settings' `Exec.SandboxHooks` asks
  // for it; with that set and no working sandbox, hooks fail rather than run unconfined.
  const sandbox::Runtime* Sandbox = nullptr;

  // Runs the "before_" commands of `event`, then `operation`, then the "after_" commands,
  // stopping at the first failure and returning it. `path` and `destination` are paths in
  // the user's scope; an empty `destination` stands for the scope itself. When the runner is
  // not enabled only the operation runs.
  errors::Error RunHook(const Operation& operation, std::string_view event, std::string_view path,
                        std::string_view destination, const users::User& user) const;

  // Runs the commands of `hook_key` alone ("before_upload"), with the paths RunHook takes, for
  // an operation that spans several requests and so cannot be wrapped in one call.
  errors::Error RunCommands(std::string_view hook_key, std::string_view path,
                            std::string_view destination, const users::User& user) const;

  // Runs one command line of the hook `hook_key` with the event's host paths. A line ending
  // in "&" runs in the background: only a failure to start it is returned, and a later
  // failure is logged. Any other line is waited for, and a non-zero exit is the error.
  errors::Error exec(std::string_view line, std::string_view hook_key, const std::string& file,
                     const std::string& destination, const users::User& user) const;
};

}  // namespace dirvane::runner

#endif  // DIRVANE_BACKEND_RUNNER_RUNNER_H_

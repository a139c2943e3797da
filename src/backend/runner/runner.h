// Event hooks: the commands the administrator configures to run before and after file
// events. One runner is made per request.
#ifndef DIRVANE_BACKEND_RUNNER_RUNNER_H_
#define DIRVANE_BACKEND_RUNNER_RUNNER_H_

#include <memory>

#include "backend/settings/settings.h"

namespace dirvane::runner {

struct Runner {
  // The run's EnableExec: hooks run only when the command runner is on.
  bool Enabled = false;
  // This request's settings, which hold the hook commands and the shell.
  std::shared_ptr<const settings::Settings> Settings;
};

}  // namespace dirvane::runner

#endif  // DIRVANE_BACKEND_RUNNER_RUNNER_H_

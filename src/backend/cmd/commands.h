// Registration of the commands with the command-line library. Each command file adds its
// command to a parent and tells which run function the command has.
#ifndef DIRVANE_BACKEND_CMD_COMMANDS_H_
#define DIRVANE_BACKEND_CMD_COMMANDS_H_

#include <map>

#include "backend/cmd/utils.h"

namespace dirvane::cmd {

// The run function of each command that has one.
using RunTable = std::map<const CLI::App*, CommandRun>;

// The option group of the root's flags that every sub-command also accepts.
inline constexpr char kPersistentFlags[] = "Global flags";

// Adds the server flags (address .. disable-type-detection-by-header) to a command.
void addServerFlags(CLI::App& app);

void AddRootCommand(CLI::App& root, RunTable& runs);
void AddHashCommand(CLI::App& root, RunTable& runs);
void AddVersionCommand(CLI::App& root, RunTable& runs);
void AddDocsCommand(CLI::App& root, RunTable& runs);
void AddUpgradeCommand(CLI::App& root, RunTable& runs);

}  // namespace dirvane::cmd

#endif  // DIRVANE_BACKEND_CMD_COMMANDS_H_

// Registration of the commands with the command-line library. Each command file adds its
// command to a parent and tells which run function the command has.
#ifndef DIRVANE_BACKEND_CMD_COMMANDS_H_
#define DIRVANE_BACKEND_CMD_COMMANDS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cmd/utils.h"

namespace dirvane::cmd {

// The run function of each command that has one.
using RunTable = std::map<const CLI::App*, CommandRun>;

// The option group of the root's flags that every sub-command also accepts.
inline constexpr char kPersistentFlags[] = "Global flags";

// Adds the server flags (address .. disable-type-detection-by-header) to a command.
void addServerFlags(CLI::App& app);

// Lets a command take positional arguments, named in its help's usage line by `usage`
// ("<username> <password>"); the commands check their number themselves, so that the message
// can say what was expected.
void addPositionals(CLI::App& cmd, std::string_view usage = "");
// The positional arguments a command was given.
const std::vector<std::string>& positionals(const CLI::App& cmd);
// The usage text addPositionals was given for a command; null for a command without it.
const std::string* positionalsUsage(const CLI::App& cmd);

// Adds a command that only groups sub-commands ("config", "users", ...), described by `about`.
// It takes one sub-command at most, so that a word such as "ls" among the arguments stays an
// argument.
CLI::App* addCommandGroup(CLI::App& root, const std::string& name, const std::string& about);

void AddRootCommand(CLI::App& root, RunTable& runs);
void AddHashCommand(CLI::App& root, RunTable& runs);
void AddVersionCommand(CLI::App& root, RunTable& runs);
void AddConfigCommands(CLI::App& root, RunTable& runs);
void AddUsersCommands(CLI::App& root, RunTable& runs);
void AddRulesCommands(CLI::App& root, RunTable& runs);
void AddCmdsCommands(CLI::App& root, RunTable& runs);
void AddDocsCommand(CLI::App& root, RunTable& runs);
void AddUpgradeCommand(CLI::App& root, RunTable& runs);

}  // namespace dirvane::cmd

#endif  // DIRVANE_BACKEND_CMD_COMMANDS_H_

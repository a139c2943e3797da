// Flag helpers of the administration commands: typed readers of a command's flags, the
// user-default flags and what applies them, and the split of a command text into words.
#ifndef DIRVANE_BACKEND_CMD_FLAGS_H_
#define DIRVANE_BACKEND_CMD_FLAGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cmd/utils.h"
#include "backend/errors/errors.h"
#include "backend/settings/settings.h"

namespace dirvane::cmd {

// The flag's value, given or default. A flag the command does not have stops the program: that
// is a fault of the command's own code, never of its user.
std::string mustGetString(const Flags& flags, std::string_view name);
bool mustGetBool(const Flags& flags, std::string_view name);
std::uint64_t mustGetUint(const Flags& flags, std::string_view name);
std::vector<std::string> mustGetStrings(const Flags& flags, std::string_view name);

// Adds a boolean switch whose default shows in the help; "--name=false" turns it off.
void addBoolFlag(CLI::App& app, std::string_view name, bool def, std::string_view usage);
// Adds a text option with its default.
void addStringFlag(CLI::App& app, std::string_view names, std::string_view def,
                   std::string_view usage);

// The flags that set user defaults (perm.*, sorting.*, lockPassword, commands, scope, locale,
// viewMode, singleClick).
void addUserFlags(CLI::App& app);

// Applies the user-default flags to `defaults`: every flag when `all`, else only those given on
// the command line. An error for a view mode other than "list" or "mosaic".
errors::Error getUserDefaults(const Flags& flags, settings::UserDefaults* defaults, bool all);

// The checked value of viewMode.
errors::Result<std::string> getViewMode(const Flags& flags);

// The words of a command text: trimmed, then split at every single blank (so two blanks give an
// empty word between them); blank text gives no words. Tabs are not separators.
std::vector<std::string> convertCmdStrToCmdArray(std::string_view text);

// A positional argument that must be a whole number, for the index arguments.
errors::Result<long long> parseIndex(const std::string& text);

// Reads a password argument: "-" stands for one line of standard input (its newline dropped),
// so that the password never shows in the process list or the shell's history.
errors::Result<std::string> readPassword(const std::string& arg);

// Checks the number of positional arguments; the error names the usage line.
errors::Error checkArgs(const CLI::App& cmd, const std::vector<std::string>& args, std::size_t min,
                        std::size_t max);

}  // namespace dirvane::cmd

#endif  // DIRVANE_BACKEND_CMD_FLAGS_H_

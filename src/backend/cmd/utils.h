// Shared operations of the commands: configuration resolution, the lookup of one setting
// through command line, environment and configuration file, and the command wrapper that opens
// the database around a command's own work.
#ifndef DIRVANE_BACKEND_CMD_UTILS_H_
#define DIRVANE_BACKEND_CMD_UTILS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/storage/storage.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace dirvane::cmd {

// The flags a command sees: its own and the persistent flags of its ancestors.
class Flags {
 public:
  explicit Flags(const CLI::App* app) : app_(app) {}

  // The option named `name` (long name without dashes), or nullptr.
  const CLI::Option* Find(std::string_view name) const;
  // Whether the flag was given on the command line, whatever its value.
  bool Changed(std::string_view name) const;
  // The value given on the command line, else the flag's default.
  std::string Value(std::string_view name) const;

 private:
  const CLI::App* app_;
};

// The persistent --config value until initConfig runs; afterwards the line the server prints
// first ("Using config file: <path>" or "No config file used").
extern std::string cfgFile;
// The configuration file that was read; empty when none was.
extern std::string cfgPath;

// Finds and reads the configuration file; stops the program when it cannot be parsed.
void initConfig();

// One setting: (command-line value, true), else (environment or configuration file value,
// true), else (the flag's default, false).
std::pair<std::string, bool> getParamB(const Flags& flags, std::string_view key);

// The environment variable that sets `key`: "DV_" + upper case, "." replaced by "_".
std::string EnvName(std::string_view key);

// `python` is the wrapper that opens the store around a command's own work; `pythonConfig` are
// its options and `pythonData` what it hands the command. The names are established ones, kept
// so that a search for them finds these.
struct pythonConfig {
  bool noDB = false;       // the command creates the database: refuse an existing one
  bool allowNoDB = false;  // the command also runs on a database that does not exist yet
};

struct pythonData {
  bool hadDB = false;  // whether the database existed before this command opened it
  std::shared_ptr<storage::Storage> store;
};

using CommandRun = std::function<void(const CLI::App& cmd, const std::vector<std::string>& args)>;
using PythonRun = std::function<void(const CLI::App& cmd, const std::vector<std::string>& args,
                                     pythonData& data)>;

// The rule every command that opens the database follows before opening it: checks `path` with
// dbExists (which makes a missing parent directory, mode 0700) and stops the program with " already
// exists" (for `noDB`) or " does not exist. Please run 'dirvane config init' first." (unless
// `allowNoDB`). Gives whether the database existed.
bool checkDatabase(const std::string& path, pythonConfig cfg);

// Wraps a command's run function: resolves and checks the database path, opens the database,
// builds the store, runs the command and closes the database.
CommandRun python(PythonRun run, pythonConfig cfg);

// Whether the database file exists with a size above zero; creates a missing parent directory
// (mode 0700) on the way.
errors::Result<bool> dbExists(const std::string& path);

}  // namespace dirvane::cmd

#endif  // DIRVANE_BACKEND_CMD_UTILS_H_

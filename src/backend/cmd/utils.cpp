/*
 * Resolves a command's settings and wraps its work in opening and closing the database. initConfig
 * loads the configuration file into one process-wide map, and getParamB consults that map after
 * the command line and the environment, so file values count only once initConfig has run. The
 * wrapper made by python takes the database path from getParamB, lets checkDatabase accept or
 * refuse it, and opens the store only then. Errors on these paths end in log::Fatal.
 */
#include "backend/cmd/utils.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdlib>

#include "backend/cmd/config_file.h"
#include "backend/fileutils/base_fs.h"
#include "backend/log/log.h"
#include "backend/storage/kvstore/kvstore.h"
#include "backend/strings/strings.h"

namespace dirvane::cmd {
namespace {

// The values of the configuration file read by initConfig, lower-case keys.
std::map<std::string, std::string>& FileValues() {
  // Allocated once and not deleted, so no destructor at exit can take the map from code that still
  // reads it.
  static auto* values = new std::map<std::string, std::string>();
  return *values;
}

errors::Result<std::string> HomeDir() {
  // An empty HOME counts as unset and falls through to the password entry of the real user ID.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::string(home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return errors::Error::Message("$HOME is not defined");
}

}  // namespace

std::string cfgFile;
std::string cfgPath;

const CLI::Option* Flags::Find(std::string_view name) const {
  std::string long_name = "--" + std::string(name);
  // Walks from the command up to the root, so an option of the command itself hides an ancestor's
  // of the same name.
  for (const CLI::App* app = app_; app != nullptr; app = app->get_parent()) {
    if (const CLI::Option* opt = app->get_option_no_throw(long_name); opt != nullptr) return opt;
  }
  return nullptr;
}

bool Flags::Changed(std::string_view name) const {
  const CLI::Option* opt = Find(name);
  return opt != nullptr && opt->count() > 0;
}

std::string Flags::Value(std::string_view name) const {
  const CLI::Option* opt = Find(name);
  if (opt == nullptr) return "";
  // For a repeated flag the last value counts: "--x a --x b" gives "b".
  if (opt->count() > 0 && !opt->results().empty()) return opt->results().back();
  return opt->get_default_str();
}

std::string EnvName(std::string_view key) {
  std::string name = "DV_";
  for (char c : key) {
    // The cast to unsigned char is needed because toupper is undefined for negative values. Only
    // dots are replaced: "a.b-c" becomes "DV_A_B-C".
    name.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return name;
}

void initConfig() {
  // Copied first because cfgFile is overwritten below with the server's message; a second call
  // would take that sentence for a path.
  std::string explicit_path = cfgFile;
  std::vector<std::string> dirs;
  if (explicit_path.empty()) {
    char cwd[4096];
    dirs.push_back(getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string("."));
    // Looked up only without an explicit path, so a --config run does not depend on a home
    // directory.
    errors::Result<std::string> home = HomeDir();
    if (!home.ok()) log::Fatal(home.error().message());
    dirs.push_back(*home);
    dirs.push_back("/etc/dirvane");
  }
  errors::Result<ConfigFile> file = LoadConfigFile(explicit_path, dirs);
  if (!file.ok()) log::Fatal(file.error().message());
  if (file->path.empty()) {
    cfgFile = "No config file used";
  } else {
    cfgFile = "Using config file: " + file->path;
    cfgPath = file->path;
    FileValues() = std::move(file->values);
  }
}

std::pair<std::string, bool> getParamB(const Flags& flags, std::string_view key) {
  // A flag given on the command line wins even with an empty value, whereas an empty environment
  // variable is treated as unset.
  if (flags.Changed(key)) return {flags.Value(key), true};
  if (const char* env = std::getenv(EnvName(key).c_str()); env != nullptr && *env != '\0') {
    return {env, true};
  }
  const auto& values = FileValues();
  if (auto it = values.find(strings::Lower(key)); it != values.end()) return {it->second, true};
  return {flags.Value(key), false};
}

errors::Result<bool> dbExists(const std::string& path) {
  struct stat st {};
  // An existing file of zero bytes counts as no database.
  if (::stat(path.c_str(), &st) == 0) return st.st_size > 0;
  // Only a missing path goes on to the directory; other failures, such as a denied permission, are
  // reported instead of passing for "does not exist".
  if (errno != ENOENT) return errors::Error::FromErrno("stat", path);
  std::string dir = path;
  size_t slash = dir.find_last_of('/');
  // "my.db" gives ".", "/my.db" gives "/", and "/a/b/my.db" gives "/a/b".
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  if (::stat(dir.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return errors::Error::FromErrno("stat", dir);
  if (errors::Error err = fileutils::MkdirAllHost(dir, 0700); !err.ok()) return err;
  return false;
}

bool checkDatabase(const std::string& path, pythonConfig cfg) {
  errors::Result<bool> exists = dbExists(path);
  if (!exists.ok()) log::Fatal(exists.error().message());
  if (*exists && cfg.noDB) log::Fatal(path + " already exists");
  if (!*exists && !cfg.noDB && !cfg.allowNoDB) {
    log::Fatal(path + " does not exist. Please run 'dirvane config init' first.");
  }
  return *exists;
}

CommandRun python(PythonRun run, pythonConfig cfg) {
  return [run = std::move(run), cfg](const CLI::App& cmd, const std::vector<std::string>& args) {
    Flags flags(&cmd);
    std::string path = getParamB(flags, "database").first;
    pythonData data;
    // Taken before the open, since hadDB describes the state before this command touched the path.
    data.hadDB = checkDatabase(path, cfg);
    {
      // The block ends the locals `db` and `store` before the command runs, which leaves
      // data.store as the handle that keeps the database open.
      auto db = storage::kvstore::Open(path);
      if (!db.ok()) log::Fatal(db.error().message());
      auto store = storage::kvstore::NewStorage(*db);
      if (!store.ok()) log::Fatal(store.error().message());
      data.store = std::make_shared<storage::Storage>(std::move(*store));
    }
    // A command that copies data.store beyond its run also keeps the database open past the reset
    // below.
    run(cmd, args, data);
    // Dropping the last reference closes the database and releases its lock.
    data.store.reset();
  };
}

}  // namespace dirvane::cmd

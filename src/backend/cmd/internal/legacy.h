// The importer of the older generation's installation: its users, kept in a database file of
// our own kind (SQLite) under another record shape, and its settings, kept in a configuration
// file (JSON, TOML or YAML). Everything is read and checked first; the new database is then
// built in a temporary file beside its target and put in place only once it is complete, so a
// failure leaves no half-made database. The old database is only ever read.
#ifndef DIRVANE_BACKEND_CMD_INTERNAL_LEGACY_H_
#define DIRVANE_BACKEND_CMD_INTERNAL_LEGACY_H_

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/rules/rule.h"
#include "backend/settings/settings.h"
#include "backend/users/users.h"

namespace dirvane::cmd::legacy {

// The verification service that a reCAPTCHA record without a host asks.
inline constexpr std::string_view kDefaultReCaptchaHost = "https://www.google.com";

struct oldDefs {
  std::vector<std::string> commands;
  std::string scope;
  std::string viewMode;
  std::string locale;
  bool allowCommands = false;
  bool allowEdit = false;
  bool allowNew = false;
};

struct oldAuth {
  std::string method;
  std::string header;
  std::string command;
};

struct oldReCaptcha {
  std::string key;
  std::string secret;
  std::string host;
};

struct oldConf {
  std::string port;
  std::string baseURL;
  std::string log;
  std::string address;
  oldDefs defaults;
  oldReCaptcha recaptcha;
  oldAuth auth;
};

struct oldUser {
  std::string username;
  std::string password;
  std::string filesystem;
  std::string locale;
  bool lockPassword = false;
  std::string viewMode;
  std::vector<std::string> commands;
  std::vector<rules::Rule> rules;
  bool admin = false;
  bool allowCommands = false;
  bool allowNew = false;
  bool allowEdit = false;
  bool allowPublish = false;
};

// The configuration used when no file is named; its scope is `working_dir`.
oldConf DefaultConf(const std::string& working_dir);

// Decodes an old configuration given as text in the format of `extension` (".json", ".toml",
// ".yaml", ".yml"). Keys are matched without regard to case; unknown keys are ignored.
errors::Result<oldConf> ParseConf(std::string_view text, std::string_view extension);

// The built-in configuration for an empty path; otherwise the file, decoded by its extension.
errors::Result<oldConf> readConf(const std::string& path, const std::string& working_dir);

// Decodes one old user record.
errors::Result<oldUser> DecodeOldUser(std::string_view json_text);

// The old database, open for reading only: a shared lock on the file against a writer of our
// own kind, and a read-only SQLite connection that never creates or changes a file.
class OldDatabase {
 public:
  static errors::Result<std::unique_ptr<OldDatabase>> Open(const std::string& path);
  OldDatabase(const OldDatabase&) = delete;
  OldDatabase& operator=(const OldDatabase&) = delete;
  ~OldDatabase();

  // The old users in the key order of their table; nullopt when there is no "User" table.
  errors::Result<std::optional<std::vector<oldUser>>> Users();
  // The JSON text of "config"/`key`; ErrNotExist when the entry (or the table) is missing.
  errors::Result<std::string> Config(std::string_view key);

 private:
  struct Handle;
  explicit OldDatabase(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The old users as new ones, in order, each cleaned as the users store cleans a record. The
// scope is the old directory as it was given; rebaseScopes turns it into a scope.
errors::Result<std::vector<users::User>> convertUsersToNew(const std::vector<oldUser>& old);

// The old generation named each user's directory by a host path, absolute or relative to its
// working directory; here a scope is relative to the server root. Chooses as the root the
// deepest directory that holds every user's directory and the defaults' one, and rewrites each
// scope below it, so every user keeps the very same files. An empty directory stands for the
// working directory. Gives the root.
std::string rebaseScopes(std::vector<users::User>& users, std::string& default_scope,
                         const std::string& working_dir);

// Converts the old database at `old_db_path` (and the old configuration at `old_conf_path`, or
// the built-in one when empty) into a new database at `new_db_path`, which must not exist or be
// empty. On success prints what was imported to `out`.
errors::Error Import(const std::string& old_db_path, const std::string& old_conf_path,
                     const std::string& new_db_path, std::ostream& out);

}  // namespace dirvane::cmd::legacy

#endif  // DIRVANE_BACKEND_CMD_INTERNAL_LEGACY_H_

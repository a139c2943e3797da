#include "backend/cmd/internal/legacy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "backend/auth/auther.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/storage/kvstore/kvstore.h"
#include "backend/strings/strings.h"

namespace dirvane::cmd::legacy {
namespace {

constexpr auto kLockTimeout = std::chrono::seconds(1);
constexpr auto kLockPoll = std::chrono::milliseconds(15);

// A shared lock: other readers may look at the old database at the same time, a writer of our
// own kind (an old server still running on it) may not.
errors::Error LockShared(int fd, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errors::Error::FromErrno("flock", path);
    if (std::chrono::steady_clock::now() >= deadline) {
      return errors::Error::Message("timeout: database " + path + " is locked by another process");
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// The path as an SQLite URI, so that the options can say "read only" and "never write".
std::string FileUri(const std::string& absolute, bool immutable) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : absolute) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

std::string ColumnBytes(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// The removal of the temporary database and the files SQLite keeps beside it.
void RemoveDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    ::unlink((path + suffix).c_str());
  }
}

// Removes the directories a failed import made, innermost first.
void RemoveDirs(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

errors::Error SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errors::Error::FromErrno("open", path);
  errors::Error err;
  if (::fsync(fd) != 0) err = errors::Error::FromErrno("fsync", path);
  ::close(fd);
  return err;
}

// Creates the missing directories of `dir` (mode 0700, as for a database the wrapper opens),
// noting each one made, outermost first.
errors::Error MakeParents(const std::string& dir, std::vector<std::string>* made) {
  std::vector<std::string> missing;
  struct stat st {};
  for (std::filesystem::path p(dir); !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return errors::Error::FromErrno("stat", p.string());
    missing.push_back(p.string());
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      made->push_back(*it);
    } else if (errno != EEXIST) {
      errors::Error err = errors::Error::FromErrno("mkdir", *it);
      RemoveDirs(*made);
      made->clear();
      return err;
    }
  }
  return {};
}

// Puts the finished database at `target`. A target that is missing must still be missing: a
// database made there in the meantime is never replaced. An empty target file is replaced.
errors::Error PutInPlace(const std::string& temp, const std::string& target, bool replace) {
  if (replace) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      return errors::Error::FromErrno("rename", target);
    }
    return {};
  }
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno == EEXIST) return errors::Error::Message(target + " already exists");
  if (errno != EINVAL && errno != ENOSYS) return errors::Error::FromErrno("rename", target);
  // A file system without the no-replace rename: a hard link refuses an existing name too.
  if (::link(temp.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return errors::Error::Message(target + " already exists");
    return errors::Error::FromErrno("link", target);
  }
  ::unlink(temp.c_str());
  return {};
}

// Everything the new database will hold, read and checked before any file is made.
struct Plan {
  bool had_user_table = false;
  std::vector<users::User> users;
  std::unique_ptr<auth::Auther> auther;
  settings::Settings settings;
  settings::Server server;
};

errors::Result<Plan> Read(const std::string& old_db_path, const std::string& old_conf_path,
                          const std::string& working_dir) {
  Plan plan;
  DV_ASSIGN_OR_RETURN(std::unique_ptr<OldDatabase> old, OldDatabase::Open(old_db_path));

  DV_ASSIGN_OR_RETURN(std::optional<std::vector<oldUser>> old_users, old->Users());
  plan.had_user_table = old_users.has_value();
  if (old_users.has_value()) {
    DV_ASSIGN_OR_RETURN(plan.users, convertUsersToNew(*old_users));
  }

  DV_ASSIGN_OR_RETURN(oldConf conf, readConf(old_conf_path, working_dir));

  // The old hook commands must be readable, but they are not carried: the old generation ran
  // them without a shell prefix and for events of its own.
  DV_ASSIGN_OR_RETURN(std::string commands_text, old->Config("commands"));
  std::map<std::string, std::vector<std::string>> old_commands;
  errors::Result<boost::json::value> commands = jsoncodec::Parse(commands_text);
  if (!commands.ok()) return commands.error().WithContext("old database: config/commands");
  if (errors::Error err = jsoncodec::Into(&old_commands)(*commands); !err.ok()) {
    return err.WithContext("old database: config/commands");
  }

  DV_ASSIGN_OR_RETURN(std::string key_text, old->Config("key"));
  errors::Result<boost::json::value> key = jsoncodec::Parse(key_text);
  if (!key.ok()) return key.error().WithContext("old database: config/key");
  if (errors::Error err = jsoncodec::IntoBase64(&plan.settings.Key)(*key); !err.ok()) {
    return err.WithContext("old database: config/key");
  }
  old.reset();

  settings::Settings& set = plan.settings;
  set.Signup = false;
  set.Defaults.Scope = conf.defaults.scope;
  set.Defaults.Commands = conf.defaults.commands;
  set.Defaults.ViewMode = conf.defaults.viewMode;
  set.Defaults.Locale = conf.defaults.locale;
  set.Defaults.Perm = users::Permissions{.Admin = false,
                                         .Execute = conf.defaults.allowCommands,
                                         .Create = conf.defaults.allowNew,
                                         .Rename = conf.defaults.allowEdit,
                                         .Modify = conf.defaults.allowEdit,
                                         .Delete = conf.defaults.allowEdit,
                                         .Share = true,
                                         .Download = true};

  plan.server.BaseURL = conf.baseURL;
  plan.server.Port = conf.port;
  plan.server.Address = conf.address;
  plan.server.Log = conf.log;
  plan.server.Root = rebaseScopes(plan.users, set.Defaults.Scope, working_dir);

  if (conf.auth.method == "hook") {
    auto hook = std::make_unique<auth::HookAuth>();
    hook->Command = conf.auth.command;
    plan.auther = std::move(hook);
    set.AuthMethod = std::string(auth::kMethodHook);
  } else if (conf.auth.method == "none") {
    plan.auther = std::make_unique<auth::NoAuth>();
    set.AuthMethod = std::string(auth::kMethodNone);
  } else if (conf.auth.method == "proxy") {
    auto proxy = std::make_unique<auth::ProxyAuth>();
    proxy->Header = conf.auth.header;
    plan.auther = std::move(proxy);
    set.AuthMethod = std::string(auth::kMethodProxy);
  } else {
    auto json = std::make_unique<auth::JSONAuth>();
    // Without a host a configured secret would send every login's verification nowhere, and
    // nobody could log in.
    json->ReCaptcha =
        auth::ReCaptcha{.Host = conf.recaptcha.host.empty() ? std::string(kDefaultReCaptchaHost)
                                                            : conf.recaptcha.host,
                        .Key = conf.recaptcha.key,
                        .Secret = conf.recaptcha.secret};
    plan.auther = std::move(json);
    set.AuthMethod = std::string(auth::kMethodJSON);
  }
  return plan;
}

errors::Error Write(Plan& plan, const std::string& path) {
  DV_ASSIGN_OR_RETURN(std::shared_ptr<storage::kvstore::Database> db, storage::kvstore::Open(path));
  DV_ASSIGN_OR_RETURN(storage::Storage store, storage::kvstore::NewStorage(db));
  DV_RETURN_IF_ERROR(store.Auth->Save(*plan.auther));
  DV_RETURN_IF_ERROR(store.Settings->Save(plan.settings));
  DV_RETURN_IF_ERROR(store.Settings->SaveServer(plan.server));
  for (users::User& user : plan.users) {
    if (errors::Error err = store.Users->Save(user); !err.ok()) {
      return err.WithContext("import user \"" + user.Username + "\"");
    }
  }
  return {};
}

}  // namespace

struct OldDatabase::Handle {
  std::string path;
  int fd = -1;
  sqlite3* db = nullptr;

  ~Handle() {
    if (db != nullptr) sqlite3_close_v2(db);
    if (fd >= 0) ::close(fd);
  }

  errors::Error Fail() const {
    return errors::Error::Message("old database " + path + ": " + sqlite3_errmsg(db));
  }

  errors::Result<bool> HasTable(std::string_view name, std::string* stored_name) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                           "name = ?1 COLLATE NOCASE",
                           -1, &stmt, nullptr) != SQLITE_OK) {
      return Fail();
    }
    sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW && stored_name != nullptr) *stored_name = ColumnBytes(stmt, 0);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail();
    return rc == SQLITE_ROW;
  }
};

OldDatabase::OldDatabase(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
OldDatabase::~OldDatabase() = default;

errors::Result<std::unique_ptr<OldDatabase>> OldDatabase::Open(const std::string& path) {
  auto h = std::make_unique<Handle>();
  h->path = path;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return errors::Error::Host(ec.value(), "open", path).WithContext("old database");
  // Opened for reading only: a mistyped path fails here and creates nothing.
  h->fd = ::open(absolute.c_str(), O_RDONLY | O_CLOEXEC);
  if (h->fd < 0) return errors::Error::FromErrno("open", path).WithContext("old database");
  struct stat st {};
  if (::fstat(h->fd, &st) != 0) {
    return errors::Error::FromErrno("stat", path).WithContext("old database");
  }
  if (!S_ISREG(st.st_mode)) {
    return errors::Error::Message("old database " + path + ": not a regular file");
  }
  DV_RETURN_IF_ERROR(LockShared(h->fd, path));

  // Without a write-ahead log beside it the file is read as it stands, which lets SQLite open
  // it without making the shared-memory file a log would need. With one, its pages count too.
  struct stat wal {};
  const bool has_wal = ::stat((absolute.string() + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
  const int rc =
      sqlite3_open_v2(FileUri(absolute.string(), !has_wal).c_str(), &h->db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (h->db == nullptr) {
      return errors::Error::Message("old database " + path + ": " + sqlite3_errstr(rc));
    }
    return h->Fail();
  }
  sqlite3_extended_result_codes(h->db, 1);
  // One snapshot for every read; its first read also tells a file that is no database.
  if (sqlite3_exec(h->db, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    return h->Fail();
  }
  return std::unique_ptr<OldDatabase>(new OldDatabase(std::move(h)));
}

errors::Result<std::optional<std::vector<oldUser>>> OldDatabase::Users() {
  Handle& h = *handle_;
  std::string table;
  DV_ASSIGN_OR_RETURN(bool has, h.HasTable("User", &table));
  if (!has) return std::optional<std::vector<oldUser>>();

  // The key column orders the users as the old store kept them; the record is in "value".
  std::string key_column, value_column;
  sqlite3_stmt* stmt = nullptr;
  std::string info = "PRAGMA table_info(" + QuoteIdent(table) + ")";
  if (sqlite3_prepare_v2(h.db, info.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return h.Fail();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string name = ColumnBytes(stmt, 1);
    if (sqlite3_column_int(stmt, 5) == 1) key_column = name;
    if (strings::Lower(name) == "value") value_column = name;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return h.Fail();
  if (value_column.empty()) {
    return errors::Error::Message("old database " + h.path + ": table " + table +
                                  " has no value column");
  }
  std::string select = "SELECT " + QuoteIdent(value_column) + " FROM " + QuoteIdent(table) +
                       " ORDER BY " + (key_column.empty() ? "rowid" : QuoteIdent(key_column));
  if (sqlite3_prepare_v2(h.db, select.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return h.Fail();
  std::vector<oldUser> out;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string value = ColumnBytes(stmt, 0);
    // Rows that hold no record (the object layer's own entries) are not users.
    if (value.empty() || value.front() != '{') continue;
    errors::Result<oldUser> user = DecodeOldUser(value);
    if (!user.ok()) {
      sqlite3_finalize(stmt);
      return user.error().WithContext("old database " + h.path + ": user " +
                                      std::to_string(out.size() + 1));
    }
    out.push_back(std::move(*user));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return h.Fail();
  return std::optional<std::vector<oldUser>>(std::move(out));
}

errors::Result<std::string> OldDatabase::Config(std::string_view key) {
  Handle& h = *handle_;
  const std::string where = "old database " + h.path + ": config/" + std::string(key);
  std::string table;
  DV_ASSIGN_OR_RETURN(bool has, h.HasTable("config", &table));
  if (!has)
    return errors::Error::Wrap(where + ": " + errors::ErrNotExist.message(), errors::ErrNotExist);
  std::string select = "SELECT value FROM " + QuoteIdent(table) + " WHERE CAST(key AS TEXT) = ?1";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(h.db, select.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return h.Fail();
  sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt);
  std::string value = rc == SQLITE_ROW ? ColumnBytes(stmt, 0) : std::string();
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return h.Fail();
  if (rc == SQLITE_DONE) {
    return errors::Error::Wrap(where + ": " + errors::ErrNotExist.message(), errors::ErrNotExist);
  }
  return value;
}

errors::Result<std::vector<users::User>> convertUsersToNew(const std::vector<oldUser>& old) {
  std::vector<users::User> out;
  out.reserve(old.size());
  for (const oldUser& o : old) {
    users::User u;
    u.ID = 0;
    u.Username = o.username;
    u.Password = o.password;
    u.Scope = o.filesystem;
    u.Locale = o.locale;
    u.LockPassword = o.lockPassword;
    u.ViewMode = o.viewMode;
    u.Commands = o.commands;
    u.Rules = o.rules;
    // A path rule is compared with paths in their canonical form; "private" as the old record
    // may spell it would otherwise never apply, and a deny rule would deny nothing.
    for (rules::Rule& rule : u.Rules) {
      if (!rule.Regex) rule.Path = rules::CanonicalPath(rule.Path);
    }
    u.Perm = users::Permissions{.Admin = o.admin,
                                .Execute = o.allowCommands,
                                .Create = o.allowNew,
                                .Rename = o.allowEdit,
                                .Modify = o.allowEdit,
                                .Delete = o.allowEdit,
                                .Share = true,
                                .Download = true};
    // Refused before anything is written: the store would refuse the user half-way through.
    if (errors::Error err = users::ValidRules(u); !err.ok()) {
      return err.WithContext("user \"" + u.Username + "\"");
    }
    DV_RETURN_IF_ERROR(u.Clean(""));
    // The view Clean made is of the old directory; the store makes the real one.
    u.Fs.reset();
    out.push_back(std::move(u));
  }
  return out;
}

std::string rebaseScopes(std::vector<users::User>& users, std::string& default_scope,
                         const std::string& working_dir) {
  namespace fs = std::filesystem;
  auto components = [&](const std::string& dir) {
    fs::path p = dir.empty() ? fs::path(working_dir) : fs::path(dir);
    if (p.is_relative()) p = fs::path(working_dir) / p;
    std::vector<std::string> parts;
    for (const fs::path& part : p.lexically_normal()) {
      const std::string& s = part.native();
      if (s.empty() || s == "/" || s == ".") continue;
      if (s == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(s);
    }
    return parts;
  };

  std::vector<std::vector<std::string>> dirs;
  for (const users::User& u : users) dirs.push_back(components(u.Scope));
  dirs.push_back(components(default_scope));

  std::vector<std::string> common = dirs.front();
  for (const auto& d : dirs) {
    std::size_t n = 0;
    while (n < common.size() && n < d.size() && common[n] == d[n]) ++n;
    common.resize(n);
  }
  auto below = [&](const std::vector<std::string>& d) {
    std::string scope;
    for (std::size_t i = common.size(); i < d.size(); ++i) scope += "/" + d[i];
    return scope.empty() ? std::string("/") : scope;
  };
  for (std::size_t i = 0; i < users.size(); ++i) users[i].Scope = below(dirs[i]);
  default_scope = below(dirs.back());

  std::string root;
  for (const std::string& part : common) root += "/" + part;
  return root.empty() ? std::string("/") : root;
}

errors::Error Import(const std::string& old_db_path, const std::string& old_conf_path,
                     const std::string& new_db_path, std::ostream& out) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return errors::Error::Host(ec.value(), "getwd");

  DV_ASSIGN_OR_RETURN(Plan plan, Read(old_db_path, old_conf_path, cwd.string()));

  // Only now, with everything read and checked, may a file be made.
  struct stat st {};
  bool empty_target = false;
  if (::stat(new_db_path.c_str(), &st) == 0) {
    if (st.st_size > 0) return errors::Error::Message(new_db_path + " already exists");
    empty_target = true;
  } else if (errno != ENOENT) {
    return errors::Error::FromErrno("stat", new_db_path);
  }
  // A log left beside the target by an earlier database would be replayed onto the new one.
  if (::stat((new_db_path + "-wal").c_str(), &st) == 0 && st.st_size > 0) {
    return errors::Error::Message(new_db_path + "-wal already exists");
  }

  std::filesystem::path target(new_db_path);
  std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  std::vector<std::string> made_dirs;
  DV_RETURN_IF_ERROR(MakeParents(dir.string(), &made_dirs));
  std::string temp = (dir / ("." + target.filename().string() + ".upgrade-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    errors::Error err = errors::Error::FromErrno("create", temp);
    RemoveDirs(made_dirs);
    return err;
  }
  ::close(fd);

  errors::Error err = Write(plan, temp);
  // Every connection is closed by now, and with the last one SQLite folded its log into the
  // file; a log still there would hold pages the renamed file lacks.
  struct stat wal {};
  if (err.ok() && ::stat((temp + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
    err = errors::Error::Message("the new database's log was not folded into " + temp);
  }
  if (err.ok()) err = SyncPath(temp, O_RDONLY);
  if (err.ok()) err = PutInPlace(temp, new_db_path, empty_target);
  if (!err.ok()) {
    RemoveDatabaseFiles(temp);
    RemoveDirs(made_dirs);
    return err;
  }
  RemoveDatabaseFiles(temp);  // the log and shared-memory files of the temporary name
  if (errors::Error sync = SyncPath(dir.string(), O_RDONLY | O_DIRECTORY); !sync.ok()) {
    return sync;
  }

  if (plan.had_user_table) {
    out << plan.users.size() << " users successfully imported into the new DB.\n";
  } else {
    out << "The old database has no \"User\" table: no users imported.\n";
  }
  out << "Configuration successfully imported.\n";
  return {};
}

}  // namespace dirvane::cmd::legacy

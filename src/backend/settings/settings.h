// The global settings (signing key, sign-up, home directories, defaults for new users,
// authentication method, branding, hook commands, shell, global rules), the server options,
// and the settings store facade.
#ifndef DIRVANE_BACKEND_SETTINGS_SETTINGS_H_
#define DIRVANE_BACKEND_SETTINGS_SETTINGS_H_

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/jsoncodec/fields.h"
#include "backend/rules/rule.h"
#include "backend/users/users.h"

namespace dirvane::settings {

struct Branding {
  std::string Name;
  bool DisableExternal = false;
  bool DisableUsedPercentage = false;
  std::string Files;
  std::string Theme;
  std::string Color;
};

// How the terminal's commands (and, when asked, the hooks) are confined. Records written before
// these existed read as the defaults below.
struct ExecSettings {
  // Whether a command may use the network; without it a command has only a loopback of its own.
  bool Network = false;
  // Whether hook commands run in the sandbox of the user whose event they follow.
  bool SandboxHooks = false;
  // Commands one user may run at the same time; at least 1.
  std::uint64_t MaxPerUser = 4;
  // Seconds after which a command is ended; 0 for no limit.
  std::uint64_t TimeLimit = 0;
  // Whether a user whose deny rules include a regular expression may still run commands, with
  // those rules unenforced inside the sandbox (mounts can only hide path prefixes).
  bool AllowRegexpRules = false;
};

// The trash that deleting moves items into. A record written before it existed reads as off; a
// new installation turns it on.
struct TrashSettings {
  bool Enabled = false;
  // Days an entry stays before the sweep removes it for good; 0 keeps entries until removed.
  std::uint64_t RetentionDays = 30;
  // Bytes one user's trash may hold, the oldest entries going first when over; 0: no limit.
  std::uint64_t MaxBytesPerUser = 0;
};

// The earlier contents kept when a file is overwritten.
struct VersionSettings {
  // Versions kept per file, the oldest going first; 0 keeps none.
  std::uint64_t Keep = 10;
  // Days a version stays before the sweep removes it; 0 keeps versions until removed.
  std::uint64_t RetentionDays = 30;
};

// Limits on what extracting one archive on the server may make, against archives built to fill
// the disk (a few kilobytes that unpack to terabytes, or millions of empty files). 0 is no
// limit.
struct ExtractSettings {
  // Bytes of content all entries together may unpack to.
  std::uint64_t MaxBytes = std::uint64_t{10} << 30;
  // Entries (files, folders, links) one archive may hold.
  std::uint64_t MaxEntries = 100000;
  // How many times the bytes read from the archive its content may be.
  std::uint64_t MaxRatio = 1000;
};

// WebDAV below /dav. On for new and upgraded installations alike.
struct WebDAVSettings {
  bool Enabled = true;
  // PROPFIND with "Depth: infinity" walks whole trees; refused unless allowed.
  bool AllowInfinityDepth = false;
  // Basic credentials over plain HTTP from anywhere, not only from loopback or a trusted proxy.
  bool AllowBasicOverHttp = false;
  // macOS's "._*" and ".DS_Store" files are left out of listings and not stored.
  bool HideMacMetadata = false;
};

// Resumable uploads (the tus protocol below /api/tus). 0 is no limit where a limit is meant.
struct TusSettings {
  bool Enabled = true;
  // Hours an unfinished upload is kept after its last chunk; each chunk renews it. 0: until
  // it is finished or terminated.
  std::uint64_t ExpiryHours = 24;
  // Bytes one upload may declare.
  std::uint64_t MaxSize = 0;
  // Unfinished uploads one user may hold at a time, and the bytes they may declare together.
  std::uint64_t MaxUnfinishedPerUser = 20;
  std::uint64_t MaxUnfinishedBytesPerUser = 0;
  // The chunk the front-end sends in one request: below the body limits proxies commonly set
  // (100 MB), so a large upload passes them.
  std::uint64_t ChunkSize = std::uint64_t{50} << 20;
};

struct UserDefaults {
  std::string Scope;
  std::string Locale;
  std::string ViewMode;
  bool SingleClick = false;
  users::Sorting Sorting;
  users::Permissions Perm;
  std::vector<std::string> Commands;
  bool HideDotfiles = false;
  bool DateFormat = false;

  // Copies the defaults into a new user.
  void Apply(users::User* user) const;
};

struct Settings {
  std::string Key;  // raw bytes
  bool Signup = false;
  bool CreateUserDir = false;
  std::string UserHomeBasePath;
  UserDefaults Defaults;
  std::string AuthMethod;
  settings::Branding Branding;
  std::map<std::string, std::vector<std::string>> Commands;
  std::vector<std::string> Shell;
  std::vector<rules::Rule> Rules;
  // The networks of reverse proxies whose forwarding headers name the client (addresses or
  // CIDR prefixes); none by default, since anybody else can write those headers.
  std::vector<std::string> TrustedProxies;
  // Host names the server answers to (without port); empty: any, see web/hosts.h.
  std::vector<std::string> AllowedHosts;
  // Share links one user may hold at a time; 0: no cap.
  std::uint64_t MaxSharesPerUser = 1000;
  // Characters (code points) an account password must have at least; 0: no minimum. A record
  // written before it existed reads as 0, so an upgraded installation keeps accepting what it
  // did; a new installation starts at kNewInstallationPasswordLength.
  std::uint64_t MinimumPasswordLength = 0;
  // Symbolic links may lead anywhere below the server root, not only below the scope (or the
  // shared item) they are met in.
  bool AllowLinksInRoot = false;
  ExecSettings Exec;
  TrashSettings Trash;
  VersionSettings Versions;
  ExtractSettings Extract;
  WebDAVSettings WebDAV;
  TusSettings Tus;

  const std::vector<rules::Rule>& GetRules() const { return Rules; }
  // Creates the home directory of a new user below `server_root` and gives the user's scope.
  // With CreateUserDir on, a scope left to the defaults (`scope_is_default`, or an empty
  // scope) becomes a folder of the account's own below UserHomeBasePath, named after the user
  // and never one that exists already or that holds or is one of `taken` (the scopes of the
  // existing accounts): "john-doe-2", "-3" ... when the plain name is taken. Any other scope
  // is the administrator's choice and is kept.
  errors::Result<std::string> MakeUserDir(std::string_view username, std::string_view user_scope,
                                          std::string_view server_root,
                                          bool scope_is_default = false,
                                          std::span<const std::string> taken = {}) const;
  // Whether an account made from the defaults alone would see the whole server root: home
  // folders off and a default scope that cleans to "/". Sign-up is refused then.
  bool NewAccountsGetRoot() const;
  // Takes back a home folder MakeUserDir made for an account that could not be saved after
  // all: removes `home` below `server_root` while it is still empty, so a refused account
  // leaves nothing behind; a folder that holds anything, or is not a new home, stays.
  void DropNewUserDir(std::string_view home, std::string_view server_root,
                      bool scope_is_default) const;
};

// The minimum length of account passwords a new installation starts with.
inline constexpr std::uint64_t kNewInstallationPasswordLength = 12;

// The scopes of every stored account, for MakeUserDir.
errors::Result<std::vector<std::string>> TakenScopes(users::Store& users);

struct Server {
  std::string Root;
  std::string BaseURL;
  std::string Socket;
  std::string TLSKey;
  std::string TLSCert;
  std::string Port;
  std::string Address;
  std::string Log;
  bool EnableThumbnails = false;
  bool ResizePreview = false;
  bool EnableExec = false;
  bool TypeDetectionByHeader = false;
  std::string AuthHook;

  // Removes one trailing "/" from BaseURL.
  void Clean();
};

// The settings record's fields, in their stored order.
std::span<const jsoncodec::Field<Settings>> SettingsFields();

// The defaults' fields; each has a namesake in the user record that Apply copies it to.
std::span<const jsoncodec::Field<UserDefaults>> UserDefaultsFields();

// The hook events whose before_/after_ keys Save fills, in order.
inline constexpr std::string_view kDefaultEvents[] = {"save", "copy", "rename", "upload", "delete"};
// Every hook event commands may be given for: the default ones, and "purge" (an entry removed
// from the trash for good), whose keys Save leaves out so that stored records keep their form.
inline constexpr std::string_view kHookEvents[] = {"save",   "copy",   "rename",
                                                   "upload", "delete", "purge"};

// 64 bytes from the system's cryptographic random source.
errors::Result<std::string> GenerateKey();

boost::json::value ToJson(const Branding& b);
boost::json::value ToJson(const ExecSettings& e);
boost::json::value ToJson(const TrashSettings& t);
boost::json::value ToJson(const VersionSettings& v);
boost::json::value ToJson(const ExtractSettings& e);
boost::json::value ToJson(const TusSettings& t);
boost::json::value ToJson(const UserDefaults& d);
boost::json::value ToJson(const Settings& s);
boost::json::value ToJson(const Server& s);
errors::Error Decode(const boost::json::value& v, Branding* out);
errors::Error Decode(const boost::json::value& v, ExecSettings* out);
errors::Error Decode(const boost::json::value& v, TrashSettings* out);
boost::json::value ToJson(const WebDAVSettings& w);
errors::Error Decode(const boost::json::value& v, WebDAVSettings* out);
errors::Error Decode(const boost::json::value& v, VersionSettings* out);
errors::Error Decode(const boost::json::value& v, ExtractSettings* out);
errors::Error Decode(const boost::json::value& v, TusSettings* out);
errors::Error Decode(const boost::json::value& v, UserDefaults* out);
errors::Error Decode(const boost::json::value& v, Settings* out);
errors::Error Decode(const boost::json::value& v, Server* out);

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual errors::Result<Settings> Get() = 0;
  virtual errors::Error Save(const Settings& s) = 0;
  virtual errors::Result<Server> GetServer() = 0;
  virtual errors::Error SaveServer(const Server& s) = 0;
};

// The settings store's facade. Every request reads the settings, so the decoded record (with
// its rules compiled, which copies share) is kept after the first read and dropped by every
// save: this process is the database's only writer, so nothing changes it behind our back.
class Storage {
 public:
  explicit Storage(std::shared_ptr<StorageBackend> back);

  // An empty UserHomeBasePath reads as "/users".
  errors::Result<Settings> Get();
  // The same record, shared rather than copied; never changed after it is handed out.
  errors::Result<std::shared_ptr<const Settings>> GetShared();
  // Validates (a global rule that is invalid, see rules::Validate, is refused as
  // ErrInvalidRequestParams), fills defaults in the caller's record, and stores it.
  errors::Error Save(Settings& s);
  errors::Result<Server> GetServer();
  // Trims one trailing "/" from BaseURL in the caller's record, then stores it.
  errors::Error SaveServer(Server& s);

 private:
  std::shared_ptr<StorageBackend> back_;
  // Each thread keeps its own reference to the cached record and takes it again only when
  // `generation_` has moved: readers then share no lock and write no shared memory (an atomic
  // shared pointer's load takes a spin lock, which every request contending for it turned
  // into the hottest spot of the server). Reading the record from the store and saving are
  // serialised by mu_, so a save can never be overtaken by a read that began before it.
  const std::uint64_t instance_;  // tells this facade's per-thread copies from another's
  std::atomic<std::uint64_t> generation_{1};  // moved by every save
  std::mutex mu_;
  std::shared_ptr<const Settings> settings_;  // guarded by mu_; null until read or after a save
  std::shared_ptr<const Server> server_;      // guarded by mu_
};

}  // namespace dirvane::settings

#endif  // DIRVANE_BACKEND_SETTINGS_SETTINGS_H_

/*
 * Chooses and creates home folders for new accounts, turns the settings and server records into
 * JSON and back, and caches both records in front of a storage backend. ToJson and Decode for a
 * type share one constant field table, so a key is written and read through the same row.
 * MakeUserDir takes the scopes gathered by TakenScopes and returns the folder it made, which
 * DropNewUserDir can take back if the account is not saved. Storage hands out settings from a
 * per-thread copy checked against a generation counter. A save moves that counter under the mutex,
 * which sends each thread's next read back to the shared record.
 */
#include "backend/settings/settings.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <utility>

#include "backend/fileutils/base_fs.h"
#include "backend/fileutils/slashpath.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"
#include "backend/rules/rule.h"
#include "backend/strings/strings.h"

namespace dirvane::settings {

namespace json = boost::json;
namespace slashpath = fileutils::slashpath;

namespace {

// Stands in for an empty UserHomeBasePath in two places: GetShared fills it into the cached
// record, and MakeUserDir uses it for a record that did not come through Storage.
constexpr std::string_view kDefaultUserHomeBasePath = "/users";
constexpr std::size_t kKeyBytes = 64;

// Tests single bytes and accepts ASCII only, so both bytes of a two-byte UTF-8 letter fail, and
// CleanHomeName folds them into one dash.
bool IsHomeNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
         c == '_' || c == '-' || c == '.';
}

// A user name made safe as one path element: no "..", nothing but letters, digits and
// "@_-.", and dashes where anything else stood.
std::string CleanHomeName(std::string_view username) {
  // Trimming comes first, since outer blanks would otherwise turn into dashes: "  carol  " gives
  // "carol", not "-carol-".
  std::string_view trimmed = strings::TrimSpace(username);
  std::string no_dotdot;
  no_dotdot.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    // A dot is copied only when no second dot follows it, so dropping pairs from left to right
    // cannot join two single dots into a new "..". "...x" loses its first two dots and becomes
    // ".x". At the last character compare sees one character only and does not match.
    if (trimmed.compare(i, 2, "..") == 0) {
      i += 2;
      continue;
    }
    no_dotdot.push_back(trimmed[i++]);
  }
  std::string out;
  out.reserve(no_dotdot.size());
  for (char c : no_dotdot) {
    char keep = IsHomeNameChar(c) ? c : '-';
    // Runs of dashes shrink to one, whether the user typed them or they replace other characters:
    // "a--b" and "a/../../b" both give "a-b". Different user names can therefore clean to the same
    // folder name, which MakeUserDir settles with a suffix.
    if (keep == '-' && !out.empty() && out.back() == '-') continue;
    out.push_back(keep);
  }
  return out;
}

}  // namespace

// Fields are matched by name between the two tables, so a user field without a namesake among the
// defaults, such as Username or Password, keeps the value it had.
void UserDefaults::Apply(users::User* user) const {
  // Every defaults field has a namesake in the user record of the same JSON form, so the copy
  // cannot fail; a new defaults field is copied as soon as the user record has it too.
  (void)jsoncodec::CopyByName(*this, UserDefaultsFields(), user, users::UserFields());
}

namespace {

// Suffixes tried after the plain name before a new home folder is given up on.
constexpr int kMaxHomeSuffix = 1000;

// Whether a new home folder at `home` would be, or hold, the scope of an account. Scopes that
// hold the home folder (the root of an administrator, the home base itself) see every home
// folder by design and take none.
bool HomeTaken(const std::string& home, std::span<const std::string> taken) {
  for (const std::string& scope : taken) {
    // Scopes are compared in cleaned form, as they may be stored with blanks, without a leading
    // slash or with "..". "users/john-doe-3/sub" becomes "/users/john-doe-3/sub", which lies
    // within the candidate "/users/john-doe-3" and rules it out, while a scope of "/users" does
    // not lie within it and rules out nothing.
    const std::string s = slashpath::CleanAbs(strings::TrimSpace(scope));
    if (slashpath::Within(home, s)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Either makes a fresh folder below the home base or cleans the given scope and makes it with its
// missing parents. The result is a clean absolute path as seen from `server_root`, such as
// "/users/alice", not the path on the host. With an empty `taken`, only names already on disk are
// avoided.
errors::Result<std::string> Settings::MakeUserDir(std::string_view username,
                                                  std::string_view user_scope,
                                                  std::string_view server_root,
                                                  bool scope_is_default,
                                                  std::span<const std::string> taken) const {
  std::string scope(strings::TrimSpace(user_scope));
  const fileutils::BasePathFs fs{std::string(server_root)};
  // The flag is needed beside the test for empty because a default scope may well have text, such
  // as "." or "/", without being anyone's choice for this account.
  if ((scope.empty() || scope_is_default) && CreateUserDir) {
    std::string name = CleanHomeName(username);
    // These are the leftovers of names with nothing usable: ".." cleans to nothing, "!!" to "-"
    // and "..." to ".", which would name the base itself once joined and cleaned. The check stands
    // before the first mkdir, so a refused name creates nothing.
    if (name.empty() || name == "-" || name == ".") {
      log::Print("create user: invalid user for home dir creation: [" + name + "]");
      return errors::Error::Message("invalid user for home dir creation");
    }
    const std::string base = slashpath::CleanAbs(
        UserHomeBasePath.empty() ? kDefaultUserHomeBasePath : std::string_view(UserHomeBasePath));
    // The base may exist already and is made with its parents, because the mkdir in the loop makes
    // only the last element of the path. The message names the home folder that was wanted, not
    // just the base.
    if (errors::Error err = fs.MkdirAll(base, 0777); !err.ok()) {
      return errors::Error::Wrap("failed to create user home dir: [" +
                                     slashpath::Join({base, name}) + "]: " + err.message(),
                                 err);
    }
    // The folder is made here, exclusively: two accounts made at once whose names clean to the
    // same folder each get one of their own, and a folder left by a removed account, with its
    // files, goes to nobody new.
    for (int n = 1; n <= kMaxHomeSuffix; ++n) {
      // The first turn tries the plain name, so the suffixes run from "-2" up to "-1000".
      const std::string home = slashpath::CleanAbs(
          slashpath::Join({base, n == 1 ? name : name + "-" + std::to_string(n)}));
      // The disk alone cannot tell: an account's scope may name a folder that does not exist yet,
      // and mkdir would then succeed on it.
      if (HomeTaken(home, taken)) continue;
      // One system call both tests the name and takes it, so there is no gap between the two in
      // which another request could get the same folder. The process umask still narrows the 0777.
      if (::mkdir(fs.RealPath(home).c_str(), 0777) == 0) return home;
      if (errno == EEXIST) continue;
      // Any cause other than an existing name, such as a missing permission, ends the search at
      // once instead of trying further suffixes. errno is read before another call can change it.
      errors::Error err = errors::Error::FromErrno("mkdir", home);
      return errors::Error::Wrap("failed to create user home dir: [" + home + "]: " + err.message(),
                                 err);
    }
    return errors::Error::Message("failed to create user home dir: no free folder for [" + name +
                                  "]");
  }
  // Reached with a scope somebody chose, or with home folders off. Cleaning resolves ".." without
  // climbing above the server root: " ../../team/./docs/ " becomes "/team/docs", and an empty
  // scope becomes "/".
  scope = slashpath::CleanAbs(scope);

  // Unlike a new home, this folder may exist already, since accounts may share a chosen scope.
  errors::Error err = fs.MkdirAll(scope, 0777);
  if (!err.ok()) {
    return errors::Error::Wrap("failed to create user home dir: [" + scope + "]: " + err.message(),
                               err);
  }
  return scope;
}

// Nothing records which folders were made, so the caller must pass the path MakeUserDir returned
// with the same root and flag. A failed removal is logged and not reported to the caller.
void Settings::DropNewUserDir(std::string_view home, std::string_view server_root,
                              bool scope_is_default) const {
  // Only the folders made exclusively for a new account are taken back; a scope an
  // administrator named may have been there before.
  if (!CreateUserDir || !scope_is_default) return;
  const fileutils::BasePathFs fs{std::string(server_root)};
  if (errors::Error err = fs.Remove(home); !err.ok()) {
    log::Print("create user: failed to remove unused home dir: [" + std::string(home) +
               "]: " + err.message());
  }
}

// Cleans the default scope the way MakeUserDir does, so every spelling of the root counts: "",
// ".", " / " and "a/.." all come out as "/".
bool Settings::NewAccountsGetRoot() const {
  return !CreateUserDir && slashpath::CleanAbs(strings::TrimSpace(Defaults.Scope)) == "/";
}

// Gives the scopes as stored, and HomeTaken cleans them. The list is a snapshot, so an account
// saved later is not in it; the exclusive mkdir in MakeUserDir still keeps two new homes apart.
errors::Result<std::vector<std::string>> TakenScopes(users::Store& users) {
  DV_ASSIGN_OR_RETURN(std::vector<users::User> all, users.Gets(""));
  std::vector<std::string> scopes;
  scopes.reserve(all.size());
  for (users::User& u : all) scopes.push_back(std::move(u.Scope));
  return scopes;
}

void Server::Clean() {
  // The test for empty must come first, as back() on an empty string is undefined. A lone "/"
  // becomes the empty string.
  if (!BaseURL.empty() && BaseURL.back() == '/') BaseURL.pop_back();
}

errors::Result<std::string> GenerateKey() {
  std::string key(kKeyBytes, '\0');
  // RAND_bytes returns 1 only on success. For any other result the buffer is dropped and an error
  // returned, so the zero-filled string can never pass for a key.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return errors::Error::Message("failed to read random bytes for the key");
  }
  return key;
}

namespace {

using jsoncodec::MakeField;

// This table and those after it drive writing and reading alike, so a member without a row is
// neither stored nor read back. The order of the rows is the order of the keys in the written
// JSON.
constexpr jsoncodec::Field<Branding> kBrandingFields[] = {
    MakeField<&Branding::Name>("name", "Name"),
    MakeField<&Branding::DisableExternal>("disableExternal", "DisableExternal"),
    MakeField<&Branding::DisableUsedPercentage>("disableUsedPercentage", "DisableUsedPercentage"),
    MakeField<&Branding::Files>("files", "Files"),
    MakeField<&Branding::Theme>("theme", "Theme"),
    MakeField<&Branding::Color>("color", "Color"),
};

constexpr jsoncodec::Field<ExecSettings> kExecFields[] = {
    MakeField<&ExecSettings::Network>("network", "Network"),
    MakeField<&ExecSettings::SandboxHooks>("sandboxHooks", "SandboxHooks"),
    MakeField<&ExecSettings::MaxPerUser>("maxPerUser", "MaxPerUser"),
    MakeField<&ExecSettings::TimeLimit>("timeLimit", "TimeLimit"),
    MakeField<&ExecSettings::AllowRegexpRules>("allowRegexpRules", "AllowRegexpRules"),
};

constexpr jsoncodec::Field<TrashSettings> kTrashFields[] = {
    MakeField<&TrashSettings::Enabled>("enabled", "Enabled"),
    MakeField<&TrashSettings::RetentionDays>("retentionDays", "RetentionDays"),
    MakeField<&TrashSettings::MaxBytesPerUser>("maxBytesPerUser", "MaxBytesPerUser"),
};

constexpr jsoncodec::Field<VersionSettings> kVersionFields[] = {
    MakeField<&VersionSettings::Keep>("keep", "Keep"),
    MakeField<&VersionSettings::RetentionDays>("retentionDays", "RetentionDays"),
};

constexpr jsoncodec::Field<ExtractSettings> kExtractFields[] = {
    MakeField<&ExtractSettings::MaxBytes>("maxBytes", "MaxBytes"),
    MakeField<&ExtractSettings::MaxEntries>("maxEntries", "MaxEntries"),
    MakeField<&ExtractSettings::MaxRatio>("maxRatio", "MaxRatio"),
};

constexpr jsoncodec::Field<WebDAVSettings> kWebDAVFields[] = {
    MakeField<&WebDAVSettings::Enabled>("enabled", "Enabled"),
    MakeField<&WebDAVSettings::AllowInfinityDepth>("allowInfinityDepth", "AllowInfinityDepth"),
    MakeField<&WebDAVSettings::AllowBasicOverHttp>("allowBasicOverHttp", "AllowBasicOverHttp"),
    MakeField<&WebDAVSettings::HideMacMetadata>("hideMacMetadata", "HideMacMetadata"),
};

constexpr jsoncodec::Field<TusSettings> kTusFields[] = {
    MakeField<&TusSettings::Enabled>("enabled", "Enabled"),
    MakeField<&TusSettings::ExpiryHours>("expiryHours", "ExpiryHours"),
    MakeField<&TusSettings::MaxSize>("maxSize", "MaxSize"),
    MakeField<&TusSettings::MaxUnfinishedPerUser>("maxUnfinishedPerUser", "MaxUnfinishedPerUser"),
    MakeField<&TusSettings::MaxUnfinishedBytesPerUser>("maxUnfinishedBytesPerUser",
                                                       "MaxUnfinishedBytesPerUser"),
    MakeField<&TusSettings::ChunkSize>("chunkSize", "ChunkSize"),
};

// Key has a row of its own kind because it holds raw bytes, which need not be valid text. It is
// written as Base64, and an empty key as null.
constexpr jsoncodec::Field<Settings> kSettingsFieldTable[] = {
    jsoncodec::MakeBase64Field<&Settings::Key>("key", "Key"),
    MakeField<&Settings::Signup>("signup", "Signup"),
    MakeField<&Settings::CreateUserDir>("createUserDir", "CreateUserDir"),
    MakeField<&Settings::UserHomeBasePath>("userHomeBasePath", "UserHomeBasePath"),
    MakeField<&Settings::Defaults>("defaults", "Defaults"),
    MakeField<&Settings::AuthMethod>("authMethod", "AuthMethod"),
    MakeField<&Settings::Branding>("branding", "Branding"),
    MakeField<&Settings::Commands>("commands", "Commands"),
    MakeField<&Settings::Shell>("shell", "Shell"),
    MakeField<&Settings::Rules>("rules", "Rules"),
    MakeField<&Settings::TrustedProxies>("trustedProxies", "TrustedProxies"),
    MakeField<&Settings::AllowedHosts>("allowedHosts", "AllowedHosts"),
    MakeField<&Settings::MaxSharesPerUser>("maxSharesPerUser", "MaxSharesPerUser"),
    MakeField<&Settings::MinimumPasswordLength>("minimumPasswordLength", "MinimumPasswordLength"),
    MakeField<&Settings::AllowLinksInRoot>("allowLinksInRoot", "AllowLinksInRoot"),
    MakeField<&Settings::Exec>("exec", "Exec"),
    MakeField<&Settings::Trash>("trash", "Trash"),
    MakeField<&Settings::Versions>("versions", "Versions"),
    MakeField<&Settings::Extract>("extract", "Extract"),
    MakeField<&Settings::WebDAV>("webdav", "WebDAV"),
    MakeField<&Settings::Tus>("tus", "Tus"),
};

// Port is a string here, so a record that gives it as a JSON number is refused.
constexpr jsoncodec::Field<Server> kServerFields[] = {
    MakeField<&Server::Root>("root", "Root"),
    MakeField<&Server::BaseURL>("baseURL", "BaseURL"),
    MakeField<&Server::Socket>("socket", "Socket"),
    MakeField<&Server::TLSKey>("tlsKey", "TLSKey"),
    MakeField<&Server::TLSCert>("tlsCert", "TLSCert"),
    MakeField<&Server::Port>("port", "Port"),
    MakeField<&Server::Address>("address", "Address"),
    MakeField<&Server::Log>("log", "Log"),
    MakeField<&Server::EnableThumbnails>("enableThumbnails", "EnableThumbnails"),
    MakeField<&Server::ResizePreview>("resizePreview", "ResizePreview"),
    MakeField<&Server::EnableExec>("enableExec", "EnableExec"),
    MakeField<&Server::TypeDetectionByHeader>("typeDetectionByHeader", "TypeDetectionByHeader"),
    MakeField<&Server::AuthHook>("authHook", "AuthHook"),
};

}  // namespace

std::span<const jsoncodec::Field<Settings>> SettingsFields() { return kSettingsFieldTable; }

std::span<const jsoncodec::Field<UserDefaults>> UserDefaultsFields() {
  // Static storage is required: the returned span only points at the table and must stay valid
  // after the call.
  static constexpr jsoncodec::Field<UserDefaults> kFields[] = {
      MakeField<&UserDefaults::Scope>("scope", "Scope"),
      MakeField<&UserDefaults::Locale>("locale", "Locale"),
      MakeField<&UserDefaults::ViewMode>("viewMode", "ViewMode"),
      MakeField<&UserDefaults::SingleClick>("singleClick", "SingleClick"),
      MakeField<&UserDefaults::Sorting>("sorting", "Sorting"),
      MakeField<&UserDefaults::Perm>("perm", "Perm"),
      MakeField<&UserDefaults::Commands>("commands", "Commands"),
      MakeField<&UserDefaults::HideDotfiles>("hideDotfiles", "HideDotfiles"),
      MakeField<&UserDefaults::DateFormat>("dateFormat", "DateFormat"),
  };
  return kFields;
}

json::value ToJson(const Branding& b) {
  return jsoncodec::EncodeFields<Branding>(b, kBrandingFields);
}
json::value ToJson(const ExecSettings& e) {
  return jsoncodec::EncodeFields<ExecSettings>(e, kExecFields);
}
json::value ToJson(const TrashSettings& t) {
  return jsoncodec::EncodeFields<TrashSettings>(t, kTrashFields);
}
json::value ToJson(const VersionSettings& v) {
  return jsoncodec::EncodeFields<VersionSettings>(v, kVersionFields);
}
json::value ToJson(const UserDefaults& d) {
  return jsoncodec::EncodeFields(d, UserDefaultsFields());
}
json::value ToJson(const Settings& s) {
  return jsoncodec::EncodeFields<Settings>(s, kSettingsFieldTable);
}
json::value ToJson(const Server& s) { return jsoncodec::EncodeFields<Server>(s, kServerFields); }

errors::Error Decode(const json::value& v, Branding* out) {
  return jsoncodec::DecodeFields<Branding>(v, "settings.Branding", kBrandingFields, out);
}
json::value ToJson(const ExtractSettings& e) {
  return jsoncodec::EncodeFields<ExtractSettings>(e, kExtractFields);
}

errors::Error Decode(const json::value& v, ExtractSettings* out) {
  return jsoncodec::DecodeFields<ExtractSettings>(v, "settings.ExtractSettings", kExtractFields,
                                                  out);
}

json::value ToJson(const TusSettings& t) {
  return jsoncodec::EncodeFields<TusSettings>(t, kTusFields);
}

errors::Error Decode(const json::value& v, TusSettings* out) {
  return jsoncodec::DecodeFields<TusSettings>(v, "settings.TusSettings", kTusFields, out);
}

errors::Error Decode(const json::value& v, ExecSettings* out) {
  return jsoncodec::DecodeFields<ExecSettings>(v, "settings.ExecSettings", kExecFields, out);
}
json::value ToJson(const WebDAVSettings& w) {
  return jsoncodec::EncodeFields<WebDAVSettings>(w, kWebDAVFields);
}
errors::Error Decode(const json::value& v, WebDAVSettings* out) {
  return jsoncodec::DecodeFields<WebDAVSettings>(v, "settings.WebDAVSettings", kWebDAVFields, out);
}
errors::Error Decode(const json::value& v, TrashSettings* out) {
  return jsoncodec::DecodeFields<TrashSettings>(v, "settings.TrashSettings", kTrashFields, out);
}
errors::Error Decode(const json::value& v, VersionSettings* out) {
  return jsoncodec::DecodeFields<VersionSettings>(v, "settings.VersionSettings", kVersionFields,
                                                  out);
}
errors::Error Decode(const json::value& v, UserDefaults* out) {
  return jsoncodec::DecodeFields(v, "settings.UserDefaults", UserDefaultsFields(), out);
}
// A fresh record keeps the initial values from the struct wherever the JSON has no key, which is
// how records written before a setting existed get its default.
errors::Error Decode(const json::value& v, Settings* out) {
  return jsoncodec::DecodeFields<Settings>(v, "settings.Settings", kSettingsFieldTable, out);
}
errors::Error Decode(const json::value& v, Server* out) {
  return jsoncodec::DecodeFields<Server>(v, "settings.Server", kServerFields, out);
}

namespace {
// Starts at 1 because a thread's empty copy carries instance 0 and so matches no facade. Relaxed
// order is enough, since the numbers only have to differ.
std::atomic<std::uint64_t> next_instance{1};
}  // namespace

Storage::Storage(std::shared_ptr<StorageBackend> back)
    : back_(std::move(back)), instance_(next_instance.fetch_add(1, std::memory_order_relaxed)) {}

// The usual call costs one atomic load and two comparisons. Only a thread whose copy is out of
// date, or belongs to another facade, takes the lock, and only the first of those after a save
// reads the backend.
errors::Result<std::shared_ptr<const Settings>> Storage::GetShared() {
  struct Copy {
    std::uint64_t instance = 0, generation = 0;
    std::shared_ptr<const Settings> settings;
  };
  // There is one copy per thread, not one per facade, so a thread that alternates between two
  // facades goes through the lock each time. The copy also keeps an old record alive until the
  // thread next refreshes it.
  thread_local Copy copy;
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (copy.instance == instance_ && copy.generation == generation) return copy.settings;

  std::lock_guard lock(mu_);
  if (settings_ == nullptr) {
    // The lock is held during the read, so threads that arrive meanwhile wait and then find
    // settings_ set. On failure settings_ stays null and the thread's copy is untouched, so the
    // next call tries again.
    DV_ASSIGN_OR_RETURN(Settings s, back_->Get());
    // Filled in the cached record only; the stored one keeps its empty value until a record
    // obtained here is saved.
    if (s.UserHomeBasePath.empty()) s.UserHomeBasePath = std::string(kDefaultUserHomeBasePath);
    settings_ = std::make_shared<const Settings>(std::move(s));
  }
  // The generation read under the lock is the one this record belongs to: a save moves it only
  // while holding the lock.
  copy = {instance_, generation_.load(std::memory_order_relaxed), settings_};
  return settings_;
}

// The caller gets a copy it may change and pass to Save, while the shared record stays as it is.
errors::Result<Settings> Storage::Get() {
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const Settings> s, GetShared());
  return *s;
}

// The checks come before the lock and before the cache is dropped, so a refused record leaves both
// the cache and the store as they were.
errors::Error Storage::Save(Settings& s) {
  if (s.Key.empty()) return errors::ErrEmptyKey;
  // Zero is refused here, although it means "no limit" for other settings such as TimeLimit.
  if (s.Exec.MaxPerUser < 1) {
    return errors::Error::Wrap("exec.maxPerUser must be at least 1",
                               errors::ErrInvalidRequestParams);
  }
  if (errors::Error err = rules::Validate(s.Rules); !err.ok()) {
    return err.WithContext("global rules");
  }
  if (s.Defaults.Locale.empty()) s.Defaults.Locale = "en";
  if (s.Defaults.ViewMode.empty()) s.Defaults.ViewMode = "mosaic";
  // Absent lists and the absent map are already empty here; only the event keys need adding.
  for (std::string_view event : kDefaultEvents) {
    // try_emplace adds an empty list only where the key is missing, so commands already set for an
    // event survive.
    s.Commands.try_emplace("before_" + std::string(event));
    s.Commands.try_emplace("after_" + std::string(event));
  }
  // Held until the backend has written. If it were released after the drop, a reader could fetch
  // the old record and cache it under the new generation, where it would stay until another save.
  std::lock_guard lock(mu_);
  // Dropped whether or not the write went through: after a failure the stored record is
  // whatever the database kept, which the next read finds out.
  settings_ = nullptr;
  // Going from 1 to 2, say, makes each thread's copy marked 1 fail the comparison in GetShared. A
  // reader that loaded 1 just before may still return the old record once; a read that sees 2
  // waits for the lock.
  generation_.fetch_add(1, std::memory_order_release);
  return back_->Save(s);
}

// Takes the lock on each call, with no per-thread copy, and returns a copy of the cached record.
errors::Result<Server> Storage::GetServer() {
  std::lock_guard lock(mu_);
  if (server_ == nullptr) {
    DV_ASSIGN_OR_RETURN(Server s, back_->GetServer());
    server_ = std::make_shared<const Server>(std::move(s));
  }
  return *server_;
}

errors::Error Storage::SaveServer(Server& s) {
  s.Clean();
  std::lock_guard lock(mu_);
  // Dropped before the write and whatever its outcome, as in Save. The generation stays put
  // because the per-thread copies hold settings only.
  server_ = nullptr;
  return back_->SaveServer(s);
}

}  // namespace dirvane::settings

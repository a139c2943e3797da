#include "backend/settings/settings.h"

#include <openssl/rand.h>

#include <boost/json/object.hpp>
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

constexpr std::string_view kDefaultUserHomeBasePath = "/users";
constexpr std::size_t kKeyBytes = 64;

bool IsHomeNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
         c == '_' || c == '-' || c == '.';
}

// A user name made safe as one path element: no "..", nothing but letters, digits and
// "@_-.", and dashes where anything else stood.
std::string CleanHomeName(std::string_view username) {
  std::string_view trimmed = strings::TrimSpace(username);
  std::string no_dotdot;
  no_dotdot.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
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
    if (keep == '-' && !out.empty() && out.back() == '-') continue;
    out.push_back(keep);
  }
  return out;
}

}  // namespace

void UserDefaults::Apply(users::User* user) const {
  // Every defaults field has a namesake in the user record of the same JSON form, so the copy
  // cannot fail; a new defaults field is copied as soon as the user record has it too.
  (void)jsoncodec::CopyByName(*this, UserDefaultsFields(), user, users::UserFields());
}

errors::Result<std::string> Settings::MakeUserDir(std::string_view username,
                                                  std::string_view user_scope,
                                                  std::string_view server_root) const {
  std::string scope(strings::TrimSpace(user_scope));
  if (scope.empty() && CreateUserDir) {
    std::string name = CleanHomeName(username);
    if (name.empty() || name == "-" || name == ".") {
      log::Print("create user: invalid user for home dir creation: [" + name + "]");
      return errors::Error::Message("invalid user for home dir creation");
    }
    std::string_view base =
        UserHomeBasePath.empty() ? kDefaultUserHomeBasePath : std::string_view(UserHomeBasePath);
    scope = slashpath::Join({base, name});
  }
  scope = slashpath::CleanAbs(scope);

  errors::Error err = fileutils::BasePathFs(std::string(server_root)).MkdirAll(scope, 0777);
  if (!err.ok()) {
    return errors::Error::Wrap("failed to create user home dir: [" + scope + "]: " + err.message(),
                               err);
  }
  return scope;
}

void Server::Clean() {
  if (!BaseURL.empty() && BaseURL.back() == '/') BaseURL.pop_back();
}

errors::Result<std::string> GenerateKey() {
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return errors::Error::Message("failed to read random bytes for the key");
  }
  return key;
}

namespace {

using jsoncodec::MakeField;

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
    MakeField<&Settings::Exec>("exec", "Exec"),
};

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
errors::Error Decode(const json::value& v, ExecSettings* out) {
  return jsoncodec::DecodeFields<ExecSettings>(v, "settings.ExecSettings", kExecFields, out);
}
errors::Error Decode(const json::value& v, UserDefaults* out) {
  return jsoncodec::DecodeFields(v, "settings.UserDefaults", UserDefaultsFields(), out);
}
errors::Error Decode(const json::value& v, Settings* out) {
  return jsoncodec::DecodeFields<Settings>(v, "settings.Settings", kSettingsFieldTable, out);
}
errors::Error Decode(const json::value& v, Server* out) {
  return jsoncodec::DecodeFields<Server>(v, "settings.Server", kServerFields, out);
}

namespace {
std::atomic<std::uint64_t> next_instance{1};
}  // namespace

Storage::Storage(std::shared_ptr<StorageBackend> back)
    : back_(std::move(back)), instance_(next_instance.fetch_add(1, std::memory_order_relaxed)) {}

errors::Result<std::shared_ptr<const Settings>> Storage::GetShared() {
  struct Copy {
    std::uint64_t instance = 0, generation = 0;
    std::shared_ptr<const Settings> settings;
  };
  thread_local Copy copy;
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (copy.instance == instance_ && copy.generation == generation) return copy.settings;

  std::lock_guard lock(mu_);
  if (settings_ == nullptr) {
    DV_ASSIGN_OR_RETURN(Settings s, back_->Get());
    if (s.UserHomeBasePath.empty()) s.UserHomeBasePath = std::string(kDefaultUserHomeBasePath);
    settings_ = std::make_shared<const Settings>(std::move(s));
  }
  // The generation read under the lock is the one this record belongs to: a save moves it only
  // while holding the lock.
  copy = {instance_, generation_.load(std::memory_order_relaxed), settings_};
  return settings_;
}

errors::Result<Settings> Storage::Get() {
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const Settings> s, GetShared());
  return *s;
}

errors::Error Storage::Save(Settings& s) {
  if (s.Key.empty()) return errors::ErrEmptyKey;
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
    s.Commands.try_emplace("before_" + std::string(event));
    s.Commands.try_emplace("after_" + std::string(event));
  }
  std::lock_guard lock(mu_);
  // Dropped whether or not the write went through: after a failure the stored record is
  // whatever the database kept, which the next read finds out.
  settings_ = nullptr;
  generation_.fetch_add(1, std::memory_order_release);
  return back_->Save(s);
}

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
  server_ = nullptr;
  return back_->SaveServer(s);
}

}  // namespace dirvane::settings

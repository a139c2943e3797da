#include "backend/settings/settings.h"

#include <openssl/rand.h>

#include <boost/json/object.hpp>
#include <utility>

#include "backend/fileutils/base_fs.h"
#include "backend/fileutils/slashpath.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"
#include "backend/strings/strings.h"

namespace dirvane::settings {

namespace json = boost::json;
namespace slashpath = fileutils::slashpath;
using jsoncodec::Into;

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
  user->Scope = Scope;
  user->Locale = Locale;
  user->ViewMode = ViewMode;
  user->SingleClick = SingleClick;
  user->Perm = Perm;
  user->Sorting = Sorting;
  user->Commands = Commands;
  user->HideDotfiles = HideDotfiles;
  user->DateFormat = DateFormat;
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

json::value ToJson(const Branding& b) {
  json::object o;
  o["name"] = b.Name;
  o["disableExternal"] = b.DisableExternal;
  o["disableUsedPercentage"] = b.DisableUsedPercentage;
  o["files"] = b.Files;
  o["theme"] = b.Theme;
  o["color"] = b.Color;
  return o;
}

json::value ToJson(const UserDefaults& d) {
  json::object o;
  o["scope"] = d.Scope;
  o["locale"] = d.Locale;
  o["viewMode"] = d.ViewMode;
  o["singleClick"] = d.SingleClick;
  o["sorting"] = users::ToJson(d.Sorting);
  o["perm"] = users::ToJson(d.Perm);
  o["commands"] = jsoncodec::ToArray(d.Commands);
  o["hideDotfiles"] = d.HideDotfiles;
  o["dateFormat"] = d.DateFormat;
  return o;
}

json::value ToJson(const Settings& s) {
  json::object o;
  o["key"] = s.Key.empty() ? json::value(nullptr) : json::value(jsoncodec::Base64Encode(s.Key));
  o["signup"] = s.Signup;
  o["createUserDir"] = s.CreateUserDir;
  o["userHomeBasePath"] = s.UserHomeBasePath;
  o["defaults"] = ToJson(s.Defaults);
  o["authMethod"] = s.AuthMethod;
  o["branding"] = ToJson(s.Branding);
  o["commands"] = jsoncodec::ToObject(s.Commands);
  o["shell"] = jsoncodec::ToArray(s.Shell);
  o["rules"] = rules::ToJson(s.Rules);
  return o;
}

json::value ToJson(const Server& s) {
  json::object o;
  o["root"] = s.Root;
  o["baseURL"] = s.BaseURL;
  o["socket"] = s.Socket;
  o["tlsKey"] = s.TLSKey;
  o["tlsCert"] = s.TLSCert;
  o["port"] = s.Port;
  o["address"] = s.Address;
  o["log"] = s.Log;
  o["enableThumbnails"] = s.EnableThumbnails;
  o["resizePreview"] = s.ResizePreview;
  o["enableExec"] = s.EnableExec;
  o["typeDetectionByHeader"] = s.TypeDetectionByHeader;
  o["authHook"] = s.AuthHook;
  return o;
}

errors::Error Decode(const json::value& v, Branding* out) {
  return jsoncodec::DecodeObject(v, "settings.Branding",
                                 {
                                     {"name", Into(&out->Name)},
                                     {"disableExternal", Into(&out->DisableExternal)},
                                     {"disableUsedPercentage", Into(&out->DisableUsedPercentage)},
                                     {"files", Into(&out->Files)},
                                     {"theme", Into(&out->Theme)},
                                     {"color", Into(&out->Color)},
                                 });
}

errors::Error Decode(const json::value& v, UserDefaults* out) {
  return jsoncodec::DecodeObject(v, "settings.UserDefaults",
                                 {
                                     {"scope", Into(&out->Scope)},
                                     {"locale", Into(&out->Locale)},
                                     {"viewMode", Into(&out->ViewMode)},
                                     {"singleClick", Into(&out->SingleClick)},
                                     {"sorting", jsoncodec::IntoRecord(&out->Sorting)},
                                     {"perm", jsoncodec::IntoRecord(&out->Perm)},
                                     {"commands", Into(&out->Commands)},
                                     {"hideDotfiles", Into(&out->HideDotfiles)},
                                     {"dateFormat", Into(&out->DateFormat)},
                                 });
}

errors::Error Decode(const json::value& v, Settings* out) {
  return jsoncodec::DecodeObject(v, "settings.Settings",
                                 {
                                     {"key", jsoncodec::IntoBase64(&out->Key)},
                                     {"signup", Into(&out->Signup)},
                                     {"createUserDir", Into(&out->CreateUserDir)},
                                     {"userHomeBasePath", Into(&out->UserHomeBasePath)},
                                     {"defaults", jsoncodec::IntoRecord(&out->Defaults)},
                                     {"authMethod", Into(&out->AuthMethod)},
                                     {"branding", jsoncodec::IntoRecord(&out->Branding)},
                                     {"commands", Into(&out->Commands)},
                                     {"shell", Into(&out->Shell)},
                                     {"rules", jsoncodec::IntoList(&out->Rules)},
                                 });
}

errors::Error Decode(const json::value& v, Server* out) {
  return jsoncodec::DecodeObject(v, "settings.Server",
                                 {
                                     {"root", Into(&out->Root)},
                                     {"baseURL", Into(&out->BaseURL)},
                                     {"socket", Into(&out->Socket)},
                                     {"tlsKey", Into(&out->TLSKey)},
                                     {"tlsCert", Into(&out->TLSCert)},
                                     {"port", Into(&out->Port)},
                                     {"address", Into(&out->Address)},
                                     {"log", Into(&out->Log)},
                                     {"enableThumbnails", Into(&out->EnableThumbnails)},
                                     {"resizePreview", Into(&out->ResizePreview)},
                                     {"enableExec", Into(&out->EnableExec)},
                                     {"typeDetectionByHeader", Into(&out->TypeDetectionByHeader)},
                                     {"authHook", Into(&out->AuthHook)},
                                 });
}

Storage::Storage(std::shared_ptr<StorageBackend> back) : back_(std::move(back)) {}

errors::Result<std::shared_ptr<const Settings>> Storage::GetShared() {
  std::lock_guard lock(mu_);
  if (settings_ == nullptr) {
    DV_ASSIGN_OR_RETURN(Settings s, back_->Get());
    if (s.UserHomeBasePath.empty()) s.UserHomeBasePath = std::string(kDefaultUserHomeBasePath);
    settings_ = std::make_shared<const Settings>(std::move(s));
  }
  return settings_;
}

errors::Result<Settings> Storage::Get() {
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const Settings> s, GetShared());
  return *s;
}

errors::Error Storage::Save(Settings& s) {
  if (s.Key.empty()) return errors::ErrEmptyKey;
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

// The settings endpoints' record: the global settings without the signing key and the
// authentication method, which never leave the server through the API and are never set by
// it. The handlers are declared in handlers.h.
#ifndef DIRVANE_BACKEND_WEB_SETTINGS_API_H_
#define DIRVANE_BACKEND_WEB_SETTINGS_API_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/rules/rule.h"
#include "backend/settings/settings.h"

namespace dirvane::web {

struct settingsData {
  bool Signup = false;
  bool CreateUserDir = false;
  std::string UserHomeBasePath;
  settings::UserDefaults Defaults;
  std::vector<rules::Rule> Rules;
  settings::Branding Branding;
  std::vector<std::string> Shell;
  std::map<std::string, std::vector<std::string>> Commands;
  std::vector<std::string> TrustedProxies;
  std::vector<std::string> AllowedHosts;
  std::uint64_t MaxSharesPerUser = 1000;
  std::uint64_t MinimumPasswordLength = 0;
  bool AllowLinksInRoot = false;
  settings::ExecSettings Exec;
  settings::TrashSettings Trash;
  settings::VersionSettings Versions;
  settings::ExtractSettings Extract;
  settings::TusSettings Tus;
  settings::WebDAVSettings WebDAV;
};

boost::json::value ToJson(const settingsData& s);
errors::Error Decode(const boost::json::value& v, settingsData* out);

// The members of `s` that the API shows.
settingsData SettingsDataOf(const settings::Settings& s);
// Replaces the members of `s` that the API sets; the key and the authentication method stay.
void ApplySettingsData(const settingsData& data, settings::Settings* s);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_SETTINGS_API_H_

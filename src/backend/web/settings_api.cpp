#include "backend/web/settings_api.h"

#include <string>
#include <utility>

#include "backend/jsoncodec/fields.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/web/handlers.h"
#include "backend/web/hosts.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace json = boost::json;
using jsoncodec::MakeField;

// Rules and hook commands make settings grow, but never beyond this.
constexpr std::size_t kMaxSettingsBody = 8 << 20;

constexpr jsoncodec::Field<settingsData> kSettingsDataFields[] = {
    MakeField<&settingsData::Signup>("signup", "Signup"),
    MakeField<&settingsData::CreateUserDir>("createUserDir", "CreateUserDir"),
    MakeField<&settingsData::UserHomeBasePath>("userHomeBasePath", "UserHomeBasePath"),
    MakeField<&settingsData::Defaults>("defaults", "Defaults"),
    MakeField<&settingsData::Rules>("rules", "Rules"),
    MakeField<&settingsData::Branding>("branding", "Branding"),
    MakeField<&settingsData::Shell>("shell", "Shell"),
    MakeField<&settingsData::Commands>("commands", "Commands"),
    MakeField<&settingsData::TrustedProxies>("trustedProxies", "TrustedProxies"),
    MakeField<&settingsData::AllowedHosts>("allowedHosts", "AllowedHosts"),
    MakeField<&settingsData::MaxSharesPerUser>("maxSharesPerUser", "MaxSharesPerUser"),
    MakeField<&settingsData::MinimumPasswordLength>("minimumPasswordLength",
                                                    "MinimumPasswordLength"),
    MakeField<&settingsData::AllowLinksInRoot>("allowLinksInRoot", "AllowLinksInRoot"),
    MakeField<&settingsData::Exec>("exec", "Exec"),
    MakeField<&settingsData::Trash>("trash", "Trash"),
    MakeField<&settingsData::Versions>("versions", "Versions"),
    MakeField<&settingsData::Extract>("extract", "Extract"),
    MakeField<&settingsData::Tus>("tus", "Tus"),
    MakeField<&settingsData::WebDAV>("webdav", "WebDAV"),
};

}  // namespace

json::value ToJson(const settingsData& s) {
  return jsoncodec::EncodeFields<settingsData>(s, kSettingsDataFields);
}

errors::Error Decode(const json::value& v, settingsData* out) {
  return jsoncodec::DecodeFields<settingsData>(v, "http.settingsData", kSettingsDataFields, out);
}

settingsData SettingsDataOf(const settings::Settings& s) {
  settingsData data;
  // Every member has a namesake of the same form in the settings, so the copy cannot fail.
  (void)jsoncodec::CopyByName<settings::Settings, settingsData>(s, settings::SettingsFields(),
                                                                &data, kSettingsDataFields);
  return data;
}

// Members of the target without a row in the table keep their values, as the signing key does.
void ApplySettingsData(const settingsData& data, settings::Settings* s) {
  (void)jsoncodec::CopyByName<settingsData, settings::Settings>(data, kSettingsDataFields, s,
                                                                settings::SettingsFields());
}

HandlerResult settingsGetHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  return renderJSON(w, r, ToJson(SettingsDataOf(*d.settings)));
}

HandlerResult settingsPutHandler(http::ResponseWriter&, http::Request& r, Data& d) {
  errors::Result<std::string> body = r.ReadAllBody(kMaxSettingsBody);
  if (!body.ok()) return Mapped(body.error(), ErrorSite::kRequestBody);
  settingsData data;
  // A client that does not know the command settings yet leaves them as they are.
  data.Exec = d.settings->Exec;
  data.Trash = d.settings->Trash;
  data.Versions = d.settings->Versions;
  data.Extract = d.settings->Extract;
  data.MinimumPasswordLength = d.settings->MinimumPasswordLength;
  data.Tus = d.settings->Tus;
  data.WebDAV = d.settings->WebDAV;
  if (errors::Error err = jsoncodec::DecodeText(*body, &data); !err.ok()) {
    return Mapped(err, ErrorSite::kRequestBody);
  }

  if (errors::Error err = CheckTrustedProxies(data.TrustedProxies); !err.ok()) {
    return MappedWithReason(err, ErrorSite::kRequestBody);
  }
  if (!data.AllowedHosts.empty()) {
    for (const std::string& host : data.AllowedHosts) {
      const std::string name = HostNameOf(host);
      if (name.empty() || name.find_first_of(" \t/\\@") != std::string::npos) {
        return RefuseWithReason(Refusal::kMalformed,
                                errors::Error::Message("invalid allowed host: " + host));
      }
    }
    // A list without the name the administrator came by would shut them out of this screen.
    // Deliberate: see docs/BEHAVIOUR.md, "Allowed host names".
    if (!HostAllowed(r.Host(), data.AllowedHosts, false, "")) {
      return RefuseWithReason(
          Refusal::kMalformed,
          errors::Error::Message(
              "the allowed hosts must include the name this page was reached by: " +
              HostNameOf(r.Host())));
    }
  }

  // The request's record is shared with concurrent requests; the save works on a copy.
  settings::Settings next = *d.settings;
  ApplySettingsData(data, &next);
  errors::Error err = d.store->Settings->Save(next);
  if (err.ok()) {
    if (errors::Error bad = ApplyTrustedProxies(*d.store); !bad.ok()) {
      return Mapped(bad, ErrorSite::kServer);
    }
  }
  // A refused value (an invalid rule) is the client's to correct, and its message says how.
  // Deliberate: see docs/BEHAVIOUR.md, "Expression rules that do not compile are refused".
  return MappedWithReason(err);
}

}  // namespace dirvane::web

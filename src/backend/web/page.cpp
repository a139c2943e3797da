#include "backend/web/page.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include "backend/auth/auther.h"
#include "backend/fileutils/slashpath.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"
#include "backend/version/version.h"
#include "backend/web/security_policy.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

constexpr std::string_view kTemplateName = "index";
constexpr std::string_view kLeftDelim = "[{[";
constexpr std::string_view kRightDelim = "]}]";

// JSON strings that an HTML parser cannot end early: no "<", ">" or "&" (so neither
// "</script" nor "<!--" can appear in the page's data block), and neither U+2028 nor U+2029,
// which older script parsers take for line ends.
constexpr jsoncodec::QuoteOptions kDataBlock{.html_safe = true, .escape_line_separators = true};

// Whether the branding directory holds a custom style sheet. Absence is the usual case; any
// other failure is logged, and the page goes on without it.
bool HasCustomStyles(const std::string& branding_dir) {
  errors::Result<fileutils::FileStat> st = fileutils::BasePathFs(branding_dir).Stat("custom.css");
  if (st.ok()) return true;
  if (st.error().kind() != errors::Kind::kHost || st.error().errnum() != ENOENT) {
    log::Print("couldn't load custom styles: " + st.error().message());
  }
  return false;
}

// The host the sign-in form loads the reCAPTCHA widget from, "" when it loads none.
std::string_view ReCaptchaHostOf(const tmpl::Fields& fields) {
  const tmpl::Value* on = fields.Find("ReCaptcha");
  const tmpl::Value* host = fields.Find("ReCaptchaHost");
  if (on == nullptr || host == nullptr) return "";
  const bool* flag = std::get_if<bool>(on);
  const std::string* text = std::get_if<std::string>(host);
  return flag != nullptr && *flag && text != nullptr ? std::string_view(*text) : "";
}

}  // namespace

errors::Result<tmpl::Fields> pageData(const Data& d) {
  const settings::Settings& set = *d.settings;
  const settings::Server& server = *d.server;
  DV_ASSIGN_OR_RETURN(std::unique_ptr<auth::Auther> method, d.store->Auth->Get(set.AuthMethod));

  tmpl::Fields f;
  f.Set("Name", set.Branding.Name);
  f.Set("DisableExternal", set.Branding.DisableExternal);
  f.Set("DisableUsedPercentage", set.Branding.DisableUsedPercentage);
  f.Set("Color", set.Branding.Color);
  std::string base_url = server.BaseURL;
  if (base_url.ends_with('/')) base_url.pop_back();
  f.Set("BaseURL", base_url);
  f.Set("Version", std::string(version::Version));
  f.Set("StaticURL", fileutils::slashpath::Join({base_url, "/static"}));
  f.Set("Signup", set.Signup);
  f.Set("NoAuth", set.AuthMethod == auth::kMethodNone);
  f.Set("AuthMethod", set.AuthMethod);
  f.Set("LoginPage", method->LoginPage());
  f.Set("CSS", !set.Branding.Files.empty() && HasCustomStyles(set.Branding.Files));
  f.Set("ReCaptcha", false);
  f.Set("Theme", set.Branding.Theme);
  f.Set("EnableThumbs", server.EnableThumbnails);
  f.Set("ResizePreview", server.ResizePreview);
  f.Set("EnableExec", server.EnableExec);
  // How the front-end words a delete: into the trash, or away for good.
  f.Set("Trash", set.Trash.Enabled);
  // The sign-up and password forms check the length before sending; the server checks again.
  f.Set("MinimumPasswordLength", std::to_string(set.MinimumPasswordLength));
  // The chunk the front-end sends resumable uploads in; "0" when they are off.
  f.Set("TusChunkSize", std::to_string(set.Tus.Enabled ? set.Tus.ChunkSize : 0));
  // The record just loaded is the json method's own when that is the method in use.
  if (set.AuthMethod == auth::kMethodJSON) {
    if (const auto* json = dynamic_cast<const auth::JSONAuth*>(method.get());
        json != nullptr && json->ReCaptcha.has_value()) {
      const auth::ReCaptcha& rc = *json->ReCaptcha;
      f.Set("ReCaptcha", !rc.Key.empty() && !rc.Secret.empty());
      f.Set("ReCaptchaHost", rc.Host);
      f.Set("ReCaptchaKey", rc.Key);
    }
  }
  // Deliberate: see docs/BEHAVIOUR.md, "The page's data block".
  f.Set("Json", pageJSON(f));
  return f;
}

std::string pageJSON(const tmpl::Fields& fields) {
  std::map<std::string_view, const tmpl::Value*> sorted;
  for (const auto& [key, value] : fields.entries()) {
    if (key != "Json") sorted.emplace(key, &value);
  }
  std::string json = "{";
  for (const auto& [key, value] : sorted) {
    if (json.size() > 1) json.push_back(',');
    jsoncodec::AppendQuoted(&json, key, kDataBlock);
    json.push_back(':');
    if (const bool* b = std::get_if<bool>(value)) {
      json.append(*b ? "true" : "false");
    } else {
      jsoncodec::AppendQuoted(&json, std::get<std::string>(*value), kDataBlock);
    }
  }
  json.push_back('}');
  return json;
}

HandlerResult handleWithStaticData(http::ResponseWriter& w, http::Request&, Data& d,
                                   const fileutils::BasePathFs& assets, std::string_view file,
                                   std::string_view content_type) {
  errors::Result<fileutils::File> opened =
      assets.OpenFile(file, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!opened.ok()) {
    const errors::Error& err = opened.error();
    if (err.kind() != errors::Kind::kHost || err.errnum() != ENOENT) {
      return Mapped(err, ErrorSite::kServer);
    }
    // Without the front-end directory every page is missing; the start-up log said why.
    return Refuse(Refusal::kNotFound, assetRootMissing(assets) ? errors::Error() : err);
  }
  std::string text;
  char buf[16384];
  while (true) {
    errors::Result<std::size_t> n = opened->Read(buf, sizeof buf);
    if (!n.ok()) return Mapped(n.error(), ErrorSite::kServer);
    if (*n == 0) break;
    text.append(buf, *n);
  }

  // The template is looked at first: without a front-end there is no page to fill.
  errors::Result<tmpl::Fields> fields = pageData(d);
  if (!fields.ok()) return Mapped(fields.error(), ErrorSite::kServer);
  errors::Result<tmpl::Template> page =
      tmpl::Template::Parse(kTemplateName, text, kLeftDelim, kRightDelim);
  if (!page.ok()) return Mapped(page.error(), ErrorSite::kServer);
  std::string body;
  body.reserve(text.size() + 1024);
  if (errors::Error err = page->Execute(*fields, &body); !err.ok()) {
    return Mapped(err, ErrorSite::kServer);
  }

  http::HeaderMap& h = w.Header();
  h.Set("Content-Security-Policy", PagePolicy(ReCaptchaHostOf(*fields)));
  h.Set("Content-Type", content_type);
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  return {0, w.Write(body)};
}

HandleFunc IndexHandler(fileutils::BasePathFs assets) {
  return [assets = std::move(assets)](http::ResponseWriter& w, http::Request& r,
                                      Data& d) -> HandlerResult {
    // Kept for existing clients: see docs/BEHAVIOUR.md, "Other methods than GET: 404".
    if (r.Method() != "GET") return Refuse(Refusal::kNotFound);
    w.Header().Set("x-xss-protection", "1; mode=block");
    // The application acts on the signed-in user's files at a click, so no other site may
    // show it in a frame and trick that click out of the user. The policy's frame-ancestors
    // says so too; this header is for browsers that read no policy.
    w.Header().Set("X-Frame-Options", "SAMEORIGIN");
    return handleWithStaticData(w, r, d, assets, "index.html", "text/html; charset=utf-8");
  };
}

bool assetRootMissing(const fileutils::BasePathFs& assets) {
  struct stat st {};
  return ::stat(assets.root().c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

void reportMissingAssets(const std::string& dir) {
  if (!assetRootMissing(fileutils::BasePathFs(dir))) return;
  log::Print("front-end directory " + dir +
             " not found: the page and /static/ answer 404 until it exists (set it with --assets)");
}

}  // namespace dirvane::web

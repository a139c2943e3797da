// The front-end page: the template "index.html" of the front-end directory, rendered on every
// request with the current configuration, both as single values and as one JSON text. It
// answers every GET that no route matches, so the front-end handles its own paths.
#ifndef DIRVANE_BACKEND_WEB_PAGE_H_
#define DIRVANE_BACKEND_WEB_PAGE_H_

#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/fileutils/base_fs.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/tmpl/tmpl.h"
#include "backend/web/data.h"

namespace dirvane::web {

// The page data of this request, keys in the page's order and "Json" last: branding, base and
// static URLs, version, sign-up, the login method and whether it has a login page, the custom
// style sheet, the run's switches and, for the json method with reCAPTCHA settings, their host
// and public key (never the secret).
errors::Result<tmpl::Fields> pageData(const Data& d);

// `fields` as one JSON object with sorted keys, safe as the text of the page's JSON data block
// (a script element of type "application/json", which no browser runs): "<", ">" and "&" as
// \u003c, \u003e and \u0026, so that nothing in it can close the element or open a comment.
std::string pageJSON(const tmpl::Fields& fields);

// Renders the template `file` of the asset root with the page data as `content_type`, under the
// page's security policy (reCAPTCHA's host added when the sign-in form shows the widget). A
// missing template (or front-end directory) is 404; one that cannot be read, parsed or executed is
// 500.
HandlerResult handleWithStaticData(http::ResponseWriter& w, http::Request& r, Data& d,
                                   const fileutils::BasePathFs& assets, std::string_view file,
                                   std::string_view content_type);

// The handler for every request no route matches: GET only (404 otherwise), the page with
// "x-xss-protection: 1; mode=block" and "X-Frame-Options: SAMEORIGIN".
HandleFunc IndexHandler(fileutils::BasePathFs assets);

// Whether the front-end directory itself is missing. Requests then answer 404 without an
// error of their own: the start-up log already said where the directory was looked for.
bool assetRootMissing(const fileutils::BasePathFs& assets);

// Logs once, at start, where the front-end was looked for when that directory is missing: the
// server still runs, and the page and static files answer 404 until it appears.
void reportMissingAssets(const std::string& dir);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_PAGE_H_

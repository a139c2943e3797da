// The front-end's static files below "/static/": scripts from their pre-compressed ".gz"
// twins, branding overrides for images and the custom style sheet, and everything else as
// files with validators, conditional requests and ranges, long cached by browsers.
#ifndef DIRVANE_BACKEND_WEB_STATIC_H_
#define DIRVANE_BACKEND_WEB_STATIC_H_

#include <string_view>

#include "backend/fileutils/base_fs.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/web/data.h"

namespace dirvane::web {

// Serves the path below "/static/" from `assets`: GET only (404 otherwise); a ".." segment is
// refused with 400 before anything is looked up.
HandleFunc StaticHandler(fileutils::BasePathFs assets);

// Answers `path` (a slash path of `fs`) as a standard file server would: the file with its
// type by extension or by its first bytes, validators and ranges; a path ending in
// "/index.html" redirected to its directory; a directory by its "index.html" or by a list of
// its entries. `url_path` is the path the client asked for, which the redirects are relative to.
HandlerResult serveStaticFile(http::ResponseWriter& w, http::Request& r,
                              const fileutils::BasePathFs& fs, std::string_view path,
                              std::string_view url_path);

// `s` with "&", "<", ">", '"' and "'" written as character references.
std::string htmlEscape(std::string_view s);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_STATIC_H_

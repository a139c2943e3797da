/*
 * Answers requests for front-end files. StaticHandler wraps ServeFromAssets, which refuses bad
 * requests, picks the branding directory or the assets as the root, and hands scripts to
 * ServeScript and the rest to serveStaticFile. That one chooses between a redirect, a file and a
 * directory listing by what Stat finds and by whether the URL ends in "/". Helpers that write the
 * answer themselves return status 0; refusals return a status without touching the writer. Nothing
 * is remembered between requests, and the branding directory is taken from the settings each time.
 */
#include "backend/web/static.h"

#include <fcntl.h>

#include <chrono>
#include <string>
#include <utility>

#include "backend/fileutils/slashpath.h"
#include "backend/http/serve_content.h"
#include "backend/http/text.h"
#include "backend/mime/mime.h"
#include "backend/strings/strings.h"
#include "backend/web/page.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace slashpath = fileutils::slashpath;

constexpr std::string_view kStaticCacheControl = "public, max-age=86400";
constexpr std::string_view kScriptType = "application/javascript; charset=utf-8";
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
// from becoming the process's controlling one. Both matter because the file's type is checked
// after the open.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// A ".." segment is refused outright: cleaning it away would still let the answer tell
// whether a file outside the directory exists.
bool HasDotDotSegment(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    // Whole segments are compared: "img/../x" yields "img" and then "..", which matches, while
    // "a..b.css" is a single harmless name. The last segment has no slash after it and runs to the
    // end.
    if (path.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// A redirect relative to the path asked for, so that it holds below any base URL.
HandlerResult Redirect(http::ResponseWriter& w, const http::Request& r, std::string location) {
  // The query survives the redirect: "./" asked for with "v=2" becomes "./?v=2".
  if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
  w.Header().Set("Location", location);
  w.WriteHeader(301);
  return {0, {}};
}

HandlerResult ServeRegular(http::ResponseWriter& w, http::Request& r,
                           const fileutils::BasePathFs& fs, std::string_view path) {
  errors::Result<fileutils::File> opened = fs.OpenFile(path, kOpenFlags, 0);
  // What is neither a regular file nor a directory is not served (NotRegularFile).
  if (!opened.ok()) {
    if (opened.error().kind() != errors::Kind::kHost) {
      return Refuse(Refusal::kNotFound, opened.error());
    }
    return Mapped(opened.error(), ErrorSite::kAsset);
  }
  // Read from the open file and not by path again, so the size, time and type belong to the file
  // being sent even if the name is replaced meanwhile.
  errors::Result<fileutils::FileStat> st = opened->Stat();
  if (!st.ok()) return Mapped(st.error(), ErrorSite::kServer);
  // A directory or a FIFO can be opened with these flags, so a successful open does not yet prove
  // a regular file.
  if (!st->IsRegular()) return Refuse(Refusal::kNotFound);
  std::string content_type = mime::TypeByExtension(slashpath::Ext(path));
  errors::Error err = http::ServeContent(
      w, r, slashpath::Base(path),
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(st->ModTime()),
      opened->fd(), static_cast<std::uint64_t>(st->Size()), std::move(content_type));
  return {0, err};
}

HandlerResult ServeListing(http::ResponseWriter& w, const fileutils::BasePathFs& fs,
                           std::string_view path) {
  errors::Result<std::vector<fileutils::FileStat>> entries = fs.ReadDir(path);
  if (!entries.ok()) return Mapped(entries.error(), ErrorSite::kAsset);
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const fileutils::FileStat& entry : *entries) {
    std::string name = entry.name;
    // The "/" is added to the text and, below, to the link only after the link's name is escaped,
    // so it stays a separator. A link ending in "/" also spares the client the redirect that
    // serveStaticFile gives directories.
    if (entry.IsDir()) name.push_back('/');
    // "./" keeps a name such as "javascript:x" from reading as a scheme.
    std::string href = "./" + http::PathSegmentEscape(entry.name);
    if (entry.IsDir()) href.push_back('/');
    // The link is percent-encoded first and HTML-escaped second, because encoding leaves "&" as it
    // is. It is built from the raw name, so it still finds a file whose shown text ScrubUtf8
    // changed.
    body +=
        "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(strings::ScrubUtf8(name)) + "</a>\n";
  }
  body += "</pre>\n";
  http::HeaderMap& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  return {0, w.Write(body)};
}

// A script is always sent as its gzip twin: the front-end ships only those, and every
// browser it supports accepts gzip. Without a twin to send, the script is missing.
HandlerResult ServeScript(http::ResponseWriter& w, const fileutils::BasePathFs& fs,
                          std::string_view path) {
  // "js/app.js" is looked up as "js/app.js.gz"; the plain file is not consulted, even when it
  // exists.
  std::string twin = std::string(path) + ".gz";
  errors::Result<fileutils::File> opened = fs.OpenFile(twin, kOpenFlags, 0);
  if (!opened.ok()) return Refuse(Refusal::kNotFound, opened.error());
  errors::Result<fileutils::FileStat> st = opened->Stat();
  if (!st.ok()) return Refuse(Refusal::kNotFound, st.error());
  if (!st->IsRegular()) return Refuse(Refusal::kNotFound, fileutils::NotRegularFile("open", twin));
  http::HeaderMap& h = w.Header();
  // Set after the last refusal, so that a plain-text 404 never claims to be gzip. The whole twin
  // is then sent from offset 0, without the ranges and conditional requests that ServeContent
  // handles.
  h.Set("Content-Encoding", "gzip");
  h.Set("Content-Type", kScriptType);
  h.Set("Content-Length", std::to_string(st->Size()));
  w.WriteHeader(200);
  return {0, w.SendFile(opened->fd(), 0, st->Size())};
}

HandlerResult ServeFromAssets(http::ResponseWriter& w, http::Request& r, Data& d,
                              const fileutils::BasePathFs& assets) {
  // Kept for existing clients: see docs/BEHAVIOUR.md, "Other methods than GET: 404".
  if (r.Method() != "GET") return Refuse(Refusal::kNotFound);
  // Set before any lookup, so the redirects and errors that follow carry it too.
  w.Header().Set("Cache-Control", kStaticCacheControl);
  const std::string& path = r.Path();
  if (HasDotDotSegment(path)) return Refuse(Refusal::kMalformed, errors::ErrInvalidRequestParams);
  // The added "/" lets serveStaticFile treat the top directory like the others: "index.html"
  // becomes "/index.html" and is redirected, and an empty path becomes "/", which already ends in
  // a slash.
  std::string url_path = path.starts_with('/') ? path : "/" + path;

  const std::string& branding = d.settings->Branding.Files;
  if (!branding.empty()) {
    fileutils::BasePathFs brand(branding);
    // An image missing from the branding directory falls through to the front-end's own. The style
    // sheet below has no such fallback: with branding set and no custom.css in it, the answer is
    // 404.
    if (path.starts_with("img/") && brand.Stat(path).ok()) {
      return serveStaticFile(w, r, brand, path, url_path);
    }
    if (path == "custom.css") return serveStaticFile(w, r, brand, path, url_path);
  }
  // Tested after branding, so an existing branded file below "img/" is sent as it is, even when
  // its name ends in ".js".
  if (path.ends_with(".js")) return ServeScript(w, assets, path);
  return serveStaticFile(w, r, assets, path, url_path);
}

}  // namespace

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the "&" of a reference just written is not escaped again. Other
  // bytes, including those of multi-byte characters, pass unchanged.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

HandlerResult serveStaticFile(http::ResponseWriter& w, http::Request& r,
                              const fileutils::BasePathFs& fs, std::string_view path,
                              std::string_view url_path) {
  // Decided from the URL alone, before Stat, so the redirect comes whether or not the page exists.
  if (url_path.ends_with("/index.html")) return Redirect(w, r, "./");
  errors::Result<fileutils::FileStat> st = fs.Stat(path);
  if (!st.ok()) return Mapped(st.error(), ErrorSite::kAsset);
  if (st->IsDir()) {
    // Relative links in the directory's page resolve against a path ending in "/".
    if (!url_path.ends_with('/')) return Redirect(w, r, slashpath::Base(url_path) + "/");
    std::string index = slashpath::Join({path, "index.html"});
    if (errors::Result<fileutils::FileStat> page = fs.Stat(index); page.ok() && page->IsRegular()) {
      return ServeRegular(w, r, fs, index);
    }
    return ServeListing(w, fs, path);
  }
  // A file asked for as "/app.css/" is sent to "../app.css": the trailing "/" makes the client
  // resolve from one level too deep, and ".." undoes that.
  if (url_path.ends_with('/')) {
    return Redirect(w, r, "../" + slashpath::Base(url_path.substr(0, url_path.size() - 1)));
  }
  return ServeRegular(w, r, fs, path);
}

HandleFunc StaticHandler(fileutils::BasePathFs assets) {
  return [assets = std::move(assets)](http::ResponseWriter& w, http::Request& r,
                                      Data& d) -> HandlerResult {
    HandlerResult result = ServeFromAssets(w, r, d, assets);
    // Without the front-end directory every file is missing; the start-up log said why.
    if (result.status == refusalStatus(Refusal::kNotFound) && !result.err.ok() &&
        assetRootMissing(assets)) {
      // The status stays 404; just the error is dropped. The directory is checked last, when there
      // is an error to drop.
      result.err = {};
    }
    return result;
  };
}

}  // namespace dirvane::web

// What the WebDAV method handlers share: the request as they see it once its user is known,
// and one function per method (dav_props.cpp: PROPFIND, PROPPATCH; dav_write.cpp: GET, HEAD,
// PUT, MKCOL, DELETE, COPY, MOVE).
#ifndef DIRVANE_BACKEND_WEB_DAV_METHODS_H_
#define DIRVANE_BACKEND_WEB_DAV_METHODS_H_

#include <string>
#include <string_view>

#include "backend/dav/locks.h"
#include "backend/diskcache/diskcache.h"
#include "backend/errors/errors.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/web/data.h"

namespace dirvane::web {

// Bodies of PROPFIND and PROPPATCH (and LOCK) are read whole: a few kilobytes in practice.
inline constexpr std::size_t kMaxDavXmlBody = 1 << 20;

struct DavRequest {
  http::ResponseWriter& w;
  http::Request& r;
  Data& d;
  dav::LockManager& locks;
  diskcache::Interface* cache;
  std::string path;   // the user-view path, clean
  std::string mount;  // where WebDAV is served, decoded: the base URL and "/dav"
};

// The key of a resource in the dead-property store: its host path.
std::string DavPropKey(const Data& d, std::string_view path);
// Whether `name` is one of macOS's metadata files that the settings keep out.
bool HiddenMacMetadata(const Data& d, std::string_view name);
// Whether the request's user may see `path` (the rules, and the settings' macOS metadata).
bool DavVisible(const Data& d, std::string_view path);
// The body of an XML request, at most kMaxDavXmlBody bytes (413 beyond).
errors::Result<std::string> ReadDavBody(http::Request& r);
// Writes a plain-text answer.
HandlerResult DavText(http::ResponseWriter& w, int status, std::string_view text);

HandlerResult davPropfind(DavRequest& q);
HandlerResult davProppatch(DavRequest& q);
HandlerResult davGet(DavRequest& q);
HandlerResult davPut(DavRequest& q);
HandlerResult davMkcol(DavRequest& q);
HandlerResult davDelete(DavRequest& q);
HandlerResult davCopyMove(DavRequest& q, bool move);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_DAV_METHODS_H_

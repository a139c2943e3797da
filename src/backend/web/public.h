// Public access to share links: the guard that resolves a link, checks its password, takes its
// owner as the request's user and re-roots the view at the shared item, and the two handlers
// (declared in handlers.h) that describe and download what it hands them.
#ifndef DIRVANE_BACKEND_WEB_PUBLIC_H_
#define DIRVANE_BACKEND_WEB_PUBLIC_H_

#include <string>
#include <string_view>

#include "backend/http/request.h"
#include "backend/share/share.h"
#include "backend/web/data.h"

namespace dirvane::web {

// A public path split into the link's hash and the sub-path below the shared item.
struct HashAndPath {
  std::string hash;
  // Absolute and cleaned; "/" when the path names the hash alone.
  std::string path;
};

// Splits `path` (after the public prefix) at every "/": the first part is the hash, the rest,
// joined and cleaned as an absolute path, the sub-path.
HashAndPath ifPathWithName(std::string_view path);

// Whether `r` may use `link`: {0} when it may; 401 when the password is missing or wrong, or
// cannot be read (an undecodable header, a damaged stored hash: then with the error).
HandlerResult authenticateShareRequest(const http::Request& r, const share::Link& link);

// Resolves the link the path names and hands `fn` the shared item (files::FileInfo in
// Data::raw) inside a view rooted at it, with the link's owner as the request's user. 404 for
// no such link (or an expired one) and for a deleted owner; 403 while the owner lacks the
// share permission.
HandleFunc withHashFile(HandleFunc fn);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_PUBLIC_H_

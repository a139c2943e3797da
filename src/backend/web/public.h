// Public access to share links: the guard that resolves a link, checks its password, takes its
// owner as the request's user and re-roots the view at the shared item, the two handlers
// (declared in handlers.h) that describe and download what it hands them, and the previews.
#ifndef DIRVANE_BACKEND_WEB_PUBLIC_H_
#define DIRVANE_BACKEND_WEB_PUBLIC_H_

#include <functional>
#include <string>
#include <string_view>

#include "backend/files/file_info.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/share/share.h"
#include "backend/web/data.h"
#include "backend/web/preview.h"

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

// What withHashFile hands its handler: the item the path names inside the shared item, described
// in the view rooted at the shared item.
struct SharedFile {
  files::FileInfo file;
};

// A handler behind withHashFile.
using SharedFileHandleFunc =
    std::function<HandlerResult(http::ResponseWriter&, http::Request&, Data&, SharedFile&)>;

// Resolves the link the path names and hands `fn` the shared item inside a view rooted at it,
// with the link's owner as the request's user. 404 for no such link (or an expired one) and for
// a deleted owner; 401 without the link's password (authenticateShareRequest); 403 while the
// owner lacks the share permission; the mapped status when the item is gone or the owner's rules
// hide it. The decisions are in guards.h.
HandleFunc withHashFile(SharedFileHandleFunc fn);

// GET /public/preview/{size}/{hash}/{path} below /api (the path is empty for a shared file): the
// preview of an image inside a link, behind withHashFile, so with the link's password, the
// owner's rules and the owner's download permission (403 without it, as /api/public/dl answers).
// A preview is no download: it leaves the link's counts alone. 400 for an unknown size.
HandleFunc publicPreviewHandler(PreviewServices services);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_PUBLIC_H_

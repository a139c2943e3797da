// The hrefs of WebDAV answers and the paths that requests name in their Destination header. A
// path is a slash path of the user's view; the mount is where WebDAV is served (the base URL
// and "/dav"), decoded.
#ifndef DIRVANE_BACKEND_DAV_HREF_H_
#define DIRVANE_BACKEND_DAV_HREF_H_

#include <string>
#include <string_view>

#include "backend/errors/errors.h"

namespace dirvane::dav {

// The href of `path` below `mount`: every byte but the unreserved characters and "/"
// percent-encoded (so names that are not UTF-8 keep their bytes), with a trailing slash for a
// collection.
std::string Href(std::string_view mount, std::string_view path, bool collection);

// The user-view path a Destination header names. Only its path counts: a proxy that ends TLS
// rewrites scheme and host, so they are not compared. The path is decoded, cleaned, and must
// lie at or below `mount`, which is then taken off ("/" for the mount itself). Fails with
// ErrInvalidRequestParams for a value that is no URI reference, a path that does not decode
// or holds a NUL, and a path outside the mount.
errors::Result<std::string> DestinationPath(std::string_view header, std::string_view mount);

}  // namespace dirvane::dav

#endif  // DIRVANE_BACKEND_DAV_HREF_H_

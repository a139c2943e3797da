// WebDAV below /dav: every signed-in user's view of their files (the same scope, rights, rules
// and hooks as the JSON API) for desktop, phone and sync clients. Signed in with Basic
// credentials (the password logins' users) or an X-Auth token.
#ifndef DIRVANE_BACKEND_WEB_DAV_H_
#define DIRVANE_BACKEND_WEB_DAV_H_

#include "backend/dav/locks.h"
#include "backend/diskcache/diskcache.h"
#include "backend/web/data.h"

namespace dirvane::web {

// The handler of every method below /dav (the path it sees is the one below the mount).
HandleFunc davHandler(dav::LockManager* locks, diskcache::Interface* file_cache);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_DAV_H_

// Placeholder of the lock routes and checks until locking joins: no lock is ever taken, so every
// write may go on and no answer lists a lock.
#ifndef DIRVANE_BACKEND_WEB_DAV_LOCKS_STUB_H_
#define DIRVANE_BACKEND_WEB_DAV_LOCKS_STUB_H_

#include <span>
#include <string>
#include <string_view>

#include "backend/dav/locks_stub.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/web/data.h"

namespace dirvane::web::davlocks {

struct Target {
  std::string path;
  bool recursive;
};

HandlerResult Lock(http::ResponseWriter&, http::Request&, Data&, dav::LockManager&,
                   std::string_view path, std::string_view href);
HandlerResult Unlock(http::ResponseWriter&, http::Request&, Data&, dav::LockManager&,
                     std::string_view path);
int CheckWrite(const http::Request&, Data&, dav::LockManager&, std::span<const Target>);
int CheckIfOnly(const http::Request&, Data&, dav::LockManager&, std::string_view path);
void AfterDelete(dav::LockManager&, std::string_view path);
void AfterCreate(dav::LockManager&, std::string_view path);
void AppendLockDiscovery(std::string& out, dav::LockManager&, std::string_view path);
void AppendSupportedLock(std::string& out);

}  // namespace dirvane::web::davlocks

#endif  // DIRVANE_BACKEND_WEB_DAV_LOCKS_STUB_H_

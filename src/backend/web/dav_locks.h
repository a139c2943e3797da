// WebDAV class 2 for the WebDAV handlers: LOCK and UNLOCK, the check of the If header and of
// the locks before every write, what a delete or a create does to the locks, and the lock
// properties of PROPFIND. Paths are the user's view paths; the locks themselves hold host
// paths (dav/locks.h), so the same file is locked for every account that reaches it.
#ifndef DIRVANE_BACKEND_WEB_DAV_LOCKS_H_
#define DIRVANE_BACKEND_WEB_DAV_LOCKS_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/dav/locks.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/web/data.h"

namespace dirvane::web::davlocks {

// Where the WebDAV tree is served, below the server's base URL.
inline constexpr std::string_view kMount = "/dav";

// The process's lock manager over `store` (may be null: locks then live in memory only), with
// the stored locks read; a store that cannot be read is logged and the run starts without them.
// The manager keeps the store alive. Made once at start-up, beside the task registry.
std::shared_ptr<dav::LockManager> NewLockManager(std::shared_ptr<dav::LockStore> store);

// A path a write touches. `recursive` for a collection's DELETE, MOVE or COPY destination:
// locks below it count too. `membership` when the write adds `path` to its folder or takes it
// away: the folder's own depth-0 lock then counts, since a folder's members are part of what
// its lock holds. A path that does not exist yet is always taken as added, and the request's
// own URL of a DELETE or MOVE as taken away.
struct Target {
  std::string path;
  bool recursive = false;
  bool membership = false;
};

// LOCK: a new lock (200, or 201 when it made an empty file at an unmapped URL) with the
// Lock-Token header, or, without a body, the refresh of the lock the If header names (200; 412
// when it names none on this resource). 423 on a conflict, 400 on a bad body or Depth, 403
// without the create right (new name) or the modify right, 404 for a path the rules hide, 409
// when the parent of a new name is missing. `href` is the request's own href, for the answer.
HandlerResult Lock(http::ResponseWriter& w, http::Request& r, Data& d, dav::LockManager& locks,
                   std::string_view path, std::string_view href);
// UNLOCK with the Lock-Token header (angle brackets optional): 204; 409 when that token is no
// lock on this resource, 403 when another user holds it, 400 without the header.
HandlerResult Unlock(http::ResponseWriter& w, http::Request& r, Data& d, dav::LockManager& locks,
                     std::string_view path);

// Before every write: 0 to go on, 400 for a malformed If header, 412 when it does not hold
// (its untagged lists judged on the request's URL, or else on one of the targets),
// 423 when a lock on a target (or below a recursive one) was not submitted in a list that held
// by the user who holds it. Writes nothing; for a 423 `locked_body`, when given, receives the
// <D:error> body naming the lock roots.
int CheckWrite(const http::Request& r, Data& d, dav::LockManager& locks,
               std::span<const Target> targets, std::string* locked_body = nullptr);
// CheckWrite with its refusal answered: nothing to go on, otherwise the handler's result (a
// 423 written with its <D:error> body, other statuses for the pipeline to answer).
std::optional<HandlerResult> GuardWrite(http::ResponseWriter& w, const http::Request& r, Data& d,
                                        dav::LockManager& locks, std::span<const Target> targets);
// The If header of a request that writes nothing: 0, 400 or 412.
int CheckIfOnly(const http::Request& r, Data& d, dav::LockManager& locks, std::string_view path);

// After a successful DELETE, or the MOVE of `path` away: its locks and those below it go.
void AfterDelete(const Data& d, dav::LockManager& locks, std::string_view path);
// After a PUT or MKCOL at `path`: a lock-null lock there is an ordinary lock from now on.
void AfterCreate(const Data& d, dav::LockManager& locks, std::string_view path);

// For PROPFIND: the <D:lockdiscovery> of the locks covering `path`, and <D:supportedlock>.
void AppendLockDiscovery(std::string& out, const Data& d, dav::LockManager& locks,
                         std::string_view path);
void AppendSupportedLock(std::string& out);

// The href of a view path: the base URL, the mount and the path, each element escaped.
std::string HrefOf(const Data& d, std::string_view path);

}  // namespace dirvane::web::davlocks

#endif  // DIRVANE_BACKEND_WEB_DAV_LOCKS_H_

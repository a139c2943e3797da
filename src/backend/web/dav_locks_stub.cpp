/*
 * Answers LOCK and UNLOCK with one fixed refusal and lets the checks and follow-ups around a write
 * pass without reading their arguments or keeping state.
 */
#include "backend/web/dav_locks_stub.h"

#include "backend/web/utils.h"

namespace dirvane::web::davlocks {

HandlerResult Lock(http::ResponseWriter&, http::Request&, Data&, dav::LockManager&,
                   std::string_view, std::string_view) {
  return Refuse(Refusal::kNotOffered);
}
HandlerResult Unlock(http::ResponseWriter&, http::Request&, Data&, dav::LockManager&,
                     std::string_view) {
  return Refuse(Refusal::kNotOffered);
}
// Zero tells the caller to go on; the If header is not read, so no 412 or 423 arises here.
int CheckWrite(const http::Request&, Data&, dav::LockManager&, std::span<const Target>) {
  return 0;
}
int CheckIfOnly(const http::Request&, Data&, dav::LockManager&, std::string_view) { return 0; }
void AfterDelete(dav::LockManager&, std::string_view) {}
void AfterCreate(dav::LockManager&, std::string_view) {}
// Leaves the caller's string as it was.
void AppendLockDiscovery(std::string&, dav::LockManager&, std::string_view) {}
void AppendSupportedLock(std::string&) {}

}  // namespace dirvane::web::davlocks

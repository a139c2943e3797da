// Placeholder for the lock manager until the locking package joins: no locks are ever held.
#ifndef DIRVANE_BACKEND_DAV_LOCKS_STUB_H_
#define DIRVANE_BACKEND_DAV_LOCKS_STUB_H_

namespace dirvane::dav {

class LockManager {};

}  // namespace dirvane::dav

#endif  // DIRVANE_BACKEND_DAV_LOCKS_STUB_H_

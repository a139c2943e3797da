// Share links as their owners manage them: list, look up by path, create and delete, behind
// `withPermShare`.
#ifndef DIRVANE_BACKEND_WEB_SHARE_H_
#define DIRVANE_BACKEND_WEB_SHARE_H_

#include <boost/json/value.hpp>

#include "backend/share/share.h"
#include "backend/web/data.h"

namespace dirvane::web {

// withUser, and 403 for a user without the share permission (SharesAllowed, guards.h).
HandleFunc withPermShare(HandleFunc fn);

// A link as an answer shows it: everything but the password hash, which no answer carries.
boost::json::value LinkToJson(const share::Link& link);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_SHARE_H_

// Basic credentials for WebDAV: checked against the users of the password login, remembered
// for a few minutes so a client's every request does not cost a bcrypt round, and slowed by
// the login throttle when wrong.
#ifndef DIRVANE_BACKEND_WEB_DAV_AUTH_H_
#define DIRVANE_BACKEND_WEB_DAV_AUTH_H_

#include <optional>
#include <string>
#include <string_view>

#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/web/data.h"

namespace dirvane::web {

// The name and password of an "Authorization: Basic" value; nullopt for anything else.
struct BasicCredentials {
  std::string name;
  std::string password;
};
std::optional<BasicCredentials> ParseBasic(std::string_view authorization);

// Whether Basic credentials may travel over this connection: TLS, loopback, a trusted proxy
// (which ends TLS itself), or the settings allow plain HTTP.
bool BasicAllowed(http::Request& r, const Data& d);

// Signs the request's user in from its Basic credentials (Data::SetUser); a status of 0 when
// that worked, otherwise the answer: 401 with the challenge, 429 while throttled, 403 where
// Basic may not travel.
HandlerResult SignInBasic(http::ResponseWriter& w, http::Request& r, Data& d);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_DAV_AUTH_H_

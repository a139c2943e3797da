// Login tokens and the guards that check them: HS256 JSON Web Tokens in compact form signed
// with the settings key, where a request carries its token, the guards `withUser` and
// `withAdmin`, and the login, sign-up and renewal endpoints (declared in handlers.h).
#ifndef DIRVANE_BACKEND_WEB_AUTH_H_
#define DIRVANE_BACKEND_WEB_AUTH_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/auther.h"
#include "backend/errors/errors.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/users/users.h"
#include "backend/web/data.h"

namespace dirvane::web {

// A token is valid this long after it is issued.
inline constexpr std::int64_t kTokenLifetimeSeconds = 2 * 60 * 60;
// Within this much of its expiry a token is flagged for renewal.
inline constexpr std::int64_t kRenewWindowSeconds = 60 * 60;

// The snapshot of a user a token carries, for the front-end.
struct userInfo {
  std::uint64_t ID = 0;
  std::string Locale;
  std::string ViewMode;
  bool SingleClick = false;
  users::Permissions Perm;
  std::vector<std::string> Commands;
  bool LockPassword = false;
  bool HideDotfiles = false;
  bool DateFormat = false;
};

// The claims of a token. Unset optional claims are left out.
struct authToken {
  userInfo User;
  std::string Issuer;                     // "iss"; left out when empty
  std::optional<std::int64_t> ExpiresAt;  // "exp"
  std::optional<std::int64_t> NotBefore;  // "nbf"
  std::optional<std::int64_t> IssuedAt;   // "iat"
};

// The body of a sign-up.
struct signupBody {
  std::string Username;
  std::string Password;
};

errors::Error Decode(const boost::json::value& v, signupBody* out);

userInfo UserInfoOf(const users::User& user);

// The token of a request: the first of the header "X-Auth", the query parameter "auth" and,
// for GET only, the cookie "auth" that holds exactly two "."; else "no token present in
// request".
errors::Result<std::string> ExtractToken(const http::Request& r);

// The compact token for `claims`, signed with HS256 under `key`.
errors::Result<std::string> SignToken(const authToken& claims, std::string_view key);

// Checks the signature of `token` under `key` with the HMAC-SHA algorithm its header names
// (any other algorithm, "none" included, fails) and the time claims against `now` (Unix
// seconds) without leeway, and gives its claims. Only "user"."id" of the snapshot is read.
errors::Result<authToken> VerifyToken(std::string_view token, std::string_view key,
                                      std::int64_t now);

// Issues a token for `user` under this request's settings key and writes it as the answer.
HandlerResult printToken(http::ResponseWriter& w, http::Request& r, Data& d,
                         const users::User& user);

// The login request as the authentication methods see it.
auth::Request AuthRequestOf(http::Request& r);

// Runs `fn` for the user of a valid token (placed in Data::user); 401 without one, and the
// renewal hint "X-Renew-Token" when the token is due for renewal.
HandleFunc withUser(HandleFunc fn);
// withUser, and 403 for a user without the admin permission.
HandleFunc withAdmin(HandleFunc fn);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_AUTH_H_

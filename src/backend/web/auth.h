// The guards that check login tokens (`withUser`, `withAdmin`) and what the login, sign-up and
// renewal endpoints (declared in handlers.h) share.
#ifndef DIRVANE_BACKEND_WEB_AUTH_H_
#define DIRVANE_BACKEND_WEB_AUTH_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/auther.h"
#include "backend/auth/throttle.h"
#include "backend/errors/errors.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/users/users.h"
#include "backend/web/data.h"
#include "backend/web/token.h"

namespace dirvane::web {

// The body of a sign-up.
struct signupBody {
  std::string Username;
  std::string Password;
};

errors::Error Decode(const boost::json::value& v, signupBody* out);

// Issues a token for `user` under this request's settings key and writes it as the answer.
HandlerResult printToken(http::ResponseWriter& w, http::Request& r, Data& d,
                         const users::User& user);

// The login request as the authentication methods see it.
auth::Request AuthRequestOf(http::Request& r);

// Runs `fn` for the user of a valid token (placed in Data::user); 401 without one, and the
// renewal hint "X-Renew-Token" when the token is due for renewal. What it decides is
// TokenAccepted, TokenOpensAccount and RenewalDue (guards.h).
HandleFunc withUser(HandleFunc fn);
// withUser, and 403 for a user without the admin permission (AdminOnly).
HandleFunc withAdmin(HandleFunc fn);

// The throttle of password guesses, shared by every way of signing in with a password.
auth::LoginThrottle& LoginThrottle();

// Held while a new account's name and home folder are checked and taken, by whichever
// endpoint makes the account.
std::mutex& NewAccountMutex();

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_AUTH_H_

// Login tokens: HS256 JSON Web Tokens in compact form, signed with the settings key and
// carrying a snapshot of the user for the front-end, and where a request carries its token.
#ifndef DIRVANE_BACKEND_WEB_TOKEN_H_
#define DIRVANE_BACKEND_WEB_TOKEN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/http/request.h"
#include "backend/users/users.h"

namespace dirvane::web {

// The HMAC-SHA algorithms a token may name; nothing else can verify under a raw byte key.
enum class Hmac { kSHA256, kSHA384, kSHA512 };

// The HMAC of `data` under `key`. Each thread keeps one context per algorithm with the last key
// set up, since setting up a key costs more than the MAC of a short text.
errors::Result<std::string> Mac(Hmac h, std::string_view key, std::string_view data);

// The issuer named in every token.
inline constexpr std::string_view kIssuer = "Dirvane";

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

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_TOKEN_H_

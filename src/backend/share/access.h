// What creating and using a share link needs below the HTTP layer: the random hash and token,
// the expiry instant of a creation body, the change of an existing link, the password check, the
// token comparison and the join of a path to a shared root (whose containment
// fileutils::slashpath::Within checks).
#ifndef DIRVANE_BACKEND_SHARE_ACCESS_H_
#define DIRVANE_BACKEND_SHARE_ACCESS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/share/share.h"

namespace dirvane::share {

// `bytes` bytes of the secure random source in unpadded URL-safe Base64.
errors::Result<std::string> RandomText(std::size_t bytes);
// A link's hash: 6 random bytes, 8 characters.
errors::Result<std::string> NewHash();
// A password link's token: 96 random bytes, 128 characters.
errors::Result<std::string> NewToken();

// The expiry instant (Unix seconds) of a lifetime of `expires` in `unit` ("days", "minutes",
// "seconds"; anything else hours) counted from `now`; 0 for an empty `expires`. Anything but a
// positive whole number, and an instant past what the record holds, is the client's fault
// (ErrInvalidRequestParams): such a link would be born dead or never expire by accident.
errors::Result<std::int64_t> ExpiryOf(std::string_view expires, std::string_view unit,
                                      std::int64_t now);

// Applies a change to `link`: a new expiry counted from `now` as ExpiryOf counts it, a new
// password with a new token (so visitors who opened the link with the old one must give the new
// one), or neither password nor token for an empty password. The hash, path and owner stay.
// Nothing is changed when the body is refused.
errors::Error EditLink(const EditBody& edit, std::int64_t now, Link* link);

// Whether `password` matches the stored bcrypt `hash`; an error when the stored hash is not a
// bcrypt hash at all, so a damaged record is told apart from a wrong password.
errors::Result<bool> CheckPassword(std::string_view password, std::string_view hash);

// Whether `given` equals the link's `stored` token, compared in constant time. A link without
// a token matches nothing, also not an empty "token".
bool TokenMatches(std::string_view given, std::string_view stored);

// `path` (any form) as a path of the owner's scope, below the shared `root`: cleaned, never
// above `root`, a trailing "/" kept as the access rules read it.
std::string JoinToRoot(std::string_view root, std::string_view path);

}  // namespace dirvane::share

#endif  // DIRVANE_BACKEND_SHARE_ACCESS_H_

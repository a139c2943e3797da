// What the guards decide, apart from the guards that act on it. Each decision takes what is
// known of the caller and of what the request names, and gives the verdict: let the request
// through, or the answer that refuses it. The guards (`withUser` and `withAdmin` in auth.h,
// `withSelfOrAdmin` in users.h, `withPermShare` in share.h, `withHashFile` in public.h) load what
// the decisions need and act on the verdict; a unit test can thus name the cause of a refusal.
#ifndef DIRVANE_BACKEND_WEB_GUARDS_H_
#define DIRVANE_BACKEND_WEB_GUARDS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "backend/errors/errors.h"
#include "backend/http/request.h"
#include "backend/share/share.h"
#include "backend/users/users.h"
#include "backend/web/data.h"
#include "backend/web/token.h"

namespace dirvane::web {

// A user's ID as the users routes name it.
using UserId = std::uint64_t;

// A verdict: let the request through, or the answer that refuses it.
class Decision {
 public:
  static Decision Allow() { return Decision(); }
  // The refusal (a Refuse or Mapped answer); implicit, so that a decision can return one.
  Decision(HandlerResult refusal) : refusal_(std::move(refusal)) {}  // NOLINT: implicit by design

  bool allowed() const { return !refusal_.has_value(); }
  // The answer that refuses the request; only for a decision that does not allow it.
  const HandlerResult& refusal() const { return *refusal_; }
  // The refusal's status, 0 for a request let through.
  int status() const { return refusal_.has_value() ? refusal_->status : 0; }

 private:
  Decision() = default;
  std::optional<HandlerResult> refusal_;
};

// A verdict that hands the handler a value when it lets the request through.
template <typename T>
class Granted {
 public:
  Granted(T value) : v_(std::move(value)) {}                  // NOLINT: implicit by design
  Granted(HandlerResult refusal) : v_(std::move(refusal)) {}  // NOLINT: implicit by design

  bool allowed() const { return std::holds_alternative<T>(v_); }
  const T& value() const { return std::get<T>(v_); }
  const HandlerResult& refusal() const { return std::get<HandlerResult>(v_); }
  int status() const { return allowed() ? 0 : refusal().status; }

 private:
  std::variant<T, HandlerResult> v_;
};

// withUser, once the request's token is read and verified: a token that is missing, forged or
// expired is no login (401, nothing logged).
Decision TokenAccepted(const errors::Result<authToken>& claims);

// withUser, once the token's user is loaded: a user who is gone is no login (401, nothing
// logged), nor is a token issued before the user's last password change (only the second of
// either is known, so a token of that very second counts as later); any other failure to load
// the user is the server's.
Decision TokenOpensAccount(const authToken& claims, const errors::Result<users::User>& stored);

// Whether the answer asks the client to renew its token: the token has no expiry or expires
// within the renewal window of `now`, or it was issued before the user's last update.
bool RenewalDue(const authToken& claims, std::int64_t now, std::int64_t last_update);

// withAdmin: administrators only (403).
Decision AdminOnly(const users::User& caller);

// withSelfOrAdmin: the user the path's {id} names, for that user or an administrator (403 for
// anybody else). An ID beyond 64 bits is answered as the parse failure it is.
Granted<UserId> SelfOrAdmin(const users::User& caller, std::string_view id_text);

// withPermShare: users with the share right only (403).
Decision SharesAllowed(const users::User& caller);

// withHashFile, for the lookup of the link a hash names: no such link is 404 (the store drops an
// expired link when it meets it and reports it missing); another failure has its mapped status.
Decision LinkOpen(const errors::Result<share::Link>& found);

// withHashFile: whether `r` may use `link`. A link without a password may be used by anybody; a
// request with the link's token ("token") stands for the password. Otherwise 401 when the
// password ("X-SHARE-PASSWORD", percent-decoded) is missing or wrong, or cannot be read (an
// undecodable header, a damaged stored hash: then with the error, which tells a failed check
// from a wrong guess).
Decision authenticateShareRequest(const http::Request& r, const share::Link& link);

// withHashFile, for the link's owner: a link speaks for its owner only while the owner may
// share (403 otherwise); an owner who is gone has the mapped status of the lookup (404).
Decision OwnerLendsLink(const errors::Result<users::User>& owner);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_GUARDS_H_

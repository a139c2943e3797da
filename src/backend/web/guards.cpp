#include "backend/web/guards.h"

#include "backend/http/text.h"
#include "backend/share/access.h"
#include "backend/web/users.h"
#include "backend/web/utils.h"

namespace dirvane::web {

Decision TokenAccepted(const errors::Result<authToken>& claims) {
  if (!claims.ok()) return Refuse(Refusal::kNoLogin);
  return Decision::Allow();
}

Decision TokenOpensAccount(const authToken& claims, const errors::Result<users::User>& stored) {
  if (!stored.ok()) {
    HandlerResult failed = Mapped(stored.error(), ErrorSite::kTokenUser);
    // A token outlives nothing it was issued for: a deleted account is simply no login, which
    // is no fault worth a log line.
    // Deliberate: see docs/BEHAVIOUR.md, "A deleted account's token: 401".
    if (failed.status == refusalStatus(Refusal::kNoLogin)) failed.err = {};
    return failed;
  }
  // A new password ends every session opened with the old one.
  // Deliberate: see docs/BEHAVIOUR.md, "Tokens from before a password change: 401".
  if (stored->PasswordChangedAt != 0 &&
      (!claims.IssuedAt || *claims.IssuedAt < stored->PasswordChangedAt)) {
    return Refuse(Refusal::kNoLogin);
  }
  return Decision::Allow();
}

bool RenewalDue(const authToken& claims, std::int64_t now, std::int64_t last_update) {
  const bool expiring = !claims.ExpiresAt || *claims.ExpiresAt <= now + kRenewWindowSeconds;
  const bool outdated = claims.IssuedAt && *claims.IssuedAt < last_update;
  return expiring || outdated;
}

Decision AdminOnly(const users::User& caller) {
  if (!caller.Perm.Admin) return Refuse(Refusal::kForbidden);
  return Decision::Allow();
}

Granted<UserId> SelfOrAdmin(const users::User& caller, std::string_view id_text) {
  errors::Result<UserId> id = ParseUserID(id_text);
  // Kept for existing clients: see docs/BEHAVIOUR.md, "A user ID beyond 64 bits: 500".
  if (!id.ok()) return Mapped(id.error());
  if (*id != caller.ID && !caller.Perm.Admin) return Refuse(Refusal::kForbidden);
  return *id;
}

Decision SharesAllowed(const users::User& caller) {
  if (!caller.Perm.Share) return Refuse(Refusal::kForbidden);
  return Decision::Allow();
}

Decision LinkOpen(const errors::Result<share::Link>& found) {
  if (!found.ok()) return Mapped(found.error());
  return Decision::Allow();
}

Decision authenticateShareRequest(const http::Request& r, const share::Link& link) {
  if (link.PasswordHash.empty()) return Decision::Allow();
  // The token stands for the password, so this path never pays for bcrypt.
  if (share::TokenMatches(r.Query("token"), link.Token)) return Decision::Allow();

  errors::Result<std::string> password = http::QueryUnescape(r.Header("X-SHARE-PASSWORD"));
  if (!password.ok()) {
    return Refuse(Refusal::kNoLogin,
                  errors::Error::Wrap("share password header: " + password.error().message(),
                                      password.error()));
  }
  if (password->empty()) return Refuse(Refusal::kNoLogin);
  errors::Result<bool> match = share::CheckPassword(*password, link.PasswordHash);
  if (!match.ok()) {
    return Refuse(
        Refusal::kNoLogin,
        errors::Error::Wrap("share " + link.Hash + ": " + match.error().message(), match.error()));
  }
  if (!*match) return Refuse(Refusal::kNoLogin);
  return Decision::Allow();
}

Decision OwnerLendsLink(const errors::Result<users::User>& owner) {
  if (!owner.ok()) return Mapped(owner.error());
  // Taking the share right away silences the owner's links, and giving it back revives them.
  // Deliberate: see docs/BEHAVIOUR.md, "Links of an owner without the share right".
  if (!owner->Perm.Share) return Refuse(Refusal::kForbidden);
  return Decision::Allow();
}

}  // namespace dirvane::web

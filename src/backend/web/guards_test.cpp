// The guards' decisions, one table per guard: each row names the cause the verdict rests on.
#include "backend/web/guards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/users/users.h"

namespace dirvane::web {
namespace {

using errors::Error;

// Fields left alone keep the defaults of users::User, and the tables lean on that: such a user has
// no recorded password change and no share right. A test that needs either sets it on its own
// copy.
users::User UserWith(UserId id, bool admin = false) {
  users::User u;
  u.ID = id;
  u.Username = "user" + std::to_string(id);
  u.Perm.Admin = admin;
  return u;
}

// The fixed expiry plays no part in the verdicts, since neither TokenAccepted nor
// TokenOpensAccount reads it. The issue time is what the rows vary, against a password change at
// 1000.
authToken TokenOf(UserId id, std::optional<std::int64_t> issued_at) {
  authToken t;
  t.User.ID = id;
  t.IssuedAt = issued_at;
  t.ExpiresAt = 2000;
  return t;
}

// What withUser decides, in its order: the token first, then the account it opens.
Decision WithUserVerdict(const errors::Result<authToken>& claims,
                         const errors::Result<users::User>& stored) {
  // The claims may be dereferenced below only because a failed result has already returned here.
  if (Decision token = TokenAccepted(claims); !token.allowed()) return token;
  return TokenOpensAccount(*claims, stored);
}

TEST(WithUserTest, TokenAndAccount) {
  // With the change at 1000, issue times 999, 1000 and 1001 lie on both sides of the strict
  // comparison in TokenOpensAccount: 999 is refused, 1000 and 1001 pass.
  users::User changed = UserWith(2);
  changed.PasswordChangedAt = 1000;
  const Error no_token = Error::Message("no token present in request");
  struct Case {
    std::string name;
    errors::Result<authToken> claims;
    errors::Result<users::User> stored;
    int status;
    bool logged;  // whether the refusal carries an error to log
  };
  // The first row pairs its bad token with a usable account, so its 401 can come from the token
  // alone. The last two rows part on the store's error: a missing user maps to the no-login status
  // and has its error cleared, while any other failure keeps both its 500 and the error.
  const std::vector<Case> cases = {
      {"no token, forged or expired", no_token, UserWith(2), 401, false},
      {"valid token of a stored user", TokenOf(2, 900), UserWith(2), 0, false},
      {"token without issue time, password never changed", TokenOf(2, std::nullopt), UserWith(2), 0,
       false},
      {"issued after the password change", TokenOf(2, 1001), changed, 0, false},
      {"issued in the second of the change", TokenOf(2, 1000), changed, 0, false},
      {"issued before the password change", TokenOf(2, 999), changed, 401, false},
      {"no issue time to show it is newer than the change", TokenOf(2, std::nullopt), changed, 401,
       false},
      {"user deleted since", TokenOf(2, 900), errors::ErrNotExist, 401, false},
      {"store failure loading the user", TokenOf(2, 900), Error::Message("database is locked"), 500,
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Decision got = WithUserVerdict(tc.claims, tc.stored);
    EXPECT_EQ(got.status(), tc.status);
    // A verdict that allows the request holds no refusal, and refusal() would then dereference an
    // empty optional.
    if (!got.allowed()) {
      EXPECT_EQ(!got.refusal().err.ok(), tc.logged) << got.refusal().err.message();
    }
  }
}

TEST(WithUserTest, RenewalHint) {
  const std::int64_t now = 10000;
  // Expiry comes first and issue time second. Both have the same type, so swapped arguments would
  // still compile.
  const auto token = [](std::optional<std::int64_t> exp, std::optional<std::int64_t> iat) {
    authToken t;
    t.ExpiresAt = exp;
    t.IssuedAt = iat;
    return t;
  };
  struct Case {
    std::string name;
    authToken claims;
    std::int64_t last_update;
    bool due;
  };
  // Each row that is due meets one of RenewalDue's two conditions, so neither can hide a failure
  // of the other. At now = 10000, an expiry of 13600 is due and 13660 is not, which holds the
  // window to at least 3600 seconds and less than 3660. An update at 9999 makes a token issued at
  // 9995 outdated, but not one issued at 9999.
  const std::vector<Case> cases = {
      {"expires in 59 minutes", token(now + 59 * 60, now), 0, true},
      {"expires in exactly an hour", token(now + 3600, now), 0, true},
      {"expires in 61 minutes", token(now + 61 * 60, now), 0, false},
      {"no expiry", token(std::nullopt, now), 0, true},
      {"issued before the user's last update", token(now + 7200, now - 5), now - 1, true},
      {"issued in the second of the update", token(now + 7200, now - 1), now - 1, false},
      {"no issue time, user updated", token(now + 7200, std::nullopt), now - 1, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(RenewalDue(tc.claims, now, tc.last_update), tc.due) << tc.name;
  }
}

TEST(WithAdminTest, AdministratorsOnly) {
  users::User everything_but_admin = UserWith(2);
  // The rights are filled in by position, and the single false has to fall on Admin. Reordering
  // the fields of Perm would hand this user the admin right and break the 403 expected below.
  everything_but_admin.Perm = {false, true, true, true, true, true, true, true};
  struct Case {
    std::string name;
    users::User caller;
    int status;
  };
  const std::vector<Case> cases = {
      {"administrator", UserWith(1, true), 0},
      {"user", UserWith(2), 403},
      {"user with every other right", everything_but_admin, 403},
  };
  for (const Case& tc : cases) EXPECT_EQ(AdminOnly(tc.caller).status(), tc.status) << tc.name;
}

TEST(WithSelfOrAdminTest, SelfAdminOtherAndTheIDsParse) {
  struct Case {
    std::string name;
    users::User caller;
    std::string id;
    int status;
    // Compared only when the request is allowed; the 0 in refused rows is a filler.
    UserId granted;
    std::string message;  // of the refusal's error, when it has one
  };
  // One more than the largest 64-bit value, which the table grants as a valid ID. The whole text
  // is compared, so rewording the parse error fails the test.
  const std::string too_large =
      "strconv.ParseUint: parsing \"18446744073709551616\": value out of range";
  // The ID is compared as a number, which is why "0007" names user 7. Parsing comes before the
  // check of rights, so an ID that is too large gives 500 to a plain user as well as to an
  // administrator, and never 403.
  const std::vector<Case> cases = {
      {"own account", UserWith(3), "3", 0, 3, ""},
      {"own account, leading zeros", UserWith(7), "0007", 0, 7, ""},
      {"another user's account", UserWith(4), "3", 403, 0, ""},
      {"administrator, any account", UserWith(1, true), "3", 0, 3, ""},
      {"administrator, the largest ID", UserWith(1, true), "18446744073709551615", 0,
       18446744073709551615ULL, ""},
      {"ID beyond 64 bits, administrator", UserWith(1, true), "18446744073709551616", 500, 0,
       too_large},
      {"ID beyond 64 bits, user", UserWith(3), "18446744073709551616", 500, 0, too_large},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Granted<UserId> got = SelfOrAdmin(tc.caller, tc.id);
    EXPECT_EQ(got.status(), tc.status);
    if (got.allowed()) {
      EXPECT_EQ(got.value(), tc.granted);
    } else {
      EXPECT_EQ(got.refusal().err.ok() ? "" : got.refusal().err.message(), tc.message);
    }
  }
}

TEST(WithPermShareTest, TheShareRightOnly) {
  users::User sharer = UserWith(2);
  sharer.Perm.Share = true;
  struct Case {
    std::string name;
    users::User caller;
    int status;
  };
  // SharesAllowed looks at the share right alone; being an administrator does not imply it.
  const std::vector<Case> cases = {
      {"share right", sharer, 0},
      {"no share right", UserWith(2), 403},
      {"administrator without the share right", UserWith(1, true), 403},
  };
  for (const Case& tc : cases) EXPECT_EQ(SharesAllowed(tc.caller).status(), tc.status) << tc.name;
}

TEST(WithHashFileTest, LinkLookupAndOwner) {
  users::User sharer = UserWith(2);
  sharer.Perm.Share = true;
  users::User revoked = UserWith(3, true);  // an administrator, but no longer a sharer
  struct Case {
    std::string name;
    errors::Result<share::Link> link;
    errors::Result<users::User> owner;
    int status;
  };
  // Rows with a failing link carry an owner who may share, so the refusal must come from the
  // lookup. A deleted owner gives 404 here, unlike the 401 for a deleted account's login token,
  // because OwnerLendsLink passes on the mapped status unchanged.
  const std::vector<Case> cases = {
      {"link of an owner who may share", share::Link{}, sharer, 0},
      {"no link by that hash, or an expired one the store dropped", errors::ErrNotExist, sharer,
       404},
      {"store failure looking up the link", Error::Message("database is locked"), sharer, 500},
      {"owner lost the share right", share::Link{}, revoked, 403},
      {"owner deleted", share::Link{}, errors::ErrNotExist, 404},
      {"store failure loading the owner", share::Link{}, Error::Message("disk I/O error"), 500},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Decision link = LinkOpen(tc.link);
    // The owner is judged only once the link is accepted; otherwise the link's own refusal stands.
    Decision got = link.allowed() ? OwnerLendsLink(tc.owner) : link;
    EXPECT_EQ(got.status(), tc.status);
  }
}

TEST(WithHashFileTest, PasswordAndToken) {
  // A real hash is needed, since the rows with the right password run it through
  // share::CheckPassword.
  errors::Result<std::string> hash = users::HashPwd("open sesame");
  ASSERT_TRUE(hash.ok());
  share::Link open;
  open.Hash = "abcDEF12";
  // The links build on one another by copying, so the hash and token must be set here before the
  // damaged and tokenless variants are taken.
  share::Link guarded = open;
  guarded.PasswordHash = *hash;
  guarded.Token = std::string(128, 't');
  share::Link damaged = guarded;
  damaged.PasswordHash = "not a bcrypt hash";
  share::Link tokenless = guarded;
  tokenless.Token.clear();
  struct Case {
    std::string name;
    share::Link link;
    std::string target;
    std::string password;  // X-SHARE-PASSWORD; empty sends none
    int status;
    bool logged;
  };
  const std::string token = "/?token=" + guarded.Token;
  // Both "%20" and "+" decode to the blank in the password. A wrong token is not final: the check
  // goes on to the header, so the right password still opens the link. A wrong guess leaves no
  // error to log, whereas "%zz" fails in decoding and the damaged hash fails in the password
  // check, and both carry one.
  const std::vector<Case> cases = {
      {"no password on the link", open, "/", "", 0, false},
      {"the link's token", guarded, token, "", 0, false},
      {"a wrong token, the right password", guarded, "/?token=wrong", "open%20sesame", 0, false},
      {"the right password, + for the blank", guarded, "/", "open+sesame", 0, false},
      {"no password", guarded, "/", "", 401, false},
      {"a wrong password", guarded, "/", "open", 401, false},
      {"a wrong token alone", guarded, "/?token=wrong", "", 401, false},
      {"an empty token of a link that has none", tokenless, "/?token=", "", 401, false},
      {"a header that does not decode", guarded, "/", "%zz", 401, true},
      {"a damaged stored hash", damaged, "/", "open+sesame", 401, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    errors::Result<http::Request> r = http::Request::Make("GET", tc.target);
    // Ends the whole test, not just this row, because the lines below dereference the request.
    ASSERT_TRUE(r.ok());
    if (!tc.password.empty()) r->Headers().Add("X-SHARE-PASSWORD", tc.password);
    Decision got = authenticateShareRequest(*r, tc.link);
    EXPECT_EQ(got.status(), tc.status);
    if (!got.allowed()) {
      EXPECT_EQ(!got.refusal().err.ok(), tc.logged) << got.refusal().err.message();
    }
  }
}

}  // namespace
}  // namespace dirvane::web

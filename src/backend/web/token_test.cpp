// Tokens: what an issued token holds, which tokens verify, and where a request carries one.
#include "backend/web/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <utility>
#include <vector>

#include "backend/http/request.h"
#include "backend/web/auth_testing.h"

namespace dirvane::web {
namespace {

using testing::Claims;
using testing::Forge;
using testing::FromB64;
using testing::kHS256;
using testing::kKey;

// Signs a token from a filled-in user, compares its decoded parts byte for byte and then verifies
// it, so a change in claim names, order or encoding shows up here.
TEST(TokenTest, IssuedTokensHaveTheHeaderAndClaimsInOrder) {
  users::User u;
  u.ID = 2;
  u.Locale = "fr";
  u.ViewMode = "list";
  u.SingleClick = true;
  u.Perm.Create = true;
  u.Perm.Download = true;
  u.Commands = {"ls", "git"};
  u.LockPassword = true;
  u.HideDotfiles = true;
  // Password and Username are set so that the exact comparison of the claims below fails if
  // UserInfoOf ever starts to copy them.
  u.Password = "$2b$10$never-in-a-token";
  u.Username = "bob";
  authToken claims;
  claims.User = UserInfoOf(u);
  claims.Issuer = "Dirvane";
  claims.IssuedAt = 1700000000;
  // 7200 seconds after the issue time, the same span as kTokenLifetimeSeconds.
  claims.ExpiresAt = 1700007200;
  errors::Result<std::string> token = SignToken(claims, kKey);
  ASSERT_TRUE(token.ok()) << token.error().message();

  const std::size_t a = token->find('.');
  const std::size_t b = token->find('.', a + 1);
  // With no second dot the substr calls below would cut the wrong pieces, so the test stops here.
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(FromB64(token->substr(0, a)), kHS256);
  // Fields the test leaves alone appear with their defaults, among them "webdav", which is
  // expected to be true. "nbf" is missing because it was not set.
  EXPECT_EQ(FromB64(token->substr(a + 1, b - a - 1)),
            R"({"user":{"id":2,"locale":"fr","viewMode":"list","singleClick":true,)"
            R"("perm":{"admin":false,"execute":false,"create":true,"rename":false,)"
            R"("modify":false,"delete":false,"share":false,"download":true,"webdav":true},)"
            R"("commands":["ls","git"],"lockPassword":true,"hideDotfiles":true,)"
            R"("dateFormat":false},"iss":"Dirvane","exp":1700007200,"iat":1700000000})");
  // The same bytes an independent signer produces.
  EXPECT_EQ(*token, Forge(kHS256, FromB64(token->substr(a + 1, b - a - 1))));
  // Base64url is used without padding, so no "=" may appear in any segment.
  EXPECT_EQ(token->find('='), std::string::npos);

  // Verified at the very second of issue, which covers the case where "iat" equals `now`.
  errors::Result<authToken> back = VerifyToken(*token, kKey, 1700000000);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->User.ID, 2u);
  // Comparing the optional with a number also fails when the claim was not read at all.
  EXPECT_EQ(back->ExpiresAt, 1700007200);
  EXPECT_EQ(back->IssuedAt, 1700000000);
  EXPECT_FALSE(back->NotBefore.has_value());
}

// Runs forged tokens through VerifyToken at one fixed time, so the results do not depend on the
// clock.
TEST(TokenTest, Verification) {
  const std::int64_t now = 1700000000;
  const std::string kNow = std::to_string(now);
  const std::string kLater = std::to_string(now + 1);
  const std::string kEarlier = std::to_string(now - 1);
  // Expires one second after `now`, the shortest lifetime that still verifies. Several of the
  // broken tokens below are cut or extended from this one, so each differs from a valid token in
  // one respect.
  const std::string good = Forge(kHS256, Claims(3, R"("exp":)" + kLater));
  std::string tampered = good;
  // Flips one bit in the third character of the claims segment and leaves the header and signature
  // alone, so the signature no longer matches.
  tampered[good.find('.') + 3] ^= 1;
  struct Case {
    std::string name;
    std::string token;
    bool valid;
  };
  // Some cases sit right on a limit: an expiry equal to `now` fails, while "iat" and "nbf" equal
  // to `now` pass. A header naming HS512 over an HS256 signature fails on length, 64 bytes
  // expected against 32. An HS256 signature takes 43 characters, so cutting two off cannot leave a
  // whole MAC.
  const std::vector<Case> cases = {
      {"valid", good, true},
      {"no time claims at all", Forge(kHS256, Claims(3, "")), true},
      {"HS384", Forge(R"({"alg":"HS384"})", Claims(3, ""), kKey, EVP_sha384()), true},
      {"HS512", Forge(R"({"typ":"JWT","alg":"HS512"})", Claims(3, ""), kKey, EVP_sha512()), true},
      {"iat and nbf now", Forge(kHS256, Claims(3, R"("iat":)" + kNow + R"(,"nbf":)" + kNow)), true},
      {"fractional expiry", Forge(kHS256, Claims(3, R"("exp":)" + kLater + ".5")), true},
      {"another key", Forge(kHS256, Claims(3, ""), std::string(64, 'x')), false},
      {"alg none unsigned", Forge(R"({"alg":"none","typ":"JWT"})", Claims(3, ""), kKey, nullptr),
       false},
      {"alg none signed", Forge(R"({"alg":"none"})", Claims(3, "")), false},
      {"alg missing", Forge(R"({"typ":"JWT"})", Claims(3, "")), false},
      {"alg RS256", Forge(R"({"alg":"RS256"})", Claims(3, "")), false},
      {"alg in lower case", Forge(R"({"alg":"hs256"})", Claims(3, "")), false},
      {"header names HS512, signed HS256", Forge(R"({"alg":"HS512"})", Claims(3, "")), false},
      {"expired", Forge(kHS256, Claims(3, R"("exp":)" + kEarlier)), false},
      {"expires this second", Forge(kHS256, Claims(3, R"("exp":)" + kNow)), false},
      {"issued in the future", Forge(kHS256, Claims(3, R"("iat":)" + kLater)), false},
      {"not valid yet", Forge(kHS256, Claims(3, R"("nbf":)" + kLater)), false},
      {"exp is text", Forge(kHS256, Claims(3, R"("exp":")" + kLater + "\"")), false},
      {"user is text", Forge(kHS256, R"({"user":"3"})"), false},
      {"claims not JSON", Forge(kHS256, "user=3"), false},
      {"tampered claims", tampered, false},
      {"signature cut short", good.substr(0, good.size() - 2), false},
      {"no signature", good.substr(0, good.rfind('.') + 1), false},
      {"padded signature", good + "=", false},
      {"two segments", good.substr(0, good.rfind('.')), false},
      {"four segments", good + ".x", false},
      {"empty", "", false},
  };
  for (const Case& tc : cases) {
    // All cases share one loop, so the trace is what names the failing one.
    SCOPED_TRACE(tc.name);
    errors::Result<authToken> t = VerifyToken(tc.token, kKey, now);
    // On a mismatch this prints the reason VerifyToken gave, or "accepted" when a bad token got
    // through.
    EXPECT_EQ(t.ok(), tc.valid) << (t.ok() ? "accepted" : t.error().message());
    // The id is read only from an accepted token, as a failed result holds no claims. Every valid
    // case was forged for user 3.
    if (t.ok()) {
      EXPECT_EQ(t->User.ID, 3u);
    }
  }
}

// Covers the order of the three places, the fall-through when one holds a value without exactly
// two dots, and the limit of cookies to GET.
TEST(ExtractTokenTest, LooksInHeaderQueryThenCookieOfGET) {
  // Three letters are enough, since ExtractToken counts dots and neither decodes nor verifies.
  const std::string token = "a.b.c";
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // "" when there is none
  };
  // Each source carries its own text ("a.b.c", "q.u.e", "c.o.o"), so the result shows which one
  // was chosen. Where a query parameter is repeated, the first is expected.
  const std::vector<Case> cases = {
      {"POST", "/", {{"X-Auth", token}}, token},
      {"GET", "/?auth=q.u.e", {{"X-Auth", token}, {"Cookie", "auth=c.o.o"}}, token},
      {"POST", "/?auth=q.u.e", {{"X-Auth", "one.dot"}}, "q.u.e"},
      {"POST", "/?auth=q.u.e&auth=x.y.z", {}, "q.u.e"},
      {"GET", "/?auth=no-dots", {{"Cookie", "x=1; auth=c.o.o"}}, "c.o.o"},
      {"GET", "/", {{"Cookie", "auth=one.dot; auth=c.o.o"}}, ""},  // only the first cookie
      {"POST", "/", {{"Cookie", "auth=c.o.o"}}, ""},
      {"PUT", "/", {{"Cookie", "auth=c.o.o"}}, ""},
      {"GET", "/", {{"X-Auth", "a.b.c.d"}}, ""},
      {"GET", "/", {}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    errors::Result<http::Request> r = http::Request::Make(tc.method, tc.target);
    ASSERT_TRUE(r.ok());
    // Add is used so that the headers of a case go in one by one, in the order listed.
    for (const auto& [k, v] : tc.headers) r->Headers().Add(k, v);
    errors::Result<std::string> got = ExtractToken(*r);
    if (tc.want.empty()) {
      // Stops before error() is read from a result that might hold a token.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "no token present in request");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, tc.want);
    }
  }
}

}  // namespace
}  // namespace dirvane::web

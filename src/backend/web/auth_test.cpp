// The guards over real connections to the real handler, with a store in a temporary directory:
// which tokens open which accounts, the renewal hint, and what the guards hand their handlers.
#include "backend/web/auth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/web/auth_testing.h"
#include "backend/web/data.h"

namespace dirvane::web {
namespace {

using http::testing::Client;
using http::testing::Field;
using http::testing::HasField;
using http::testing::Response;
using http::testing::TestServer;
using testing::AuthServerTest;
using testing::Claims;
using testing::Forge;
using testing::FromB64;
using testing::kHS256;
using testing::kKey;
using testing::Now;
using testing::Times;

TEST_F(AuthServerTest, GuardRefusalsAndTransports) {
  const std::int64_t now = Now();
  const std::string valid = Forge(kHS256, Claims(2, Times(7200)));
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string headers;
    int status;
  };
  // The two cookie cases carry the same valid token and differ only in method: a cookie is sent by
  // the browser unasked, and it is accepted for GET alone. In the case with one dot, the malformed
  // header must not hide the good token in the query.
  const std::vector<Case> cases = {
      {"header", "POST", "/api/renew", "X-Auth: " + valid + "\r\n", 200},
      {"query on POST", "POST", "/api/renew?auth=" + valid, "", 200},
      {"cookie on GET", "GET", "/api/renew", "Cookie: auth=" + valid + "\r\n", 200},
      {"cookie on POST", "POST", "/api/renew", "Cookie: auth=" + valid + "\r\n", 401},
      {"header with one dot, then query", "POST", "/api/renew?auth=" + valid, "X-Auth: a.b\r\n",
       200},
      {"no token", "GET", "/api/renew", "", 401},
      {"another key", "GET", "/api/renew",
       "X-Auth: " + Forge(kHS256, Claims(2, Times(7200)), std::string(64, 'z')) + "\r\n", 401},
      {"alg none", "GET", "/api/renew",
       "X-Auth: " + Forge(R"({"alg":"none","typ":"JWT"})", Claims(2, Times(7200)), kKey, nullptr) +
           "\r\n",
       401},
      {"expired", "GET", "/api/renew",
       "X-Auth: " + Forge(kHS256, Claims(2, Times(-1, 7200))) + "\r\n", 401},
      {"nbf in the future", "GET", "/api/renew",
       "X-Auth: " + Forge(kHS256, Claims(2, R"("nbf":)" + std::to_string(now + 60))) + "\r\n", 401},
      {"iat in the future", "GET", "/api/renew",
       "X-Auth: " + Forge(kHS256, Claims(2, Times(7200, -60))) + "\r\n", 401},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClearLog();
    Response res = Do(tc.method, tc.target, "", tc.headers);
    EXPECT_EQ(res.result_int(), tc.status) << res.body();
    // All refusals look the same to the client and in the log, so neither tells a missing token
    // from an expired or a forged one.
    if (tc.status == 401) {
      EXPECT_EQ(res.body(), "401 Unauthorized\n");
      EXPECT_EQ(Logged(), std::vector<std::string>{"/api/renew: 401 127.0.0.1 <nil>"});
    }
  }

  // A new key invalidates every token issued before.
  ChangeSettings([](settings::Settings& s) { s.Key = std::string(64, 'n'); });
  // This token was accepted in the first cases and has most of its two hours left, so only the
  // changed key can explain the refusal.
  EXPECT_EQ(Do("POST", "/api/renew", "", "X-Auth: " + valid + "\r\n").result_int(), 401);
}

TEST_F(AuthServerTest, RenewalHint) {
  struct Case {
    std::string name;
    std::string times;
    bool hint;
  };
  // The window includes its edge: the guard gives the hint when the expiry is at most 3600 seconds
  // ahead. The server reads its clock no earlier than the test did, so "exactly an hour" cannot
  // slip outside, and 61 minutes leaves a minute to spare for a slow run. A token without an
  // expiry always gets the hint.
  const std::vector<Case> cases = {
      {"expires in 59 minutes", Times(59 * 60), true},
      {"expires in exactly an hour", Times(3600), true},
      {"expires in 61 minutes", Times(61 * 60), false},
      {"no expiry", R"("iat":)" + std::to_string(Now()), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Response res =
        Do("GET", "/api/renew", "", "X-Auth: " + Forge(kHS256, Claims(2, tc.times)) + "\r\n");
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(HasField(res, "X-Renew-Token"), tc.hint);
    if (tc.hint) {
      EXPECT_EQ(Field(res, "X-Renew-Token"), "true");
    }
  }
}

TEST_F(AuthServerTest, AnUpdateFlagsOlderTokensAndRenewalCarriesTheChange) {
  // Issued five seconds back, because the guard asks for an issue time strictly before the update.
  // A token of the same second as the update would get no hint, and the test would depend on the
  // clock.
  const std::string older = Forge(kHS256, Claims(2, Times(7200, 5)));
  const std::string admins = Forge(kHS256, Claims(1, Times(7200, 5)));
  // Without an update there is no hint, so the one seen below comes from the change and not from
  // the token's age.
  EXPECT_FALSE(HasField(Do("GET", "/api/renew", "", "X-Auth: " + older + "\r\n"), "X-Renew-Token"));

  // The explicit type picks the lookup by ID; a string in its place looks up a user name.
  errors::Result<users::User> bob = store_->Users->Get("", std::uint64_t{2});
  ASSERT_TRUE(bob.ok());
  bob->Locale = "ja";
  bob->Perm.Share = true;
  ASSERT_TRUE(store_->Users->Update(*bob, {"Locale", "Perm"}).ok());

  Response res = Do("GET", "/api/renew", "", "X-Auth: " + older + "\r\n");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(Field(res, "X-Renew-Token"), "true");
  // Only bob was changed.
  EXPECT_FALSE(
      HasField(Do("GET", "/api/renew", "", "X-Auth: " + admins + "\r\n"), "X-Renew-Token"));

  // The old token knows nothing of the new locale or permission. They can appear here only because
  // renewal builds its claims from the stored user and not from the token presented.
  const std::string renewed = res.body();
  const std::size_t a = renewed.find('.');
  const std::string claims = FromB64(renewed.substr(a + 1, renewed.rfind('.') - a - 1));
  EXPECT_NE(claims.find(R"("locale":"ja")"), std::string::npos) << claims;
  EXPECT_NE(claims.find(R"("share":true)"), std::string::npos) << claims;
}

TEST_F(AuthServerTest, DeletedUserIsNoLoginEvenWhenTheIDComesBack) {
  const std::string token = Forge(kHS256, Claims(2, Times(7200, 5)));
  ASSERT_EQ(Do("GET", "/api/renew", "", "X-Auth: " + token + "\r\n").result_int(), 200);
  ASSERT_TRUE(store_->Users->Delete(std::uint64_t{2}).ok());
  ClearLog();
  EXPECT_EQ(Do("GET", "/api/renew", "", "X-Auth: " + token + "\r\n").result_int(), 401);
  // The guard turns a missing user into a plain 401 and drops the error, so a deleted account
  // leaves the same line as a missing token.
  EXPECT_EQ(Logged(), std::vector<std::string>{"/api/renew: 401 127.0.0.1 <nil>"});

  // Another account saved under the same ID is not opened by the old token.
  users::User carol;
  // Sets the ID by hand to bring bob's number back. The token was issued five seconds before, and
  // so before this account was saved.
  carol.ID = 2;
  carol.Username = "carol";
  carol.Password = *users::HashPwd("carol-pw");
  ASSERT_TRUE(store_->Users->Save(carol).ok());
  EXPECT_EQ(Do("GET", "/api/renew", "", "X-Auth: " + token + "\r\n").result_int(), 401);
}

TEST_F(AuthServerTest, ANewPasswordVoidsTokensOfEarlierSeconds) {
  // One second back is the smallest age that can count as older, as both times are kept in whole
  // seconds.
  const std::string older = "X-Auth: " + Forge(kHS256, Claims(2, Times(7200, 1))) + "\r\n";
  const std::string admins = "X-Auth: " + Forge(kHS256, Claims(1, Times(7200, 1))) + "\r\n";
  ASSERT_EQ(Do("GET", "/api/renew", "", older).result_int(), 200);

  errors::Result<users::User> bob = store_->Users->Get("", std::uint64_t{2});
  ASSERT_TRUE(bob.ok());
  // Fields other than the password leave tokens alone.
  bob->Locale = "ja";
  ASSERT_TRUE(store_->Users->Update(*bob, {"Locale"}).ok());
  EXPECT_EQ(Do("GET", "/api/renew", "", older).result_int(), 200);
  // So does writing the same hash back.
  ASSERT_TRUE(store_->Users->Update(*bob, {"Password"}).ok());
  // The password field was named in the update, but its value is the same, so it does not count as
  // a new password.
  EXPECT_EQ(Do("GET", "/api/renew", "", older).result_int(), 200);

  bob->Password = *users::HashPwd("new-pw");
  ASSERT_TRUE(store_->Users->Update(*bob, {"Password"}).ok());
  EXPECT_EQ(Do("GET", "/api/renew", "", older).result_int(), 401);
  EXPECT_EQ(Do("GET", "/api/renew", "", admins).result_int(), 200);  // only bob's changed
  // The old password must stop working for new logins as well, not just for tokens already issued.
  EXPECT_EQ(Login("bob", "bob-pw").result_int(), 403);
  // A login after the change, in the same second or later, gives a working token.
  Response login = Login("bob", "new-pw");
  ASSERT_EQ(login.result_int(), 200);
  EXPECT_EQ(Do("GET", "/api/renew", "", "X-Auth: " + login.body() + "\r\n").result_int(), 200);
  // A token without an issue time cannot show that it is newer.
  const std::string timeless =
      "X-Auth: " + Forge(kHS256, R"({"user":{"id":2},"exp":)" + std::to_string(Now() + 60) + "}") +
      "\r\n";
  // It has a valid signature and a minute left, and would have passed before the change; only the
  // missing issue time gets it refused.
  EXPECT_EQ(Do("GET", "/api/renew", "", timeless).result_int(), 401);

  // A whole-record save that changes the hash counts alike.
  const std::string fresh = "X-Auth: " + login.body() + "\r\n";
  // Reads the record again, so that the whole-record save below starts from what is stored now.
  bob = store_->Users->Get("", std::uint64_t{2});
  ASSERT_TRUE(bob.ok());
  bob->Password = *users::HashPwd("newer-pw");
  ASSERT_TRUE(store_->Users->Update(*bob).ok());
  const std::int64_t changed = bob->PasswordChangedAt;
  EXPECT_GT(changed, 0);
  // The login's token is from this very second or an earlier one.
  const std::string body = login.body();
  const std::size_t a = body.find('.');
  const std::string claims = FromB64(body.substr(a + 1, body.rfind('.') - a - 1));
  const std::size_t iat_at = claims.find(R"("iat":)");
  ASSERT_NE(iat_at, std::string::npos);
  // Skips the six characters of "iat": with its quotes and colon; stoll then stops at the first
  // character that is no digit.
  const std::int64_t iat = std::stoll(claims.substr(iat_at + 6));
  // Either answer can be right, depending on whether the clock moved on between login and change.
  // A token of second 100 survives a change in second 100 but not one in second 101.
  EXPECT_EQ(Do("GET", "/api/renew", "", fresh).result_int(), iat < changed ? 401 : 200);
}

// The guards around a handler of the test's own, to see what they hand over.
TEST_F(AuthServerTest, GuardsPlaceTheStoredUserAndCheckAdmin) {
  auto record = std::make_shared<settings::Server>();
  record->Root = root_.string();
  // Answers with what the guard put into Data: the user's name, and whether the user came with a
  // file system view.
  HandleFunc echo = [](http::ResponseWriter& w, http::Request&, Data& d) -> HandlerResult {
    (void)w.Write(d.user->Username + " " + (d.user->Fs ? "with view" : "without view"));
    return {0, {}};
  };
  // Both servers share the fixture's store, so the tokens name the same two users as elsewhere.
  TestServer user_server(handle(withUser(echo), "", store_, record));
  TestServer admin_server(handle(withAdmin(echo), "", store_, record));
  const std::string bob = "X-Auth: " + Forge(kHS256, Claims(2, Times(7200))) + "\r\n";
  const std::string admin = "X-Auth: " + Forge(kHS256, Claims(1, Times(7200))) + "\r\n";

  EXPECT_EQ(Client(user_server.port()).Get("/", bob).body(), "bob with view");
  EXPECT_EQ(Client(admin_server.port()).Get("/", admin).body(), "admin with view");
  Response refused = Client(admin_server.port()).Get("/", bob);
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(refused.body(), "403 Forbidden\n");
  // The admin guard is built on the user guard, so a request without a token fails there with 401
  // and never reaches the permission check that gives 403.
  EXPECT_EQ(Client(admin_server.port()).Get("/").result_int(), 401);

  // The snapshot in the token grants nothing: only the stored record counts.
  const std::string boasting =
      "X-Auth: " + Forge(kHS256, R"({"user":{"id":2,"perm":{"admin":true}},)" + Times(7200) + "}") +
      "\r\n";
  EXPECT_EQ(Client(admin_server.port()).Get("/", boasting).result_int(), 403);
}

TEST_F(AuthServerTest, RoutesAreGuarded) {
  const std::string bob = "X-Auth: " + Forge(kHS256, Claims(2, Times(7200))) + "\r\n";
  for (const std::string target :
       {"/api/resources/a", "/api/usage/", "/api/raw/a", "/api/preview/thumb/a.jpg",
        "/api/command/", "/api/search/", "/api/users", "/api/settings"}) {
    SCOPED_TRACE(target);
    // Nothing named "a" exists under the root. A 401 and not a 404 shows that the guard answers
    // before the handler looks at the path.
    EXPECT_EQ(Do("GET", target).result_int(), 401);
  }
  for (const std::string target : {"/api/users", "/api/settings"}) {
    SCOPED_TRACE(target + " as a non-administrator");
    EXPECT_EQ(Do("GET", target, "", bob).result_int(), 403);
  }
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method + " /api/resources");
    EXPECT_EQ(Do(method, "/api/resources/a").result_int(), 401);
  }
  // The body is empty, so a 403 also shows that the permission is checked before the body is read.
  EXPECT_EQ(Do("POST", "/api/users", "", bob).result_int(), 403);
  EXPECT_EQ(Do("PUT", "/api/settings", "", bob).result_int(), 403);
}

}  // namespace
}  // namespace dirvane::web

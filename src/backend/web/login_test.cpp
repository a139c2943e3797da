// The login and sign-up endpoints over real connections to the real handler, with a store in a
// temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backend/web/auth.h"
#include "backend/web/auth_testing.h"

namespace dirvane::web {
namespace {

using http::testing::Field;
using http::testing::HasField;
using http::testing::Response;
using storage::kvstore::testing::Sql;
using testing::AuthServerTest;
using testing::kKey;
using testing::Now;

// AuthRequestOf splits the peer address: the port goes, and so do the brackets around an IPv6
// address, so "[::1]:5000" gives "::1". The address "@" has neither; it gives an empty IP and sets
// unix_peer instead.
TEST(AuthRequestTest, CarriesMethodHeadersBodyAndPeer) {
  errors::Result<http::Request> r = http::Request::Make("POST", "/api/login");
  ASSERT_TRUE(r.ok());
  // Added in lower case and read back below as "X-Remote-User", so the lookup must ignore letter
  // case.
  r->Headers().Add("x-remote-user", "alice");
  struct Case {
    std::string remote;
    std::string ip;
    bool unix_peer;
  };
  for (const Case& tc : std::vector<Case>{
           {"127.0.0.1:5000", "127.0.0.1", false}, {"[::1]:5000", "::1", false}, {"@", "", true}}) {
    // One request serves all three cases, so the address has to be replaced before the
    // auth::Request is built from it.
    r->SetRemoteAddr(tc.remote);
    auth::Request a = AuthRequestOf(*r);
    EXPECT_EQ(a.method, "POST");
    EXPECT_EQ(a.header("X-Remote-User"), "alice");
    // A header that was not sent reads as an empty string, the same as one sent empty.
    EXPECT_EQ(a.header("X-Other"), "");
    EXPECT_EQ(a.peer_ip, tc.ip);
    EXPECT_EQ(a.unix_peer, tc.unix_peer);
    // No body was set on the request; reading it must still succeed and give the empty string, not
    // an error.
    errors::Result<std::string> body = a.body();
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "");
  }
}

// Follows one token from the password to the claims and on to renewal, checking both tokens with
// the key the server signs with.
TEST_F(AuthServerTest, LoginIssuesATokenThatTheGuardAccepts) {
  Response res = Login("bob", "bob-pw");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(Field(res, "Content-Type"), "text/plain");
  const std::string token = res.body();
  errors::Result<authToken> claims = VerifyToken(token, kKey, Now());
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->User.ID, 2u);
  // Both claims are optional values, so the test stops here if one is absent: the lines below
  // dereference them.
  ASSERT_TRUE(claims->IssuedAt && claims->ExpiresAt);
  // The server read its clock a little before this line does, so up to two seconds of difference
  // are accepted.
  EXPECT_LE(std::abs(*claims->IssuedAt - Now()), 2);
  // Both times come from the token itself, so the lifetime must match exactly, with no slack for
  // the clock.
  EXPECT_EQ(*claims->ExpiresAt - *claims->IssuedAt, 7200);

  // The new token comes back as the body. A token this fresh must not bring the X-Renew-Token
  // header with it.
  Response renewed = Do("POST", "/api/renew", "", "X-Auth: " + token + "\r\n");
  ASSERT_EQ(renewed.result_int(), 200);
  EXPECT_FALSE(HasField(renewed, "X-Renew-Token"));
  EXPECT_TRUE(VerifyToken(renewed.body(), kKey, Now()).ok());
}

// The cases share one store and their changes pile up, so their order matters: the first two run
// under the fixture's own settings, and each later one starts from what the case before it left.
TEST_F(AuthServerTest, LoginFailures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string body;
    int status;
    std::string log;  // the logged line
  };
  const std::string bob = R"({"username":"bob","password":"bob-pw"})";
  const std::vector<Case> cases = {
      {"wrong password", [] {}, R"({"username":"bob","password":"x"})", 403,
       "/api/login: 403 127.0.0.1 <nil>"},
      {"no body", [] {}, "", 403, "/api/login: 403 127.0.0.1 <nil>"},
      {"unknown method",
       [&] { ChangeSettings([](settings::Settings& s) { s.AuthMethod = "ldap"; }); }, bob, 500,
       "/api/login: 500 127.0.0.1 invalid auth method"},
      {"no method record",
       [&] {
         // The case before left "ldap" in the settings. With "json" back, the failure can only
         // come from the deleted record, not from an invalid method.
         ChangeSettings([](settings::Settings& s) { s.AuthMethod = "json"; });
         Sql(db_path_, "DELETE FROM config WHERE key = 'auther'");
       },
       bob, 500, "/api/login: 500 127.0.0.1 the resource does not exist"},
      {"noauth without user 1",
       [&] {
         // The test client names the host "x", which noauth serves only when allowed.
         ChangeSettings([](settings::Settings& s) {
           s.AuthMethod = "noauth";
           s.AllowedHosts = {"x"};
         });
         // The previous case deleted the method's record. Without a new one this case would fail
         // with the same message for the wrong reason, and the missing user would go untested. A
         // failed ASSERT_TRUE leaves only this lambda, not the test.
         ASSERT_TRUE(store_->Auth->Save(auth::NoAuth()).ok());
         Sql(db_path_, "DELETE FROM User WHERE id = 1");
       },
       "", 500, "/api/login: 500 127.0.0.1 the resource does not exist"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.arrange();
    // Cleared after the arranging, so that the comparison below sees nothing but what the request
    // logs.
    ClearLog();
    Response res = Do("POST", "/api/login", tc.body);
    EXPECT_EQ(res.result_int(), tc.status);
    // The client gets only the status and its standard text; the reason for the failure appears in
    // the log alone.
    EXPECT_EQ(res.body(), std::to_string(tc.status) + " " +
                              (tc.status == 403 ? "Forbidden" : "Internal Server Error") + "\n");
    EXPECT_EQ(Logged(), std::vector<std::string>{tc.log});
  }
}

// Takes noauth and then proxy through the login endpoint. Each method needs both its name in the
// settings and its own record in the store, so the two are changed together.
TEST_F(AuthServerTest, OtherMethodsThroughTheEndpoint) {
  ChangeSettings([](settings::Settings& s) { s.AuthMethod = "noauth"; });
  ASSERT_TRUE(store_->Auth->Save(auth::NoAuth()).ok());
  // The test client names the host "x": no IP address, no localhost.
  EXPECT_EQ(Do("GET", "/api/login").result_int(), 421);
  // The client sends "x" and the list holds "X": host names are compared without regard to letter
  // case.
  ChangeSettings([](settings::Settings& s) { s.AllowedHosts = {"X"}; });
  Response res = Do("GET", "/api/login");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(VerifyToken(res.body(), kKey, Now())->User.ID, 1u);

  ChangeSettings([](settings::Settings& s) { s.AuthMethod = "proxy"; });
  auth::ProxyAuth proxy;
  proxy.Header = "X-Remote-User";
  ASSERT_TRUE(store_->Auth->Save(proxy).ok());
  // Neither the record nor the settings trust any proxy yet.
  EXPECT_EQ(Do("GET", "/api/login", "", "X-Remote-User: bob\r\n").result_int(), 403);
  ChangeSettings([](settings::Settings& s) { s.TrustedProxies = {"127.0.0.0/8"}; });
  res = Do("GET", "/api/login", "", "X-Remote-User: bob\r\n");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(VerifyToken(res.body(), kKey, Now())->User.ID, 2u);
  // A trusted proxy is not enough: a name without an account is refused, and no account is made
  // for it.
  EXPECT_EQ(Do("GET", "/api/login", "", "X-Remote-User: carol\r\n").result_int(), 403);

  // This connection comes from loopback; a proxy list without it refuses the header.
  proxy.TrustedProxies = {"192.0.2.0/24"};
  ASSERT_TRUE(store_->Auth->Save(proxy).ok());
  EXPECT_EQ(Do("GET", "/api/login", "", "X-Remote-User: bob\r\n").result_int(), 403);
}

TEST_F(AuthServerTest, Signup) {
  // Pastes both values into the JSON text without escaping, so they must hold no quotes or
  // backslashes.
  const auto body = [](const std::string& u, const std::string& p) {
    return R"({"username":")" + u + R"(","password":")" + p + R"("})";
  };
  ClearLog();
  Response off = Do("POST", "/api/signup", body("carol", "pw"));
  EXPECT_EQ(off.result_int(), 405);
  EXPECT_EQ(off.body(), "405 Method Not Allowed\n");

  // With CreateUserDir on and an empty default scope, the home directory is derived from the user
  // name: "carol" gets /users/carol.
  ChangeSettings([](settings::Settings& s) {
    s.Signup = true;
    s.CreateUserDir = true;
    s.Defaults.Scope = "";
  });
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string log;  // the last logged line
  };
  // An exact duplicate is a conflict (409), while "BOB" beside "bob" is an invalid name (400). The
  // password of dave has 73 bytes, one more than the 72 bcrypt can take. The last case shows that
  // the JSON keys match in other letter cases and that unknown keys are ignored.
  const std::vector<Case> cases = {
      {"not JSON", "name=carol", 400, ""},
      {"not an object", "[]", 400, ""},
      {"empty name", body("", "pw"), 400, "/api/signup: 400 127.0.0.1 <nil>"},
      {"empty password", body("carol", ""), 400, "/api/signup: 400 127.0.0.1 <nil>"},
      {"name taken", body("bob", "other"), 409,
       "/api/signup: 409 127.0.0.1 the resource already exists"},
      {"name taken in other letters", body("BOB", "other"), 400,
       "/api/signup: 400 127.0.0.1 invalid username: too much like the name of an existing "
       "account"},
      {"blank at the end", body("erin ", "pw"), 400,
       "/api/signup: 400 127.0.0.1 invalid username: white space at the start or the end"},
      {"no home directory for the name", body("..", "pw"), 500,
       "/api/signup: 500 127.0.0.1 invalid user for home dir creation"},
      {"password bcrypt cannot hash", body("dave", std::string(73, 'p')), 500, ""},
      {"created", R"({"USERNAME":"carol","Password":"carol-pw","extra":1})", 200, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClearLog();
    Response res = Do("POST", "/api/signup", tc.body);
    EXPECT_EQ(res.result_int(), tc.status);
    std::vector<std::string> logged = Logged();
    // An empty log text in a case means that its log is not compared, not that nothing may be
    // logged.
    if (!tc.log.empty()) {
      ASSERT_FALSE(logged.empty());
      EXPECT_EQ(logged.back(), tc.log);
    }
    if (tc.status == 200) {
      EXPECT_EQ(res.body(), "200 OK\n");
      // The whole log is compared here: a successful sign-up writes this line and no line for the
      // request.
      EXPECT_EQ(logged, std::vector<std::string>{"new user: carol, home dir: [/users/carol]."});
    }
  }
  // The name was taken, so no home folder was made for it.
  EXPECT_FALSE(std::filesystem::exists(root_ / "users" / "bob"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "users" / "BOB"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "users" / "dave"));

  errors::Result<users::User> carol = store_->Users->Get("", std::string("carol"));
  ASSERT_TRUE(carol.ok());
  // The store holds a hash, so the password can only be checked against it, not compared as text.
  EXPECT_TRUE(users::CheckPwd("carol-pw", carol->Password));
  EXPECT_EQ(carol->Scope, "/users/carol");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "users" / "carol"));
  // The sign-up body carried no locale, permissions or commands, so a new account must get these
  // from the server's side, and without admin rights.
  EXPECT_EQ(carol->Locale, "it");
  EXPECT_TRUE(carol->Perm.Download);
  EXPECT_FALSE(carol->Perm.Admin);
  EXPECT_EQ(carol->Commands, std::vector<std::string>{"ls"});
  EXPECT_TRUE(carol->DateFormat);
  EXPECT_EQ(Login("carol", "carol-pw").result_int(), 200);
}

TEST_F(AuthServerTest, SignupHomeDirectoryFailureIsLogged) {
  ChangeSettings([](settings::Settings& s) {
    s.Signup = true;
    s.CreateUserDir = false;
    s.Defaults.Scope = "/blocked/below";
  });
  // The temporary stream is destroyed at the end of this statement, so the file is closed on disk
  // before the request. As "blocked" is a regular file, no directory "below" can be made under it.
  std::ofstream((root_ / "blocked").string()) << "a file where a directory should be";
  ClearLog();
  Response res = Do("POST", "/api/signup", R"({"username":"erin","password":"pw"})");
  EXPECT_EQ(res.result_int(), 500);
  std::vector<std::string> logged = Logged();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "create user: failed to mkdir user home dir: []");
  // Only the start is compared; the system's own reason follows it.
  EXPECT_TRUE(logged[1].starts_with(
      "/api/signup: 500 127.0.0.1 failed to create user home dir: [/blocked/below]: "))
      << logged[1];
  // A failed home directory must leave no account behind, or the name would be taken by a user
  // without a home.
  EXPECT_TRUE(errors::IsNotExist(store_->Users->Get("", std::string("erin")).error()));
}

}  // namespace
}  // namespace dirvane::web

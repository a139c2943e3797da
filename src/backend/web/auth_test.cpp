// Tokens, the guards and the login, sign-up and renewal endpoints, over real connections to
// the real handler with a store in a temporary directory.
#include "backend/web/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backend/http/internal/test_server.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"
#include "backend/storage/kvstore/kvstore.h"
#include "backend/storage/kvstore/kvstore_testing.h"
#include "backend/strings/strings.h"
#include "backend/web/data.h"
#include "backend/web/routes.h"

namespace dirvane::web {
namespace {

using http::testing::CapturingSink;
using http::testing::Client;
using http::testing::Field;
using http::testing::HasField;
using http::testing::Response;
using http::testing::TestServer;
using storage::kvstore::testing::Sql;
using storage::kvstore::testing::TempDir;

const std::string kKey(64, 'k');

// The server's clock, so that a token it issues is never from after this test's "now".
std::int64_t Now() { return strings::NowUnix(); }

// Base64url without padding, written here independently of the server's encoder.
std::string B64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string FromB64(std::string s) {
  std::replace(s.begin(), s.end(), '-', '+');
  std::replace(s.begin(), s.end(), '_', '/');
  s.append((4 - s.size() % 4) % 4, '=');
  errors::Result<std::string> bytes = jsoncodec::Base64Decode(s);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : "";
}

// A token with the given header and claims, signed with `md` under `key`; no signature
// when `md` is null.
std::string Forge(const std::string& header, const std::string& claims,
                  const std::string& key = kKey, const EVP_MD* md = EVP_sha256()) {
  std::string input = B64(header) + "." + B64(claims);
  std::string signature;
  if (md != nullptr) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac.data(), &len);
    signature = B64(std::string(reinterpret_cast<const char*>(mac.data()), len));
  }
  return input + "." + signature;
}

const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";

std::string Claims(std::uint64_t id, const std::string& times) {
  return R"({"user":{"id":)" + std::to_string(id) + "}" + (times.empty() ? "" : "," + times) + "}";
}

std::string Times(std::int64_t exp_in, std::int64_t iat_ago = 0) {
  const std::int64_t now = Now();
  return R"("exp":)" + std::to_string(now + exp_in) + R"(,"iat":)" + std::to_string(now - iat_ago);
}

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
  u.Password = "$2b$10$never-in-a-token";
  u.Username = "bob";
  authToken claims;
  claims.User = UserInfoOf(u);
  claims.Issuer = "Dirvane";
  claims.IssuedAt = 1700000000;
  claims.ExpiresAt = 1700007200;
  errors::Result<std::string> token = SignToken(claims, kKey);
  ASSERT_TRUE(token.ok()) << token.error().message();

  const std::size_t a = token->find('.');
  const std::size_t b = token->find('.', a + 1);
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(FromB64(token->substr(0, a)), kHS256);
  EXPECT_EQ(FromB64(token->substr(a + 1, b - a - 1)),
            R"({"user":{"id":2,"locale":"fr","viewMode":"list","singleClick":true,)"
            R"("perm":{"admin":false,"execute":false,"create":true,"rename":false,)"
            R"("modify":false,"delete":false,"share":false,"download":true},)"
            R"("commands":["ls","git"],"lockPassword":true,"hideDotfiles":true,)"
            R"("dateFormat":false},"iss":"Dirvane","exp":1700007200,"iat":1700000000})");
  // The same bytes an independent signer produces.
  EXPECT_EQ(*token, Forge(kHS256, FromB64(token->substr(a + 1, b - a - 1))));
  EXPECT_EQ(token->find('='), std::string::npos);

  errors::Result<authToken> back = VerifyToken(*token, kKey, 1700000000);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->User.ID, 2u);
  EXPECT_EQ(back->ExpiresAt, 1700007200);
  EXPECT_EQ(back->IssuedAt, 1700000000);
  EXPECT_FALSE(back->NotBefore.has_value());
}

TEST(TokenTest, Verification) {
  const std::int64_t now = 1700000000;
  const std::string kNow = std::to_string(now);
  const std::string kLater = std::to_string(now + 1);
  const std::string kEarlier = std::to_string(now - 1);
  const std::string good = Forge(kHS256, Claims(3, R"("exp":)" + kLater));
  std::string tampered = good;
  tampered[good.find('.') + 3] ^= 1;
  struct Case {
    std::string name;
    std::string token;
    bool valid;
  };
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
    SCOPED_TRACE(tc.name);
    errors::Result<authToken> t = VerifyToken(tc.token, kKey, now);
    EXPECT_EQ(t.ok(), tc.valid) << (t.ok() ? "accepted" : t.error().message());
    if (t.ok()) {
      EXPECT_EQ(t->User.ID, 3u);
    }
  }
}

TEST(ExtractTokenTest, LooksInHeaderQueryThenCookieOfGET) {
  const std::string token = "a.b.c";
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // "" when there is none
  };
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
    for (const auto& [k, v] : tc.headers) r->Headers().Add(k, v);
    errors::Result<std::string> got = ExtractToken(*r);
    if (tc.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "no token present in request");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, tc.want);
    }
  }
}

TEST(AuthRequestTest, CarriesMethodHeadersBodyAndPeer) {
  errors::Result<http::Request> r = http::Request::Make("POST", "/api/login");
  ASSERT_TRUE(r.ok());
  r->Headers().Add("x-remote-user", "alice");
  struct Case {
    std::string remote;
    std::string ip;
    bool unix_peer;
  };
  for (const Case& tc : std::vector<Case>{
           {"127.0.0.1:5000", "127.0.0.1", false}, {"[::1]:5000", "::1", false}, {"@", "", true}}) {
    r->SetRemoteAddr(tc.remote);
    auth::Request a = AuthRequestOf(*r);
    EXPECT_EQ(a.method, "POST");
    EXPECT_EQ(a.header("X-Remote-User"), "alice");
    EXPECT_EQ(a.header("X-Other"), "");
    EXPECT_EQ(a.peer_ip, tc.ip);
    EXPECT_EQ(a.unix_peer, tc.unix_peer);
    errors::Result<std::string> body = a.body();
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "");
  }
}

// A store with settings, the "json" method, an administrator (ID 1) and bob (ID 2), served by
// the real handler.
class AuthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(dir_.path()) / "root";
    std::filesystem::create_directory(root_);
    db_path_ = (dir_ / "dirvane.db");
    auto db = storage::kvstore::Open(db_path_);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto store = storage::kvstore::NewStorage(*db);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::make_shared<storage::Storage>(std::move(store).value());

    settings::Settings s;
    s.Key = kKey;
    s.AuthMethod = "json";
    s.Defaults.Scope = ".";
    s.Defaults.Locale = "it";
    s.Defaults.Perm.Download = true;
    s.Defaults.Commands = {"ls"};
    s.Defaults.DateFormat = true;
    ASSERT_TRUE(store_->Settings->Save(s).ok());
    ASSERT_TRUE(store_->Auth->Save(auth::JSONAuth()).ok());
    AddUser("admin", "admin-pw", true);
    AddUser("bob", "bob-pw", false);

    settings::Server server;
    server.Root = root_.string();
    auto handler = NewHandler(nullptr, nullptr, store_, server, (dir_ / "frontend"));
    ASSERT_TRUE(handler.ok());
    handler_ = *handler;
    server_ = std::make_unique<TestServer>(
        [h = handler_](http::ResponseWriter& w, http::Request& r) { (*h)(w, r); });
    log::SetSink(std::make_unique<CapturingSink>(&lines_, &mu_));
  }

  void TearDown() override {
    server_.reset();
    log::SetSink(nullptr);
  }

  void AddUser(const std::string& name, const std::string& password, bool admin) {
    users::User u;
    u.Username = name;
    errors::Result<std::string> hash = users::HashPwd(password);
    ASSERT_TRUE(hash.ok());
    u.Password = *hash;
    u.Scope = "/";
    u.Perm.Admin = admin;
    ASSERT_TRUE(store_->Users->Save(u).ok());
  }

  void ChangeSettings(const std::function<void(settings::Settings&)>& change) {
    errors::Result<settings::Settings> s = store_->Settings->Get();
    ASSERT_TRUE(s.ok());
    change(*s);
    ASSERT_TRUE(store_->Settings->Save(*s).ok());
  }

  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& headers = "") {
    Client c(server_->port());
    c.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
    return c.Read();
  }

  Response Login(const std::string& username, const std::string& password) {
    return Do("POST", "/api/login",
              R"({"username":")" + username + R"(","password":")" + password + R"("})");
  }

  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  TempDir dir_;
  std::filesystem::path root_;
  std::string db_path_;
  std::shared_ptr<storage::Storage> store_;
  std::shared_ptr<const http::HttpHandler> handler_;
  std::unique_ptr<TestServer> server_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(AuthServerTest, LoginIssuesATokenThatTheGuardAccepts) {
  Response res = Login("bob", "bob-pw");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(Field(res, "Content-Type"), "text/plain");
  const std::string token = res.body();
  errors::Result<authToken> claims = VerifyToken(token, kKey, Now());
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->User.ID, 2u);
  ASSERT_TRUE(claims->IssuedAt && claims->ExpiresAt);
  EXPECT_LE(std::abs(*claims->IssuedAt - Now()), 2);
  EXPECT_EQ(*claims->ExpiresAt - *claims->IssuedAt, 7200);

  Response renewed = Do("POST", "/api/renew", "", "X-Auth: " + token + "\r\n");
  ASSERT_EQ(renewed.result_int(), 200);
  EXPECT_FALSE(HasField(renewed, "X-Renew-Token"));
  EXPECT_TRUE(VerifyToken(renewed.body(), kKey, Now()).ok());
}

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
         ASSERT_TRUE(store_->Auth->Save(auth::NoAuth()).ok());
         Sql(db_path_, "DELETE FROM User WHERE id = 1");
       },
       "", 500, "/api/login: 500 127.0.0.1 the resource does not exist"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.arrange();
    ClearLog();
    Response res = Do("POST", "/api/login", tc.body);
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res.body(), std::to_string(tc.status) + " " +
                              (tc.status == 403 ? "Forbidden" : "Internal Server Error") + "\n");
    EXPECT_EQ(Logged(), std::vector<std::string>{tc.log});
  }
}

TEST_F(AuthServerTest, OtherMethodsThroughTheEndpoint) {
  ChangeSettings([](settings::Settings& s) { s.AuthMethod = "noauth"; });
  ASSERT_TRUE(store_->Auth->Save(auth::NoAuth()).ok());
  // The test client names the host "x": no IP address, no localhost.
  EXPECT_EQ(Do("GET", "/api/login").result_int(), 421);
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
  EXPECT_EQ(Do("GET", "/api/login", "", "X-Remote-User: carol\r\n").result_int(), 403);

  // This connection comes from loopback; a proxy list without it refuses the header.
  proxy.TrustedProxies = {"192.0.2.0/24"};
  ASSERT_TRUE(store_->Auth->Save(proxy).ok());
  EXPECT_EQ(Do("GET", "/api/login", "", "X-Remote-User: bob\r\n").result_int(), 403);
}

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
    if (tc.status == 401) {
      EXPECT_EQ(res.body(), "401 Unauthorized\n");
      EXPECT_EQ(Logged(), std::vector<std::string>{"/api/renew: 401 127.0.0.1 <nil>"});
    }
  }

  // A new key invalidates every token issued before.
  ChangeSettings([](settings::Settings& s) { s.Key = std::string(64, 'n'); });
  EXPECT_EQ(Do("POST", "/api/renew", "", "X-Auth: " + valid + "\r\n").result_int(), 401);
}

TEST_F(AuthServerTest, RenewalHint) {
  struct Case {
    std::string name;
    std::string times;
    bool hint;
  };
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
  const std::string older = Forge(kHS256, Claims(2, Times(7200, 5)));
  const std::string admins = Forge(kHS256, Claims(1, Times(7200, 5)));
  EXPECT_FALSE(HasField(Do("GET", "/api/renew", "", "X-Auth: " + older + "\r\n"), "X-Renew-Token"));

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
  EXPECT_EQ(Logged(), std::vector<std::string>{"/api/renew: 401 127.0.0.1 <nil>"});

  // Another account saved under the same ID is not opened by the old token.
  users::User carol;
  carol.ID = 2;
  carol.Username = "carol";
  carol.Password = *users::HashPwd("carol-pw");
  ASSERT_TRUE(store_->Users->Save(carol).ok());
  EXPECT_EQ(Do("GET", "/api/renew", "", "X-Auth: " + token + "\r\n").result_int(), 401);
}

TEST_F(AuthServerTest, ANewPasswordVoidsTokensOfEarlierSeconds) {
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
  EXPECT_EQ(Do("GET", "/api/renew", "", older).result_int(), 200);

  bob->Password = *users::HashPwd("new-pw");
  ASSERT_TRUE(store_->Users->Update(*bob, {"Password"}).ok());
  EXPECT_EQ(Do("GET", "/api/renew", "", older).result_int(), 401);
  EXPECT_EQ(Do("GET", "/api/renew", "", admins).result_int(), 200);  // only bob's changed
  EXPECT_EQ(Login("bob", "bob-pw").result_int(), 403);
  // A login after the change, in the same second or later, gives a working token.
  Response login = Login("bob", "new-pw");
  ASSERT_EQ(login.result_int(), 200);
  EXPECT_EQ(Do("GET", "/api/renew", "", "X-Auth: " + login.body() + "\r\n").result_int(), 200);
  // A token without an issue time cannot show that it is newer.
  const std::string timeless =
      "X-Auth: " + Forge(kHS256, R"({"user":{"id":2},"exp":)" + std::to_string(Now() + 60) + "}") +
      "\r\n";
  EXPECT_EQ(Do("GET", "/api/renew", "", timeless).result_int(), 401);

  // A whole-record save that changes the hash counts alike.
  const std::string fresh = "X-Auth: " + login.body() + "\r\n";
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
  const std::int64_t iat = std::stoll(claims.substr(iat_at + 6));
  EXPECT_EQ(Do("GET", "/api/renew", "", fresh).result_int(), iat < changed ? 401 : 200);
}

// The guards around a handler of the test's own, to see what they hand over.
TEST_F(AuthServerTest, GuardsPlaceTheStoredUserAndCheckAdmin) {
  auto record = std::make_shared<settings::Server>();
  record->Root = root_.string();
  HandleFunc echo = [](http::ResponseWriter& w, http::Request&, Data& d) -> HandlerResult {
    (void)w.Write(d.user->Username + " " + (d.user->Fs ? "with view" : "without view"));
    return {0, {}};
  };
  TestServer user_server(handle(withUser(echo), "", store_, record));
  TestServer admin_server(handle(withAdmin(echo), "", store_, record));
  const std::string bob = "X-Auth: " + Forge(kHS256, Claims(2, Times(7200))) + "\r\n";
  const std::string admin = "X-Auth: " + Forge(kHS256, Claims(1, Times(7200))) + "\r\n";

  EXPECT_EQ(Client(user_server.port()).Get("/", bob).body(), "bob with view");
  EXPECT_EQ(Client(admin_server.port()).Get("/", admin).body(), "admin with view");
  Response refused = Client(admin_server.port()).Get("/", bob);
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(refused.body(), "403 Forbidden\n");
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
  EXPECT_EQ(Do("POST", "/api/users", "", bob).result_int(), 403);
  EXPECT_EQ(Do("PUT", "/api/settings", "", bob).result_int(), 403);
}

TEST_F(AuthServerTest, Signup) {
  const auto body = [](const std::string& u, const std::string& p) {
    return R"({"username":")" + u + R"(","password":")" + p + R"("})";
  };
  ClearLog();
  Response off = Do("POST", "/api/signup", body("carol", "pw"));
  EXPECT_EQ(off.result_int(), 405);
  EXPECT_EQ(off.body(), "405 Method Not Allowed\n");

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
    if (!tc.log.empty()) {
      ASSERT_FALSE(logged.empty());
      EXPECT_EQ(logged.back(), tc.log);
    }
    if (tc.status == 200) {
      EXPECT_EQ(res.body(), "200 OK\n");
      EXPECT_EQ(logged, std::vector<std::string>{"new user: carol, home dir: [/users/carol]."});
    }
  }
  // The name was taken, so no home folder was made for it.
  EXPECT_FALSE(std::filesystem::exists(root_ / "users" / "bob"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "users" / "BOB"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "users" / "dave"));

  errors::Result<users::User> carol = store_->Users->Get("", std::string("carol"));
  ASSERT_TRUE(carol.ok());
  EXPECT_TRUE(users::CheckPwd("carol-pw", carol->Password));
  EXPECT_EQ(carol->Scope, "/users/carol");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "users" / "carol"));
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
  std::ofstream((root_ / "blocked").string()) << "a file where a directory should be";
  ClearLog();
  Response res = Do("POST", "/api/signup", R"({"username":"erin","password":"pw"})");
  EXPECT_EQ(res.result_int(), 500);
  std::vector<std::string> logged = Logged();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "create user: failed to mkdir user home dir: []");
  EXPECT_TRUE(logged[1].starts_with(
      "/api/signup: 500 127.0.0.1 failed to create user home dir: [/blocked/below]: "))
      << logged[1];
  EXPECT_TRUE(errors::IsNotExist(store_->Users->Get("", std::string("erin")).error()));
}

}  // namespace
}  // namespace dirvane::web

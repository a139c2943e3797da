// The "json" method against a real store, and reCAPTCHA verification against a small
// verification service on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth_store_fixture.h"
#include "backend/auth/auther.h"

namespace dirvane::auth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using testing::MakeRequest;

// A verification service: answers every request with a fixed status and body and records
// what it was asked.
class VerifyService {
 public:
  // Holds copies, because the request they come from is gone after its turn of the serving loop.
  struct Seen {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
  };

  // Port 0 lets the system pick a free port. The acceptor is listening before the thread starts,
  // so a client can connect as soon as the constructor returns.
  VerifyService(int status, std::string answer)
      : status_(status),
        answer_(std::move(answer)),
        acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this] { Serve(); }) {}

  // The order is flag, wake-up connection, join. Without the connection the thread would stay
  // blocked in accept and the join would not return.
  ~VerifyService() {
    // Set before connecting, or the thread could take the wake-up for a client and wait for its
    // request.
    stopping_ = true;
    // Wakes the blocking accept so the thread can see the flag.
    boost::system::error_code ec;
    asio::io_context ioc;
    asio::ip::tcp::socket wake(ioc);
    // The error code overload keeps a failed connection from throwing out of the destructor.
    wake.connect({asio::ip::make_address("127.0.0.1"), port()}, ec);
    thread_.join();
  }

  std::string host() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Returns a copy made under the lock, since the serving thread may be appending at the same
  // time.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Serves one connection at a time and one request on each. The socket is local to the loop, so
  // it closes at the end of each turn.
  void Serve() {
    while (true) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      beast::flat_buffer buffer;
      beast::http::request<beast::http::string_body> req;
      beast::http::read(socket, buffer, req, ec);
      // A request that cannot be read is neither recorded nor answered, and the service goes on to
      // the next.
      if (ec) continue;
      {
        // Recorded before the answer is written, so a client that has its reply will find its
        // request in seen(). The inner block releases the lock before the network write.
        std::lock_guard lock(mu_);
        seen_.push_back({std::string(req.method_string()), std::string(req.target()),
                         std::string(req[beast::http::field::content_type]), req.body()});
      }
      beast::http::response<beast::http::string_body> res(static_cast<beast::http::status>(status_),
                                                          11);
      res.body() = answer_;
      res.keep_alive(false);
      // Derives Content-Length from the body, so it has to come after the body is set.
      res.prepare_payload();
      beast::http::write(socket, res, ec);
    }
  }

  // The status and answer are not changed once the thread runs, so they need no lock.
  int status_;
  std::string answer_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  // Atomic because the destructor writes it while the serving thread reads it.
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last, so it starts when the members that Serve uses already exist.
  std::thread thread_;
};

// The origin of a port that nothing listens on.
std::string ClosedHost() {
  // Binds a port chosen by the system and closes it again, so a connection made shortly afterwards
  // is refused.
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = a.local_endpoint().port();
  a.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

// Pins the exact form body: a space becomes "+", a real "+" becomes %2B, and "é" is escaped as its
// two UTF-8 bytes, C3 and A9.
TEST(ReCaptchaTest, SendsResponseBeforeSecretFormEncoded) {
  VerifyService service(200, R"({"success":true,"challenge_ts":"x"})");
  ReCaptcha rc{.Host = service.host(), .Key = "site", .Secret = "s3cr&t é"};
  errors::Result<bool> ok = rc.Ok("tok en+/=");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(*ok);
  std::vector<VerifyService::Seen> seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/recaptcha/api/siteverify");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body, "response=tok+en%2B%2F%3D&secret=s3cr%26t+%C3%A9");
}

// Separates a refusal from a failure. A status other than 200 is a plain false whatever the body
// says, even if it is no JSON. With 200, the body must be an object, and a success member of
// another type than boolean is an error, while a missing one is false.
TEST(ReCaptchaTest, Answers) {
  struct Case {
    std::string name;
    int status;
    std::string answer;
    bool want_error;
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"success", 200, R"({"success":true})", false, true},
      {"failure", 200, R"({"success":false,"error-codes":["invalid-input-response"]})", false,
       false},
      {"no success member", 200, "{}", false, false},
      {"not 200 despite success", 500, R"({"success":true})", false, false},
      {"not 200 and not JSON", 403, "forbidden", false, false},
      {"not JSON", 200, "<html>ok</html>", true, false},
      {"JSON but no object", 200, "[true]", true, false},
      {"success of the wrong type", 200, R"({"success":"true"})", true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new service for each row, so its count of requests starts at zero.
    VerifyService service(tc.status, tc.answer);
    ReCaptcha rc{.Host = service.host(), .Key = "k", .Secret = "s"};
    errors::Result<bool> ok = rc.Ok("token");
    EXPECT_EQ(!ok.ok(), tc.want_error) << (ok.ok() ? "" : ok.error().message());
    if (ok.ok()) {
      EXPECT_EQ(*ok, tc.want_ok);
    }
    // The question is put exactly once, with no second try after an error.
    EXPECT_EQ(service.seen().size(), 1u);
  }
}

TEST(ReCaptchaTest, UnreachableServiceIsAnError) {
  ReCaptcha rc{.Host = ClosedHost(), .Key = "k", .Secret = "s"};
  errors::Result<bool> ok = rc.Ok("token");
  ASSERT_FALSE(ok.ok());
  // The login must be able to tell a service that is down from a token that was turned down.
  EXPECT_FALSE(IsErrPermission(ok.error()));
}

// Needs nothing beyond the shared store fixture. The alias gives these tests a suite name of their
// own.
class JSONAuthTest : public testing::StoreFixture {};

// Malformed bodies, unknown users and wrong passwords all end in the same kind of error, so the
// caller sees a refusal in each case.
TEST_F(JSONAuthTest, PasswordLogin) {
  AddUser("alice", "wonderland");
  AddUser("bob", "builder");
  // 72 bytes is the longest password that bcrypt reads in full. The last row adds "!" to it, which
  // the hash alone could not tell apart.
  const std::string kLong(72, 'p');
  AddUser("long", kLong);
  struct Case {
    std::string name;
    std::optional<std::string> body;
    std::string user;  // the user logged in; "" when refused
  };
  const std::vector<Case> cases = {
      {"right password", R"({"username":"alice","password":"wonderland"})", "alice"},
      {"keys in any case, unknown keys ignored",
       R"({"UserName":"alice","PASSWORD":"wonderland","remember":true})", "alice"},
      {"wrong password", R"({"username":"alice","password":"builder"})", ""},
      {"someone else's password", R"({"username":"bob","password":"wonderland"})", ""},
      {"unknown user", R"({"username":"carol","password":"wonderland"})", ""},
      {"empty object", "{}", ""},
      {"null", "null", ""},
      {"empty body", "", ""},
      {"unreadable body", std::nullopt, ""},
      {"not JSON", "username=alice&password=wonderland", ""},
      {"not an object", R"(["alice","wonderland"])", ""},
      {"wrong type", R"({"username":"alice","password":1})", ""},
      {"all 72 bytes bcrypt reads", R"({"username":"long","password":")" + kLong + R"("})", "long"},
      // bcrypt ignores what follows the 72nd byte; such a password must not pass for its
      // prefix.
      {"past 72 bytes", R"({"username":"long","password":")" + kLong + R"(!"})", ""},
  };
  // No reCAPTCHA is configured, so the password alone decides.
  JSONAuth method;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    errors::Result<users::User> user =
        method.Auth(MakeRequest(tc.body), *store_.Users, settings_, server_);
    if (!tc.user.empty()) {
      ASSERT_TRUE(user.ok()) << user.error().message();
      EXPECT_EQ(user->Username, tc.user);
      // The ID must be the stored one, and the user must come with its file system set up.
      EXPECT_EQ(user->ID, Stored(tc.user)->ID);
      EXPECT_NE(user->Fs, nullptr);
    } else {
      ASSERT_FALSE(user.ok());
      EXPECT_TRUE(IsErrPermission(user.error())) << user.error().message();
    }
  }
}

// With a secret configured, both the token and the password must pass. The blocks tell apart
// verification being off, passed, refused and not possible.
TEST_F(JSONAuthTest, ReCaptchaGuardsTheLogin) {
  AddUser("alice", "wonderland");
  const std::string good = R"({"username":"alice","password":"wonderland","recaptcha":"tok"})";
  const std::string no_token = R"({"username":"alice","password":"wonderland"})";
  const std::string bad_password = R"({"username":"alice","password":"x","recaptcha":"tok"})";

  {
    SCOPED_TRACE("an empty secret turns verification off");
    // The service would refuse, so a successful login shows that it was not asked.
    VerifyService service(200, R"({"success":false})");
    JSONAuth method;
    method.ReCaptcha = ReCaptcha{.Host = service.host(), .Key = "site", .Secret = ""};
    EXPECT_TRUE(method.Auth(MakeRequest(good), *store_.Users, settings_, server_).ok());
    EXPECT_TRUE(service.seen().empty());
  }
  {
    SCOPED_TRACE("verified; a missing token is sent empty");
    VerifyService service(200, R"({"success":true})");
    JSONAuth method;
    method.ReCaptcha = ReCaptcha{.Host = service.host(), .Key = "site", .Secret = "sec"};
    EXPECT_TRUE(method.Auth(MakeRequest(good), *store_.Users, settings_, server_).ok());
    EXPECT_TRUE(method.Auth(MakeRequest(no_token), *store_.Users, settings_, server_).ok());
    // A verified token does not make up for a wrong password.
    errors::Result<users::User> wrong =
        method.Auth(MakeRequest(bad_password), *store_.Users, settings_, server_);
    ASSERT_FALSE(wrong.ok());
    EXPECT_TRUE(IsErrPermission(wrong.error()));
    std::vector<VerifyService::Seen> seen = service.seen();
    // Three logins give three requests, so the token was also verified for the login whose
    // password was wrong.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].body, "response=tok&secret=sec");
    EXPECT_EQ(seen[1].body, "response=&secret=sec");
  }
  // Two ways to be refused: a proper answer saying no, and a yes that does not count because its
  // status is 503.
  for (const auto& [status, answer] : std::vector<std::pair<int, std::string>>{
           {200, R"({"success":false})"}, {503, R"({"success":true})"}}) {
    SCOPED_TRACE("refused by the service: " + std::to_string(status) + " " + answer);
    VerifyService service(status, answer);
    JSONAuth method;
    method.ReCaptcha = ReCaptcha{.Host = service.host(), .Key = "site", .Secret = "sec"};
    errors::Result<users::User> user =
        method.Auth(MakeRequest(good), *store_.Users, settings_, server_);
    ASSERT_FALSE(user.ok());
    EXPECT_TRUE(IsErrPermission(user.error()));
  }
  // Tries a port where nothing listens and a configuration without a host. The credentials are
  // right in both, so only the verification can fail.
  for (const std::string& host : {ClosedHost(), std::string()}) {
    SCOPED_TRACE("service failure is no refusal: host " + host);
    JSONAuth method;
    method.ReCaptcha = ReCaptcha{.Host = host, .Key = "site", .Secret = "sec"};
    errors::Result<users::User> user =
        method.Auth(MakeRequest(good), *store_.Users, settings_, server_);
    ASSERT_FALSE(user.ok());
    // Counts as an error of the server at kLogin, 500, where a refusal would give 403.
    EXPECT_FALSE(IsErrPermission(user.error())) << user.error().message();
  }
  {
    SCOPED_TRACE("an answer that is not JSON is no refusal");
    // The status is 200, so the body does get parsed, and that is what fails.
    VerifyService service(200, "ok");
    JSONAuth method;
    method.ReCaptcha = ReCaptcha{.Host = service.host(), .Key = "site", .Secret = "sec"};
    errors::Result<users::User> user =
        method.Auth(MakeRequest(good), *store_.Users, settings_, server_);
    ASSERT_FALSE(user.ok());
    EXPECT_FALSE(IsErrPermission(user.error()));
  }
}

}  // namespace
}  // namespace dirvane::auth

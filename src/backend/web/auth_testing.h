// What the tests of tokens, guards and the login endpoints share: tokens forged independently of
// the server's own signer, and a real handler over a store in a temporary directory.
#ifndef DIRVANE_BACKEND_WEB_AUTH_TESTING_H_
#define DIRVANE_BACKEND_WEB_AUTH_TESTING_H_

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/auther.h"
#include "backend/http/internal/test_server.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"
#include "backend/storage/kvstore/kvstore.h"
#include "backend/storage/kvstore/kvstore_testing.h"
#include "backend/strings/strings.h"
#include "backend/web/routes.h"

namespace dirvane::web::testing {

using http::testing::CapturingSink;
using http::testing::Client;
using http::testing::Response;
using http::testing::TestServer;
using storage::kvstore::testing::TempDir;

inline const std::string kKey(64, 'k');

// The server's clock, so that a token it issues is never from after this test's "now".
inline std::int64_t Now() { return strings::NowUnix(); }

// Base64url without padding, written here independently of the server's encoder.
inline std::string B64(std::string_view bytes) {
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

inline std::string FromB64(std::string s) {
  std::replace(s.begin(), s.end(), '-', '+');
  std::replace(s.begin(), s.end(), '_', '/');
  s.append((4 - s.size() % 4) % 4, '=');
  errors::Result<std::string> bytes = jsoncodec::Base64Decode(s);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : "";
}

// A token with the given header and claims, signed with `md` under `key`; no signature
// when `md` is null.
inline std::string Forge(const std::string& header, const std::string& claims,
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

inline const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";

inline std::string Claims(std::uint64_t id, const std::string& times) {
  return R"({"user":{"id":)" + std::to_string(id) + "}" + (times.empty() ? "" : "," + times) + "}";
}

inline std::string Times(std::int64_t exp_in, std::int64_t iat_ago = 0) {
  const std::int64_t now = Now();
  return R"("exp":)" + std::to_string(now + exp_in) + R"(,"iat":)" + std::to_string(now - iat_ago);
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

}  // namespace dirvane::web::testing

#endif  // DIRVANE_BACKEND_WEB_AUTH_TESTING_H_

// Test support for the authentication methods: a real store in a private temporary
// directory with a server root of its own, and login requests built from plain values.
#ifndef DIRVANE_TESTS_INTEGRATION_AUTH_STORE_FIXTURE_H_
#define DIRVANE_TESTS_INTEGRATION_AUTH_STORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backend/auth/auther.h"
#include "backend/storage/kvstore/kvstore.h"
#include "backend/storage/kvstore/kvstore_testing.h"
#include "backend/users/users.h"

namespace dirvane::auth::testing {

// A bcrypt hash of `password`, computed once per password for the whole test binary.
inline std::string HashOnce(const std::string& password) {
  static auto* cache = new std::map<std::string, std::string>();
  auto it = cache->find(password);
  if (it != cache->end()) return it->second;
  errors::Result<std::string> hash = users::HashPwd(password);
  EXPECT_TRUE(hash.ok()) << hash.error().message();
  return cache->emplace(password, hash.ok() ? *hash : "").first->second;
}

// A login request with the given body (nullopt: the body cannot be read), headers and peer.
inline Request MakeRequest(std::optional<std::string> body,
                           std::map<std::string, std::string> headers = {},
                           std::string peer_ip = "127.0.0.1", bool unix_peer = false) {
  Request r;
  r.method = "POST";
  r.header = [headers = std::move(headers)](std::string_view name) -> std::string {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return "";
  };
  r.body = [body = std::move(body)]() -> errors::Result<std::string> {
    if (!body) return errors::Error::Message("http: request body too large");
    return *body;
  };
  r.peer_ip = std::move(peer_ip);
  r.unix_peer = unix_peer;
  return r;
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(dir_.path()) / "root";
    std::filesystem::create_directory(root_);
    server_.Root = root_.string();
    db_path_ = (dir_ / "dirvane.db");
    auto db = storage::kvstore::Open(db_path_);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto store = storage::kvstore::NewStorage(*db);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store).value();
    settings_.Key = std::string(64, 'k');
    settings_.AuthMethod = "json";
    settings_.Defaults.Locale = "en";
    settings_.Defaults.ViewMode = "mosaic";
  }

  // Saves a user with `password` and gives it as stored.
  users::User AddUser(const std::string& name, const std::string& password) {
    users::User u;
    u.Username = name;
    u.Password = HashOnce(password);
    u.Scope = "/";
    errors::Error err = store_.Users->Save(u);
    EXPECT_TRUE(err.ok()) << err.message();
    return u;
  }

  // The stored record of `name`, or the store's error.
  errors::Result<users::User> Stored(const std::string& name) {
    return store_.Users->Get(server_.Root, std::string(name));
  }

  storage::kvstore::testing::TempDir dir_;
  std::filesystem::path root_;
  std::string db_path_;
  storage::Storage store_;
  settings::Settings settings_;
  settings::Server server_;
};

}  // namespace dirvane::auth::testing

#endif  // DIRVANE_TESTS_INTEGRATION_AUTH_STORE_FIXTURE_H_

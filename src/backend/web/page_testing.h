// Test support for the page and static handlers: a real store in a temporary directory, a
// front-end directory to fill, the real handler served on loopback, and the captured log.
#ifndef DIRVANE_BACKEND_WEB_PAGE_TESTING_H_
#define DIRVANE_BACKEND_WEB_PAGE_TESTING_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/auth/auther.h"
#include "backend/http/internal/test_server.h"
#include "backend/log/log.h"
#include "backend/storage/kvstore/kvstore.h"
#include "backend/testutil/temp_tree.h"
#include "backend/web/routes.h"

namespace dirvane::web::testing {

class FrontEndFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::kvstore::Open(tmp_ / "dirvane.db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto store = storage::kvstore::NewStorage(*db);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::make_shared<storage::Storage>(std::move(store).value());
    settings::Settings s;
    s.Key = std::string(64, 'k');
    s.AuthMethod = "json";
    ASSERT_TRUE(store_->Settings->Save(s).ok());
    ASSERT_TRUE(store_->Auth->Save(auth::JSONAuth()).ok());
    log::SetSink(std::make_unique<http::testing::CapturingSink>(&lines_, &mu_));
  }

  void TearDown() override {
    server_.reset();
    log::SetSink(nullptr);
    store_.reset();
  }

  // Changes the stored settings; the next request sees the change.
  void EditSettings(const std::function<void(settings::Settings&)>& edit) {
    auto s = store_->Settings->Get();
    ASSERT_TRUE(s.ok());
    settings::Settings copy = *s;
    edit(copy);
    ASSERT_TRUE(store_->Settings->Save(copy).ok());
  }

  // Serves the route table with the front-end directory `assets` (default: dist below the
  // temporary directory) and gives a client connected to it.
  std::unique_ptr<http::testing::Client> Serve(settings::Server server = {},
                                               std::string assets = "") {
    if (assets.empty()) assets = dist();
    server.Root = tmp_.path();
    auto h = NewHandler(nullptr, nullptr, store_, server, assets);
    EXPECT_TRUE(h.ok());
    std::shared_ptr<const http::HttpHandler> handler = *h;
    server_ = std::make_unique<http::testing::TestServer>(
        [handler](http::ResponseWriter& w, http::Request& r) { (*handler)(w, r); });
    return std::make_unique<http::testing::Client>(server_->port());
  }

  std::string dist() const { return tmp_ / "dist"; }

  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  testutil::TempTree tmp_;
  std::shared_ptr<storage::Storage> store_;
  std::unique_ptr<http::testing::TestServer> server_;
  std::vector<std::string> lines_;
  std::mutex mu_;
};

}  // namespace dirvane::web::testing

#endif  // DIRVANE_BACKEND_WEB_PAGE_TESTING_H_

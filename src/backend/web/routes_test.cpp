/*
 * Drives the route table and the handle() wrapper over real loopback connections and checks what a
 * client gets (status, headers, body) together with the line that is logged. The fixture opens a
 * store in a temporary directory, saves settings into it and diverts the log into a vector. The
 * tests empty that vector before a request and compare it after the answer, so each expected line
 * belongs to one known request. The last test does without the fixture, because it needs a store
 * with no settings.
 */
#include "backend/web/routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "backend/http/internal/test_server.h"
#include "backend/http/text.h"
#include "backend/log/log.h"
#include "backend/storage/kvstore/kvstore.h"
#include "backend/testutil/temp_tree.h"
#include "backend/web/data.h"
#include "backend/web/security_policy.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

using http::testing::CapturingSink;
using http::testing::Client;
using http::testing::Field;
using http::testing::HasField;
using http::testing::Response;
using http::testing::TestServer;

// A store in a fresh temporary directory, with settings saved.
class StoreFixture : public ::testing::Test {
 protected:
  // Settings have to be saved before any request is served: a request that finds none ends the
  // whole process, as the death test below shows.
  void SetUp() override {
    dir_ = tmp_.path();
    auto db = storage::kvstore::Open(dir_ + "/dirvane.db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto store = storage::kvstore::NewStorage(*db);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::make_shared<storage::Storage>(std::move(store).value());
    settings::Settings s;
    s.Key = std::string(64, 'k');
    s.AuthMethod = "json";
    ASSERT_TRUE(store_->Settings->Save(s).ok());
    // Set last, so that lines_ holds nothing from opening the store. The sink keeps pointers to
    // lines_ and mu_, which ties it to the life of this fixture.
    log::SetSink(std::make_unique<CapturingSink>(&lines_, &mu_));
  }

  // The capturing sink goes first, since it points into members that die with the fixture.
  void TearDown() override {
    log::SetSink(nullptr);
    store_.reset();
  }

  // The logged messages, without their time stamps.
  std::vector<std::string> Logged() {
    // The copy is made under the lock, so a test can compare it while the server is still free to
    // log.
    std::lock_guard lock(mu_);
    return lines_;
  }

  void ClearLog() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  // Builds the handler with no image service or file cache, and with the defaults for the last
  // three arguments. Nothing here creates the assets directory, which is why the static files
  // asked for below answer 404.
  std::shared_ptr<const http::HttpHandler> Handler(std::string base_url) {
    settings::Server server;
    server.BaseURL = std::move(base_url);
    server.Root = dir_;
    auto h = NewHandler(nullptr, nullptr, store_, server, dir_ + "/frontend/dist");
    // Not an ASSERT, because those return void and cannot stand in a function that returns a
    // value.
    EXPECT_TRUE(h.ok());
    return *h;
  }

  // Declared first and so destroyed last: the directory outlives the store kept in it.
  testutil::TempTree tmp_;
  std::string dir_;
  std::shared_ptr<storage::Storage> store_;
  std::vector<std::string> lines_;
  std::mutex mu_;
};

using HttpNewHandlerTest = StoreFixture;

TEST_F(HttpNewHandlerTest, RouteTableWithStrippedPaths) {
  auto handler = Handler("");
  // The lambda holds its own shared_ptr, so the handler lives as long as the server's callback
  // does.
  TestServer server([handler](http::ResponseWriter& w, http::Request& r) { (*handler)(w, r); });
  Client c(server.port());

  struct Case {
    std::string method;
    std::string target;
    int status;
    bool secured;     // carries the security header
    std::string log;  // the logged line, "" when nothing is logged
  };
  // The log shows the path left after the route's prefix is taken off and decoded:
  // "/api/resources/a%20b/c" becomes "/a b/c". DELETE on "/api/shares" logs "s" because only
  // "/api/share" is stripped, while GET strips the whole of it and logs an empty path. A path
  // under /api that matches no route keeps its full form and lacks the security header, as does a
  // 405, which is not logged either.
  const std::vector<Case> cases = {
      {"GET", "/health", 200, true, ""},
      {"POST", "/health", 200, true, ""},
      {"GET", "/static/js/app.js", 404, true, "js/app.js: 404 127.0.0.1 <nil>"},
      {"GET", "/static", 404, true, "/static: 404 127.0.0.1 <nil>"},
      {"PATCH", "/api/login", 500, true, "/api/login: 500 127.0.0.1 the resource does not exist"},
      {"GET", "/api/users/12", 401, true, "/api/users/12: 401 127.0.0.1 <nil>"},
      {"PATCH", "/api/users/12", 405, false, ""},
      {"GET", "/api/users/", 404, false, "/api/users/: 404 127.0.0.1 <nil>"},
      {"GET", "/api/unknown", 404, false, "/api/unknown: 404 127.0.0.1 <nil>"},
      {"GET", "/api/resources/a%20b/c", 401, true, "/a b/c: 401 127.0.0.1 <nil>"},
      {"PATCH", "/api/resources", 401, true, ": 401 127.0.0.1 <nil>"},
      {"DELETE", "/api/shares", 401, true, "s: 401 127.0.0.1 <nil>"},
      {"GET", "/api/shares", 401, true, ": 401 127.0.0.1 <nil>"},
      {"PUT", "/api/raw/docs/a.txt", 405, false, ""},
      {"GET", "/api/preview/thumb/a/b.jpg", 401, true, "/thumb/a/b.jpg: 401 127.0.0.1 <nil>"},
      {"GET", "/api/preview/thumb", 404, false, "/api/preview/thumb: 404 127.0.0.1 <nil>"},
      {"GET", "/api/public/dl/h4sh/x", 404, true,
       "h4sh/x: 404 127.0.0.1 the resource does not exist"},
      {"GET", "/api/public/share/h4sh", 404, true,
       "h4sh: 404 127.0.0.1 the resource does not exist"},
      {"PUT", "/api/settings", 401, true, "/api/settings: 401 127.0.0.1 <nil>"},
      {"POST", "/api/settings", 405, false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    ClearLog();
    c.Send(tc.method + " " + tc.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    Response res = c.Read();
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(HasField(res, "Content-Security-Policy"), tc.secured);
    if (tc.secured) {
      EXPECT_EQ(Field(res, "Content-Security-Policy"), kSecurityPolicy);
    }
    // A method refused by the route table gets a bare answer, without the status text or cache
    // header the other errors carry.
    if (tc.status == 405) {
      EXPECT_EQ(res.body(), "");
      EXPECT_FALSE(HasField(res, "Cache-Control"));
    } else if (tc.target == "/health") {
      EXPECT_EQ(res.body(), R"({"status":"OK"})");
      EXPECT_EQ(Field(res, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(HasField(res, "Cache-Control"));
    } else {
      EXPECT_EQ(res.body(),
                std::to_string(tc.status) + " " + std::string(http::StatusText(tc.status)) + "\n");
      // Even a 404 below /static may be cached for a day (86400 seconds); API answers may not be
      // stored at all.
      EXPECT_EQ(Field(res, "Cache-Control"), tc.target.starts_with("/static")
                                                 ? "public, max-age=86400"
                                                 : "no-cache, no-store, must-revalidate");
      EXPECT_EQ(Field(res, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(Field(res, "X-Content-Type-Options"), "nosniff");
    }
    std::vector<std::string> logged = Logged();
    if (tc.log.empty()) {
      // The message is evaluated only on failure, when there is a line, so front() is not called
      // on an empty vector.
      EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
      // Comparing the whole vector also catches a request that is logged twice.
      EXPECT_EQ(logged, std::vector<std::string>{tc.log});
    }
  }
}

TEST_F(HttpNewHandlerTest, BaseURLIsStrippedWhenPresent) {
  auto handler = Handler("/files/");
  TestServer server([handler](http::ResponseWriter& w, http::Request& r) { (*handler)(w, r); });
  Client c(server.port());
  struct Case {
    std::string target;
    int status;
    std::string log;
  };
  // "/files/" is used as "/files". The prefix is cut as plain text, so "/filesx/api/login" turns
  // into "x/api/login" and matches no route, while "/api/login", which lacks the prefix, is routed
  // unchanged.
  const std::vector<Case> cases = {
      {"/files/api/login", 500, "/api/login: 500 127.0.0.1 the resource does not exist"},
      {"/api/login", 500, "/api/login: 500 127.0.0.1 the resource does not exist"},
      {"/filesx/api/login", 404, "x/api/login: 404 127.0.0.1 <nil>"},
      {"/files/health", 200, ""},
      {"/files/static/a.css", 404, "a.css: 404 127.0.0.1 <nil>"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    ClearLog();
    EXPECT_EQ(c.Get(tc.target).result_int(), tc.status);
    std::vector<std::string> logged = Logged();
    EXPECT_EQ(logged,
              tc.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{tc.log});
  }
}

using HttpHandleTest = StoreFixture;

TEST_F(HttpHandleTest, RunsHandlerWithRequestDataAndAnswersStatus) {
  auto server_record = std::make_shared<settings::Server>();
  server_record->Root = dir_;
  server_record->EnableExec = true;
  // One handler plays every outcome, chosen by the "want" query value. It captures by reference,
  // so the locals it checks against must outlive the server.
  HandleFunc fn = [&](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
    EXPECT_EQ(d.store, store_.get());
    EXPECT_EQ(d.server, server_record.get());
    EXPECT_TRUE(d.runner.Enabled);
    EXPECT_EQ(d.runner.Settings, d.settings);
    // The wrapper alone signs nobody in; the user is still unset when the function runs.
    EXPECT_FALSE(d.user.has_value());
    std::string want = r.Query("want");
    if (want == "written") {
      (void)w.Write(d.settings->Signup ? "signup on" : "signup off");
      // Status 0 tells the wrapper to add nothing to the body already written, yet the error still
      // reaches the log.
      return {0, errors::Error::Message("logged but not answered")};
    }
    if (want == "ok") return {200, {}};
    if (want == "wrapped") return {500, errors::ErrNotExist.WithContext("lookup")};
    return {404, {}};
  };
  http::HttpHandler h = handle(fn, "/api/x", store_, server_record);
  TestServer server(h);
  Client c(server.port());

  Response not_found = c.Get("/api/x/item?want=missing");
  EXPECT_EQ(not_found.result_int(), 404);
  EXPECT_EQ(not_found.body(), "404 Not Found\n");
  EXPECT_EQ(Field(not_found, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Field(not_found, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Field(not_found, "Cache-Control"), "no-cache, no-store, must-revalidate");
  // The prefix given to handle() is cut from the logged path: "/api/x/item" leaves "/item".
  EXPECT_EQ(Logged(), std::vector<std::string>{"/item: 404 127.0.0.1 <nil>"});

  ClearLog();
  Response ok = c.Get("/api/x?want=ok");
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), "200 OK\n");
  // A 200 without an error gets the status text as its body but no log line.
  EXPECT_TRUE(Logged().empty());

  // Forwarding headers name the client only from a proxy trusted to write them: none by
  // default.
  ClearLog();
  Response wrapped = c.Get("/api/x/w?want=wrapped", "X-Forwarded-For: 10.0.0.1, 203.0.113.9\r\n");
  // The client sees only the status text; the error with its context goes to the log.
  EXPECT_EQ(wrapped.body(), "500 Internal Server Error\n");
  EXPECT_EQ(Logged(),
            std::vector<std::string>{"/w: 500 127.0.0.1 lookup: the resource does not exist"});
  ASSERT_TRUE(SetTrustedProxies({"127.0.0.0/8"}).ok());
  ClearLog();
  wrapped = c.Get("/api/x/w?want=wrapped", "X-Forwarded-For: 10.0.0.1, 203.0.113.9\r\n");
  EXPECT_EQ(Logged(),
            std::vector<std::string>{"/w: 500 203.0.113.9 lookup: the resource does not exist"});

  // Settings are read anew on every request.
  ClearLog();
  EXPECT_EQ(c.Get("/api/x?want=written").body(), "signup off");
  auto current = store_->Settings->Get();
  ASSERT_TRUE(current.ok());
  current->Signup = true;
  ASSERT_TRUE(store_->Settings->Save(*current).ok());
  Response written =
      c.Get("/api/x?want=written", "X-Real-Ip: 10.0.0.2\r\nX-Forwarded-For: 10.0.0.1\r\n");
  EXPECT_EQ(written.result_int(), 200);
  EXPECT_EQ(written.body(), "signup on");
  EXPECT_EQ(Logged(), (std::vector<std::string>{": 0 127.0.0.1 logged but not answered",
                                                ": 0 10.0.0.2 logged but not answered"}));
  // The trusted list belongs to the process and not to the fixture, so it is emptied again for the
  // tests that follow.
  ASSERT_TRUE(SetTrustedProxies({}).ok());
}

// The exit code tells the outcomes apart: 1 is the expected end, 2 means the store could not be
// set up, and 3 means the process outlived the request. The handler's own body is there only to
// satisfy handle().
TEST(HttpHandleDeathTest, MissingSettingsEndTheProcess) {
  testutil::TempTree tmp;
  const std::string dir = tmp.path();
  // The child opens the store itself, so the parent never holds its lock.
  EXPECT_EXIT(
      {
        auto db = storage::kvstore::Open(dir + "/empty.db");
        if (!db.ok()) std::_Exit(2);
        auto store = storage::kvstore::NewStorage(*db);
        if (!store.ok()) std::_Exit(2);
        auto shared = std::make_shared<storage::Storage>(std::move(store).value());
        HandleFunc fn = [](http::ResponseWriter&, http::Request&, Data&) -> HandlerResult {
          return {};
        };
        TestServer server(handle(fn, "", shared, std::make_shared<settings::Server>()));
        Client c(server.port());
        c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        (void)c.Closed();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1), "ERROR: couldn't get settings: ");
}

}  // namespace
}  // namespace dirvane::web

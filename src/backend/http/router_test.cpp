/*
 * Runs the router behind a real test server and checks which route answers, with which variables
 * and status. TestRouter builds the shared table from handlers that write their own name and
 * variables, so the response body shows which one ran. Its middleware adds an X-Matched header,
 * which separates wrapped route answers from the unwrapped 404 and 405. Malformed patterns are
 * checked on a bare Router without a server.
 */
#include "backend/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/http/internal/test_server.h"

namespace dirvane::http {
namespace {

using testing::Client;
using testing::Response;
using testing::TestServer;

// Answers with the route's name and the variables it saw.
HttpHandler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const char* var : {"id", "size", "path"}) {
      // An empty variable is normally left out, but "preview" prints its path even when empty, so
      // the case "/preview/big/" can show that ".*" matched nothing.
      if (!r.Var(var).empty() || (std::string_view(var) == "path" && name == "preview")) {
        out += " " + std::string(var) + "=" + std::string(r.Var(var));
      }
    }
    (void)w.Write(out);
  };
}

Router TestRouter() {
  Router router;
  // Must come before the routes are added, since Handle wraps a handler only in the middleware
  // already registered.
  router.Use([](HttpHandler next) {
    return [next](ResponseWriter& w, Request& r) {
      w.Header().Set("X-Matched", "yes");
      next(w, r);
    };
  });
  auto add = [&](PathMatch m, std::string_view pattern, std::vector<std::string> methods,
                 std::string name) {
    errors::Error err = router.Handle(m, pattern, std::move(methods), Named(std::move(name)));
    EXPECT_TRUE(err.ok()) << pattern << ": " << err.message();
  };
  add(PathMatch::kExact, "/exact", {}, "exact");
  add(PathMatch::kPrefix, "/pfx", {}, "prefix");
  add(PathMatch::kExact, "/users", {"GET"}, "list");
  // Written in lower case on purpose: the POST case below passes only if Handle upper-cases it.
  add(PathMatch::kExact, "/users", {"post"}, "create");
  add(PathMatch::kExact, "/users/{id:[0-9]+}", {"GET"}, "user");
  add(PathMatch::kPrefix, "/raw", {"GET"}, "raw");
  add(PathMatch::kPrefix, "/share", {"GET"}, "share-get");
  add(PathMatch::kPrefix, "/share", {"DELETE"}, "share-delete");
  // The size stops at the next slash, while the path may span slashes or be empty. For
  // "/preview/thumb/a/b%20c.jpg" they are "thumb" and "a/b c.jpg", matched after decoding.
  add(PathMatch::kPrefix, "/preview/{size}/{path:.*}", {"GET"}, "preview");
  // The inner braces check the nesting count. Named does not print "y", so the expected body is
  // just "year".
  add(PathMatch::kExact, "/year/{y:[0-9]{4}}", {}, "year");
  router.NotFound([](ResponseWriter& w, Request& r) {
    w.WriteHeader(404);
    (void)w.Write("index " + r.Path());
  });
  return router;
}

TEST(HttpRouterTest, MatchesInOrderWithMethodsAndVariables) {
  // Held by shared pointer because std::function needs a copyable callable and a Router can only
  // be moved.
  auto router = std::make_shared<const Router>(TestRouter());
  TestServer server([router](ResponseWriter& w, Request& r) { router->ServeHTTP(w, r); });
  Client c(server.port());

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;  // "" for an empty body
    bool matched;      // whether the middleware ran
  };
  // Prefixes are compared as plain text, not by segment, which is why "/pfxes" and "/shares"
  // match. "/preview/big" fails because the pattern demands a slash after the size.
  const std::vector<Case> cases = {
      {"GET", "/exact", 200, "exact", true},
      {"DELETE", "/exact", 200, "exact", true},
      {"GET", "/exact/", 404, "index /exact/", false},
      {"GET", "/exactly", 404, "index /exactly", false},
      {"GET", "/pfx", 200, "prefix", true},
      {"GET", "/pfx/a/b", 200, "prefix", true},
      {"GET", "/pfxes", 200, "prefix", true},
      {"GET", "/users", 200, "list", true},
      // A later route accepting the method wins over an earlier mismatch.
      {"POST", "/users", 200, "create", true},
      {"PUT", "/users", 405, "", false},
      {"GET", "/users/", 404, "index /users/", false},
      {"GET", "/users/42", 200, "user id=42", true},
      {"GET", "/users/4x2", 404, "index /users/4x2", false},
      {"PUT", "/users/42", 405, "", false},
      {"PUT", "/raw/some/file", 405, "", false},
      {"DELETE", "/shares", 200, "share-delete", true},
      {"POST", "/share/x", 405, "", false},
      {"GET", "/preview/thumb/a/b%20c.jpg", 200, "preview size=thumb path=a/b c.jpg", true},
      {"GET", "/preview/big/", 200, "preview size=big path=", true},
      {"GET", "/preview/big", 404, "index /preview/big", false},
      {"GET", "/year/2024", 200, "year", true},
      {"GET", "/year/24", 404, "index /year/24", false},
      {"GET", "/nowhere", 404, "index /nowhere", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    // All cases share one connection, so each response is read in full before the next request is
    // sent.
    c.Send(tc.method + " " + tc.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    Response res = c.Read();
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res.body(), tc.body);
    // Also proves that neither a 405 nor the not-found handler passes through the middleware.
    EXPECT_EQ(res.find("X-Matched") != res.end(), tc.matched);
  }
}

TEST(HttpRouterTest, RefusesMalformedPatterns) {
  Router router;
  HttpHandler h = [](ResponseWriter&, Request&) {};
  // In turn: a brace that never closes, a variable without a name, and an expression RE2 cannot
  // compile because its parenthesis stays open.
  EXPECT_FALSE(router.Handle(PathMatch::kExact, "/a/{id", {}, h).ok());
  EXPECT_FALSE(router.Handle(PathMatch::kExact, "/a/{:x}", {}, h).ok());
  EXPECT_FALSE(router.Handle(PathMatch::kExact, "/a/{id:(}", {}, h).ok());
  // A capturing group inside a variable would shift every later variable.
  EXPECT_FALSE(router.Handle(PathMatch::kExact, "/a/{id:(x|y)}", {}, h).ok());
  // A non-capturing group adds no group number, so the count still equals the number of variables.
  EXPECT_TRUE(router.Handle(PathMatch::kExact, "/a/{id:(?:x|y)}", {}, h).ok());
}

}  // namespace
}  // namespace dirvane::http

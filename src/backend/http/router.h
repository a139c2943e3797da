// The router: routes tried in the order they were added, each with an optional method set and
// a path pattern matched exactly or as a prefix against the decoded path, as received (no
// cleaning, no redirects). Patterns may hold variables: "{name}" matches one path segment,
// "{name:regex}" an RE2 expression. A path that some routes match but none for its method
// gets 405 with an empty body; a path no route matches goes to the not-found handler.
#ifndef DIRVANE_BACKEND_HTTP_ROUTER_H_
#define DIRVANE_BACKEND_HTTP_ROUTER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/http/request.h"
#include "backend/http/response.h"

namespace dirvane::http {

enum class PathMatch { kExact, kPrefix };

// Wraps a matched route's handler (the 405 and not-found answers are not wrapped).
using Middleware = std::function<HttpHandler(HttpHandler)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Applies to the routes added after this call.
  void Use(Middleware middleware);
  // Adds a route; empty `methods` accepts every method. Fails on a malformed pattern or
  // variable expression.
  errors::Error Handle(PathMatch match, std::string_view pattern, std::vector<std::string> methods,
                       HttpHandler handler);
  void NotFound(HttpHandler handler);

  // Dispatches `r`, setting the matched route's variables on it.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Route;
  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
  HttpHandler not_found_;
};

}  // namespace dirvane::http

#endif  // DIRVANE_BACKEND_HTTP_ROUTER_H_

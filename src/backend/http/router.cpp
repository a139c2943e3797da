/*
 * Compiles route patterns when they are added and dispatches requests by a linear scan over them.
 * Handle turns a pattern into a literal prefix plus, when it has variables, an RE2 expression,
 * wraps the handler in the middleware known so far and appends the route. ServeHTTP then only
 * reads that table: the first route accepting both path and method sets its variables and runs.
 * Routes and middleware must therefore be added in the order they should take effect.
 */
#include "backend/http/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

namespace dirvane::http {

struct Router::Route {
  PathMatch match = PathMatch::kExact;
  // The pattern up to its first variable: every matching path starts with it, so most
  // routes are ruled out without running an expression.
  std::string literal;
  // Only for patterns with variables.
  std::shared_ptr<const re2::RE2> re;
  // Variable names in pattern order: names[i] belongs to capturing group i + 1, because group 0 is
  // the whole match.
  std::vector<std::string> names;
  std::vector<std::string> methods;
  HttpHandler handler;

  // Fills `values` only for a route with variables. A plain route leaves it as it was, which does
  // no harm because its `names` is empty and the caller reads no values.
  bool MatchesPath(const std::string& path, std::vector<std::string_view>* values) const {
    if (!re) {
      return match == PathMatch::kExact ? path == literal : path.starts_with(literal);
    }
    if (!path.starts_with(literal)) return false;
    // One more than the names, for the whole match in group 0, which the copy loop below skips.
    std::vector<re2::StringPiece> groups(names.size() + 1);
    if (!re->Match(path, 0, path.size(),
                   match == PathMatch::kExact ? re2::RE2::ANCHOR_BOTH : re2::RE2::ANCHOR_START,
                   groups.data(), static_cast<int>(groups.size()))) {
      return false;
    }
    values->clear();
    for (std::size_t i = 1; i < groups.size(); ++i) {
      values->emplace_back(groups[i].data(), groups[i].size());
    }
    return true;
  }

  bool AcceptsMethod(const std::string& method) const {
    return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
  }
};

Router::Router() = default;
// Defined here, where Route is complete; the header only declares it, and destroying the vector of
// routes needs the full type.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::NotFound(HttpHandler handler) { not_found_ = std::move(handler); }

errors::Error Router::Handle(PathMatch match, std::string_view pattern,
                             std::vector<std::string> methods, HttpHandler handler) {
  Route route;
  route.match = match;
  for (std::string& m : methods) {
    // Methods are upper-cased on registration, so "post" accepts POST; the request's own method is
    // compared as received.
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
  }
  route.methods = std::move(methods);

  std::string expr;
  bool has_vars = false;
  std::size_t i = 0;
  // Each turn takes the text up to the next "{" and then one variable. "/users/{id:[0-9]+}" gives
  // the literal "/users/", the name "id" and an expression matching "/users/" followed by the
  // group ([0-9]+).
  while (i < pattern.size()) {
    std::size_t open = pattern.find('{', i);
    std::string_view text = pattern.substr(i, open == std::string_view::npos ? open : open - i);
    if (!has_vars) route.literal.append(text);
    // Quoted so that characters such as "." in the fixed text match only themselves.
    expr.append(re2::RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())));
    if (open == std::string_view::npos) break;
    // Braces nest so that expressions may hold repetition counts such as [0-9]{4}.
    int depth = 0;
    std::size_t close = open;
    // For "{y:[0-9]{4}}" the depth runs 1, 2, 1, 0, so the last brace closes the variable and not
    // the one after the 4.
    for (; close < pattern.size(); ++close) {
      if (pattern[close] == '{') ++depth;
      if (pattern[close] == '}' && --depth == 0) break;
    }
    if (close >= pattern.size()) {
      return errors::Error::Message("router: unbalanced braces in " + std::string(pattern));
    }
    std::string_view var = pattern.substr(open + 1, close - open - 1);
    // Only the first colon separates, so "{id:(?:x|y)}" keeps "(?:x|y)" whole as its expression.
    std::size_t colon = var.find(':');
    std::string_view name = var.substr(0, colon);
    std::string_view var_expr = colon == std::string_view::npos ? "[^/]+" : var.substr(colon + 1);
    if (name.empty() || var_expr.empty()) {
      return errors::Error::Message("router: missing name or pattern in " + std::string(pattern));
    }
    route.names.emplace_back(name);
    expr.append("(");
    expr.append(var_expr);
    expr.append(")");
    has_vars = true;
    i = close + 1;
  }
  if (has_vars) {
    auto re = std::make_shared<const re2::RE2>(expr);
    if (!re->ok()) {
      return errors::Error::Message("router: " + std::string(pattern) + ": " + re->error());
    }
    // Each variable contributes exactly one group; an extra one would break the pairing of names
    // with groups.
    if (re->NumberOfCapturingGroups() != static_cast<int>(route.names.size())) {
      return errors::Error::Message("router: capturing groups in variable patterns of " +
                                    std::string(pattern));
    }
    route.re = std::move(re);
  }
  // Middleware is applied once here rather than on every request.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  route.handler = std::move(handler);
  // Reached only after all checks, so a refused pattern leaves the table unchanged.
  routes_.push_back(std::move(route));
  return {};
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  bool method_mismatch = false;
  std::vector<std::string_view> values;
  for (const Route& route : routes_) {
    if (!route.MatchesPath(r.Path(), &values)) continue;
    if (!route.AcceptsMethod(r.Method())) {
      // Remembered rather than answered at once, because a later route may accept the same path
      // with this method.
      method_mismatch = true;
      continue;
    }
    // The values point into the path, which is set before the handler changes it.
    for (std::size_t i = 0; i < route.names.size(); ++i) r.SetVar(route.names[i], values[i]);
    route.handler(w, r);
    return;
  }
  if (method_mismatch) {
    w.WriteHeader(405);
    return;
  }
  if (not_found_) {
    not_found_(w, r);
    return;
  }
  w.WriteHeader(404);
}

}  // namespace dirvane::http

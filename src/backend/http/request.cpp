/*
 * Holds one HTTP request and answers questions about it: the target is split and decoded up front,
 * while the query and cookies are parsed again on each lookup. Make and ParseTarget fill the path,
 * raw query and, for absolute targets, the host. Malformed query pairs and cookies are passed
 * over, whereas a malformed path fails the whole request. Body calls go to a body source when
 * there is one and otherwise act as an empty body.
 */
#include "backend/http/request.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include "backend/http/internal/body_source.h"
#include "backend/strings/strings.h"

namespace dirvane::http {
namespace {

namespace urls = boost::urls;

// Percent-decodes `s` once; '+' becomes a space only for query components.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  auto pct = urls::make_pct_string_view(urls::string_view(s.data(), s.size()));
  // Fails when a '%' is not followed by two hex digits.
  if (!pct) return std::nullopt;
  urls::encoding_opts opts;
  opts.space_as_plus = plus_is_space;
  return pct->decode(opts);
}

// Calls `visit(key, value)` for every decodable pair of a query, in order, until it returns
// false. Pairs holding ";" are skipped rather than split, as browsers and Go agree.
template <typename Visit>
void ForEachQueryPair(std::string_view query, Visit visit) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs come from input such as "a=1&&b=2".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // The first '=' splits, so "a=b=c" has the value "b=c"; a pair without one has an empty value.
    std::size_t eq = pair.find('=');
    std::optional<std::string> key = Unescape(pair.substr(0, eq), true);
    std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    // Both strings are this pass's own, so a visitor may move from them, as Query does.
    if (!visit(*key, *value)) return;
  }
}

// Accepts the characters of an HTTP token: visible ASCII without the separators listed below.
bool ValidCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return false;
    switch (c) {
      case '(':
      case ')':
      case '<':
      case '>':
      case '@':
      case ',':
      case ';':
      case ':':
      case '\\':
      case '"':
      case '/':
      case '[':
      case ']':
      case '?':
      case '=':
      case '{':
      case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::optional<std::string_view> CookieValue(std::string_view v) {
  // Strips one pair of quotes. The size check keeps a lone quote from counting as both ends; the
  // loop then rejects it. The result is a view into the caller's text.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return v;
}

}  // namespace

errors::Result<Request> Request::Make(std::string_view method, std::string_view target) {
  Request r;
  r.method_ = std::string(method);
  DV_RETURN_IF_ERROR(r.ParseTarget(target));
  return r;
}

// host_ changes only for an absolute target. On a bad escape, target_ and raw_query_ are already
// replaced while path_ and raw_path_ keep their old values.
errors::Error Request::ParseTarget(std::string_view target) {
  target_.assign(target);
  raw_query_.clear();
  std::string_view path_part;
  if (!target.empty() && target.front() == '/') {
    // Origin form. Split by hand rather than with a strict URI grammar: browsers send
    // characters such as "|", "[" or "^" unescaped in file names and those must still work.
    std::size_t q = target.find('?');
    // "/a%20b?x=1" gives the path part "/a%20b" and the raw query "x=1"; path_ then becomes "/a
    // b".
    path_part = target.substr(0, q);
    if (q != std::string_view::npos) raw_query_.assign(target.substr(q + 1));
  } else if (target == "*") {
    path_part = target;
  } else {
    auto u = urls::parse_absolute_uri(urls::string_view(target.data(), target.size()));
    if (!u) return errors::Error::Message("invalid request URI: " + std::string(target));
    path_part = std::string_view(u->encoded_path().data(), u->encoded_path().size());
    if (u->has_query()) raw_query_.assign(u->encoded_query().data(), u->encoded_query().size());
    host_.assign(u->encoded_host_and_port().data(), u->encoded_host_and_port().size());
  }
  // Decoding comes after the split, so "/a%3Fb" yields the path "/a?b" and no query. A '+' in a
  // path stays as it is.
  std::optional<std::string> decoded = Unescape(path_part, false);
  if (!decoded) return errors::Error::Message("invalid URL escape in " + std::string(path_part));
  path_ = std::move(*decoded);
  // Kept encoded, so that "%2F" can still be told from a real slash.
  raw_path_.assign(path_part);
  return {};
}

// Prepares the object for another request. A new field needs a line here as well, or its value
// carries over.
void Request::Reset() {
  method_.clear();
  target_.clear();
  path_.clear();
  raw_path_.clear();
  raw_query_.clear();
  host_.clear();
  remote_addr_.clear();
  headers_.Clear();
  vars_.clear();
  // Major times ten plus minor, so HTTP/1.1.
  version_ = 11;
  content_length_ = 0;
  body_ = nullptr;
}

// Leaves target_ and raw_query_ alone; the caller must pass two forms of the same path.
void Request::SetPath(std::string path, std::string raw_path) {
  path_ = std::move(path);
  raw_path_ = std::move(raw_path);
}

// The first match wins. A missing key and an empty value both give "", which HasQuery tells apart.
std::string Request::Query(std::string_view key) const {
  std::string out;
  ForEachQueryPair(raw_query_, [&](const std::string& k, std::string& v) {
    if (k != key) return true;
    out = std::move(v);
    return false;
  });
  return out;
}

bool Request::HasQuery(std::string_view key) const {
  bool found = false;
  ForEachQueryPair(raw_query_, [&](const std::string& k, std::string&) {
    found = k == key;
    return !found;
  });
  return found;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [key, line] : headers_) {
    if (!EqualFold(key, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = strings::TrimOws(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view cookie_name = part.substr(0, eq);
      // Cookie names are case-sensitive, unlike the header name above.
      if (cookie_name != name || !ValidCookieName(cookie_name)) continue;
      // An invalid value does not end the search: in `a="x; a=1` the first value has a stray
      // quote, so the result is "1".
      if (std::optional<std::string_view> value = CookieValue(part.substr(eq + 1))) {
        return std::string(*value);
      }
    }
  }
  return std::nullopt;
}

// The view points into vars_ and holds until the next SetVar or Reset. Empty means either absent
// or set to "".
std::string_view Request::Var(std::string_view name) const {
  for (const auto& [k, v] : vars_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetVar(std::string_view name, std::string_view value) {
  // Overwriting in place keeps names unique, which lets Var stop at the first match.
  for (auto& [k, v] : vars_) {
    if (k == name) {
      v.assign(value);
      return;
    }
  }
  vars_.emplace_back(std::string(name), std::string(value));
}

bool Request::PeerGone() const { return body_ != nullptr && body_->PeerGone(); }

errors::Result<std::size_t> Request::ReadBody(char* buf, std::size_t n) {
  // Zero also marks the end of the body, so a reading loop must pass a nonzero `n`.
  if (body_ == nullptr || n == 0) return std::size_t{0};
  return body_->ReadBody(buf, n);
}

bool Request::CanSpliceBody() const { return body_ != nullptr && body_->CanSplice(); }

errors::Result<std::size_t> Request::SpliceBody(int pipe_fd, std::size_t n) {
  if (body_ == nullptr || n == 0) return std::size_t{0};
  return body_->SpliceBody(pipe_fd, n);
}

errors::Result<std::string> Request::ReadAllBody(std::size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (true) {
    DV_ASSIGN_OR_RETURN(std::size_t n, ReadBody(buf, sizeof buf));
    if (n == 0) return out;
    // Checked before appending, so `out` never exceeds the limit, and a body of exactly `limit`
    // bytes passes. With a limit of 20000, reads of 16384 and 4000 bytes fail at 20384, and what
    // was read is discarded.
    if (out.size() + n > limit) return errors::Error::Message("http: request body too large");
    out.append(buf, n);
  }
}

}  // namespace dirvane::http

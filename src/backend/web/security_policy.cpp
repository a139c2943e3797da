#include "backend/web/security_policy.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace dirvane::web {
namespace {

// Where Google's widget script loads the rest of itself from, whichever host serves api.js.
constexpr std::string_view kReCaptchaStatic = "https://www.gstatic.com/recaptcha/";

// The origin of `host` ("https://name[:port]", an optional "/" after it), or "" when it is
// anything more: a path, query, user info or a character a policy would read as syntax.
std::string PlainOrigin(std::string_view host) {
  boost::system::result<boost::urls::url_view> url = boost::urls::parse_absolute_uri(host);
  if (!url) return "";
  if (url->scheme() != "https" && url->scheme() != "http") return "";
  if (url->has_userinfo() || url->has_query() || url->has_fragment()) return "";
  if (url->encoded_path() != "" && url->encoded_path() != "/") return "";
  if (url->host_type() != boost::urls::host_type::name &&
      url->host_type() != boost::urls::host_type::ipv4) {
    return "";
  }
  std::string_view name = url->encoded_host();
  if (name.empty() || name.find('%') != std::string_view::npos) return "";
  std::string out = std::string(url->scheme()) + "://" + std::string(name);
  if (url->has_port()) {
    if (url->port().empty()) return "";
    out += ":" + std::string(url->port());
  }
  return out;
}

// `policy` with `sources` added to its `directive`, which it must hold.
std::string Widen(std::string policy, std::string_view directive, std::string_view sources) {
  std::string key = std::string(directive) + " ";
  std::size_t at = policy.find(key);
  std::size_t end = policy.find(';', at);
  if (end == std::string::npos) end = policy.size();
  policy.insert(end, " " + std::string(sources));
  return policy;
}

}  // namespace

std::string PagePolicy(std::string_view recaptcha_host) {
  std::string policy(kSecurityPolicy);
  if (recaptcha_host.empty()) return policy;
  std::string origin = PlainOrigin(recaptcha_host);
  if (origin.empty()) return policy;
  std::string widget = origin + "/recaptcha/";
  policy = Widen(std::move(policy), "script-src", widget + " " + std::string(kReCaptchaStatic));
  return policy + "; frame-src 'self' " + widget;
}

}  // namespace dirvane::web

#include "backend/web/hosts.h"

#include <arpa/inet.h>

#include <memory>
#include <utility>

#include "backend/auth/auther.h"
#include "backend/log/log.h"

namespace dirvane::web {
namespace {

bool IsIPLiteral(const std::string& name) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

bool IsLocalName(const std::string& name) {
  return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace

std::string HostNameOf(std::string_view host_header) {
  std::string_view host = host_header;
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    // More than one colon is an IPv6 literal without brackets, which has no port.
    if (host.find(':', colon + 1) == std::string_view::npos) host = host.substr(0, colon);
  }
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool HostAllowed(std::string_view host_header, const std::vector<std::string>& allowed,
                 bool only_local, std::string_view listen_address) {
  const std::string name = HostNameOf(host_header);
  if (!allowed.empty()) {
    if (name.empty()) return false;
    for (const std::string& entry : allowed) {
      if (HostNameOf(entry) == name) return true;
    }
    return false;
  }
  if (!only_local || name.empty()) return true;
  // No name resolves to an IP literal, so it cannot be rebound; a server bound to an address of
  // its network and reached by it keeps working.
  if (IsIPLiteral(name) || IsLocalName(name)) return true;
  return !listen_address.empty() && HostNameOf(listen_address) == name;
}

http::HttpHandler RefuseUnknownHosts(std::shared_ptr<storage::Storage> store,
                                     std::string listen_address, http::HttpHandler next) {
  return [store = std::move(store), listen_address = std::move(listen_address),
          next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    errors::Result<std::shared_ptr<const settings::Settings>> s = store->Settings->GetShared();
    if (s.ok()) {
      const settings::Settings& set = **s;
      // A Unix-socket peer is a local process, never a browser led astray by a name.
      const bool only_local = set.AuthMethod == auth::kMethodNone && r.RemoteAddr() != "@";
      // Deliberate: see docs/BEHAVIOUR.md, "Allowed host names".
      if (!HostAllowed(r.Host(), set.AllowedHosts, only_local, listen_address)) {
        log::Print("host not allowed: [" + HostNameOf(r.Host()) +
                   "]; add it to the allowed hosts to serve it");
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.Header().Set("X-Content-Type-Options", "nosniff");
        w.Header().Set("Cache-Control", "no-cache, no-store, must-revalidate");
        w.WriteHeader(421);
        (void)w.Write("421 Misdirected Request: this server does not answer to that host name\n");
        return;
      }
    }
    next(w, r);
  };
}

}  // namespace dirvane::web

// The host names the server answers to. A page reached under a name its owner never gave the
// server (a name an attacker points at a private address: DNS rebinding) runs the attacker's
// scripts as if they were the server's own, so a request for such a name is refused before it
// reaches a route.
#ifndef DIRVANE_BACKEND_WEB_HOSTS_H_
#define DIRVANE_BACKEND_WEB_HOSTS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/storage/storage.h"

namespace dirvane::web {

// The host name of a Host header value: without the port and the brackets of an IPv6 literal,
// in lower case, without one trailing dot. Empty for an empty value.
std::string HostNameOf(std::string_view host_header);

// Whether the name of `host_header` lies in `allowed` (entries compared as HostNameOf gives
// them; a port written in an entry is ignored). An empty list allows any name, except when
// `only_local` (the "noauth" method, where whoever reaches the server is its administrator):
// then IP literals, "localhost" and the names below it, and `listen_address` only. A request
// without the header is allowed only by an empty list.
bool HostAllowed(std::string_view host_header, const std::vector<std::string>& allowed,
                 bool only_local, std::string_view listen_address);

// `next` behind the check of the settings' "allowedHosts" as they are at each request: a
// request for another name gets 421 with a plain message.
http::HttpHandler RefuseUnknownHosts(std::shared_ptr<storage::Storage> store,
                                     std::string listen_address, http::HttpHandler next);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_HOSTS_H_

// The "proxy" method: a reverse proxy has authenticated the user and names them in a header.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <string>

#include "backend/auth/auther.h"

namespace dirvane::auth {
namespace {

namespace ip = boost::asio::ip;

// IPv4 peers of a dual-stack listener arrive in their IPv6-mapped form.
ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

// Whether `peer` lies in `network`, an address or "address/prefix". A network that does not
// parse is an error, so that a mistyped entry is reported instead of silently trusting less.
errors::Result<bool> InNetwork(const ip::address& peer, const std::string& network) {
  boost::system::error_code ec;
  const std::size_t slash = network.find('/');
  ip::address base = ip::make_address(network.substr(0, slash), ec);
  if (ec) return errors::Error::Message("proxy: invalid trusted proxy network: " + network);
  int bits = base.is_v4() ? 32 : 128;
  if (slash != std::string::npos) {
    const std::string prefix = network.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 3 ||
        prefix.find_first_not_of("0123456789") != std::string::npos || std::stoi(prefix) > bits) {
      return errors::Error::Message("proxy: invalid trusted proxy network: " + network);
    }
    bits = std::stoi(prefix);
  }
  if (peer.is_v4() != base.is_v4()) return false;
  if (peer.is_v4()) {
    const auto len = static_cast<unsigned short>(bits);
    return ip::network_v4(peer.to_v4(), len).canonical() ==
           ip::network_v4(base.to_v4(), len).canonical();
  }
  const auto len = static_cast<unsigned short>(bits);
  return ip::network_v6(peer.to_v6(), len).canonical() ==
         ip::network_v6(base.to_v6(), len).canonical();
}

errors::Result<bool> Trusted(const Request& request, const std::vector<std::string>& networks) {
  // The Unix socket is reachable from this host only, like the loopback interface.
  const std::string peer_text = request.unix_peer ? "127.0.0.1" : request.peer_ip;
  boost::system::error_code ec;
  const ip::address parsed = ip::make_address(peer_text, ec);
  const bool peer_ok = !ec;
  const ip::address peer = peer_ok ? Unmapped(parsed) : ip::address();
  // Every entry is checked, so a mistyped one is reported whoever connects.
  bool trusted = false;
  for (const std::string& network : networks) {
    DV_ASSIGN_OR_RETURN(bool in, InNetwork(peer, network));
    trusted = trusted || (peer_ok && in);
  }
  return trusted;
}

}  // namespace

errors::Result<users::User> ProxyAuth::Auth(const Request& request, users::Store& users,
                                            const settings::Settings& settings,
                                            const settings::Server& server) {
  const std::vector<std::string>& networks =
      TrustedProxies.empty() ? settings.TrustedProxies : TrustedProxies;
  DV_ASSIGN_OR_RETURN(bool trusted, Trusted(request, networks));
  if (!trusted) return ErrPermission;
  errors::Result<users::User> user = users.Get(server.Root, request.header(Header));
  if (!user.ok() && errors::IsNotExist(user.error())) return ErrPermission;
  return user;
}

}  // namespace dirvane::auth

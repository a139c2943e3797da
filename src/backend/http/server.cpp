/*
 * Opens listening sockets for TCP, TLS and Unix-domain addresses and turns each into a Listener. A
 * Listen function finishes the steps that can fail first, then hands the acceptor, its io_context
 * and a function that makes an internal::Conn from an accepted socket to an accept loop, which
 * becomes the Listener's shared state. The Listener's own methods only forward to that state.
 * Beside this stand two helpers for the server's settings: one sizes the connection cap from the
 * descriptor limit, the other reads durations.
 */
#include "backend/http/server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <charconv>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "backend/http/internal/accept_loop.h"
#include "backend/http/internal/conn.h"
#include "backend/http/internal/conn_io.h"
#include "backend/http/internal/poller.h"
#include "backend/http/internal/socket_conn.h"
#include "backend/http/internal/tls_conn.h"

namespace dirvane::http {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using unix_socket = net::local::stream_protocol;
using boost::system::error_code;
using internal::FromErrorCode;

// A failure to write to a peer that went away must be an error, not the end of the process.
// A handler rather than SIG_IGN keeps the default for child processes, which regain it on
// exec.
void NoOpSignalHandler(int) {}

// Each Listen function calls this before it opens a socket; call_once makes the later calls, from
// whatever thread, do nothing.
void IgnoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // A null new action only queries. Any disposition other than the default, such as an inherited
    // SIG_IGN, is left as it is.
    if (sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = NoOpSignalHandler;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, a restartable system call interrupted by this signal resumes instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
  });
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  net::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep its port apart: "::1"
// and "80" give "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace

std::size_t DefaultMaxConnections() {
  constexpr rlim_t kMaxDefault = 10000;
  rlimit lim{};
  // With no limit to read, assumes 1024 descriptors and keeps 64 back, which gives 960.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024 - 64;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // The raised value counts only if the system took it; otherwise the sum goes on with the old
    // soft limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // An unlimited count is replaced by 20000, enough that the cap of 10000 and not the reserve
  // normally decides the result.
  rlim_t fds = lim.rlim_cur == RLIM_INFINITY ? kMaxDefault * 2 : lim.rlim_cur;
  // Kept back for the files handlers open, the database, the log and accept itself, and for
  // the poller's epoll sets and the context of the accepted sockets.
  rlim_t reserve = std::max<rlim_t>(64, fds / 8) + internal::Poller::Descriptors() + 4;
  // rlim_t is unsigned, so the comparison has to come before the subtraction or a small limit
  // would wrap to a huge one. With 1024 descriptors the reserve is 128 + 4 plus the poller's own,
  // leaving 892 less the poller's.
  rlim_t room = fds > reserve ? fds - reserve : 1;
  return static_cast<std::size_t>(std::clamp<rlim_t>(room, 1, kMaxDefault));
}

// Consumes `text` as pairs of number and unit and adds them up in milliseconds: "1m30s" is 1 *
// 60000 + 30 * 1000 = 90000. Units may come in any order and repeat, as each pair is simply added.
errors::Result<std::chrono::milliseconds> ParseTimeout(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return errors::Error::Message("invalid duration \"" + original + "\""); };
  if (text.empty()) return invalid();
  double total_ms = 0;
  bool bare = true;
  while (!text.empty()) {
    std::size_t digits = 0;
    // Signs and exponents are not part of a number here: "-1s" has no leading digits, and "1e3s"
    // stops after the 1 and then fails on the unit "e".
    while (digits < text.size() &&
           ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) {
      ++digits;
    }
    if (digits == 0) return invalid();
    double value = 0;
    auto res = std::from_chars(text.data(), text.data() + digits, value);
    // from_chars must use up the whole run; for "1.2.3s" it stops at the second dot, which makes
    // the text invalid.
    if (res.ec != std::errc() || res.ptr != text.data() + digits) return invalid();
    text.remove_prefix(digits);
    std::size_t unit_len = 0;
    while (unit_len < text.size() && text[unit_len] >= 'a' && text[unit_len] <= 'z') ++unit_len;
    std::string_view unit = text.substr(0, unit_len);
    text.remove_prefix(unit_len);
    double scale = 0;
    if (unit.empty()) {
      // Only a lone number may leave out its unit: seconds.
      if (!bare || !text.empty()) return invalid();
      scale = 1000;
    } else if (unit == "ms") {
      scale = 1;
    } else if (unit == "s") {
      scale = 1000;
    } else if (unit == "m") {
      scale = 60 * 1000;
    } else if (unit == "h") {
      scale = 3600 * 1000;
    } else {
      return invalid();
    }
    bare = false;
    total_ms += value * scale;
  }
  // A year is far beyond any sensible deadline; beyond it the number is surely a mistake.
  if (total_ms > 365.0 * 24 * 3600 * 1000) return invalid();
  // The cast drops any fraction of a millisecond, so "1.5ms" gives 1. The limit checked above
  // keeps the value well inside int64_t.
  return std::chrono::milliseconds(static_cast<std::int64_t>(total_ms));
}

namespace {

// Tries the resolved endpoints in order and returns the first that opens, binds and listens. Only
// an IPv6 socket that can't be created while listening on all interfaces moves on to the next
// endpoint; every other failure ends the attempt.
errors::Result<tcp::acceptor> OpenTCP(const std::shared_ptr<net::io_context>& ioc,
                                      std::string_view address, std::string_view port) {
  std::string hostport = JoinHostPort(address, port);
  tcp::resolver resolver(*ioc);
  error_code ec;
  // The passive flag makes an empty host resolve to the wildcard addresses rather than to
  // loopback.
  auto results =
      resolver.resolve(std::string(address), std::string(port), tcp::resolver::passive, ec);
  if (ec) {
    return errors::Error::Message("listen tcp: lookup " + std::string(address) + ": " +
                                  ec.message());
  }
  std::vector<tcp::endpoint> v4, v6;
  for (const auto& entry : results) {
    (entry.endpoint().address().is_v4() ? v4 : v6).push_back(entry.endpoint());
  }
  // All interfaces means one dual-stack socket when the host has IPv6; a name means its
  // first IPv4 address, as most hosts name their loopback both ways.
  std::vector<tcp::endpoint> order;
  if (address.empty()) {
    order.insert(order.end(), v6.begin(), v6.end());
    order.insert(order.end(), v4.begin(), v4.end());
  } else {
    order.insert(order.end(), v4.begin(), v4.end());
    order.insert(order.end(), v6.begin(), v6.end());
  }
  if (order.empty()) {
    return errors::Error::Message("listen tcp: lookup " + std::string(address) +
                                  ": no suitable address found");
  }
  // Reached the end of the loop only when each endpoint was a skipped IPv6 one; it then holds the
  // last socket error.
  errors::Error last;
  for (const tcp::endpoint& ep : order) {
    tcp::acceptor acceptor(*ioc);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = FromErrorCode(ec, "listen tcp " + hostport + ": socket");
      if (address.empty() && ep.address().is_v6()) continue;  // no IPv6 here
      return last;
    }
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      // Has to be set before bind. With it off, the one socket on [::] takes IPv4 clients too,
      // whatever the system's default is.
      acceptor.set_option(net::ip::v6_only(false), ec);
    }
    acceptor.bind(ep, ec);
    if (ec) return FromErrorCode(ec, "listen tcp " + hostport + ": bind");
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return FromErrorCode(ec, "listen tcp " + hostport + ": listen");
    return acceptor;
  }
  return last;
}

// Shared by the plain and the TLS listener; a null `tls` selects plain connections.
std::unique_ptr<Listener> MakeTCPListener(std::shared_ptr<net::io_context> ioc,
                                          tcp::acceptor acceptor,
                                          std::shared_ptr<ssl::context> tls) {
  error_code ec;
  // Asked of the bound socket rather than taken from the arguments, so port "0" shows up as the
  // port the system picked.
  std::string address = FormatEndpoint(acceptor.local_endpoint(ec));
  // The lambda keeps its own reference to the TLS context, so the context lives as long as
  // connections can still be made from it.
  auto make_conn = [tls](tcp::socket socket) -> std::unique_ptr<internal::Conn> {
    error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return nullptr;  // gone before we looked
    // Turns off Nagle's algorithm, so a short answer is sent without waiting for the client to
    // acknowledge earlier data.
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) return internal::NewTlsConn(tls, std::move(socket), FormatEndpoint(peer));
    return internal::NewSocketConn(std::move(socket), FormatEndpoint(peer));
  };
  bool plain = tls == nullptr;
  return std::make_unique<Listener>(internal::NewAcceptLoop(
      std::move(ioc), std::move(acceptor), std::move(address), std::move(make_conn), plain));
}

// Reports the oldest error in OpenSSL's per-thread queue and empties the rest, so that nothing
// left over is blamed on a later call.
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string msg = "tls: ";
  msg.append(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg.append(": ");
    msg.append(buf);
  }
  ERR_clear_error();
  return msg;
}

// Opens the file only to learn whether that works, so a missing or unreadable one is reported with
// its path and errno instead of an OpenSSL message.
errors::Error CheckReadable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Error::FromErrno("open", path);
  ::close(fd);
  return {};
}

}  // namespace

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Runs after an explicit Close as well, so State::Close has to bear being called more than once.
Listener::~Listener() { state_->Close(); }

std::string Listener::Address() const { return state_->Address(); }

void Listener::SetOptions(const ServerOptions& options) { state_->SetOptions(options); }

errors::Error Listener::Serve(std::shared_ptr<const HttpHandler> handler) {
  return state_->Serve(std::move(handler));
}

void Listener::Close() { state_->Close(); }

std::size_t Listener::OpenConnections() const { return state_->OpenConnections(); }

errors::Result<std::unique_ptr<Listener>> Listener::ListenTCP(std::string_view address,
                                                              std::string_view port) {
  IgnoreBrokenPipes();
  // The acceptor refers to this context, so both are passed on together. The 1 is a hint that a
  // single thread will run it.
  auto ioc = std::make_shared<net::io_context>(1);
  DV_ASSIGN_OR_RETURN(tcp::acceptor acceptor, OpenTCP(ioc, address, port));
  return MakeTCPListener(std::move(ioc), std::move(acceptor), nullptr);
}

errors::Result<std::unique_ptr<Listener>> Listener::ListenTLS(std::string_view address,
                                                              std::string_view port,
                                                              const std::string& cert_file,
                                                              const std::string& key_file) {
  IgnoreBrokenPipes();
  // The files are checked and loaded before the socket is opened, so a bad certificate or key
  // never leaves the port bound.
  DV_RETURN_IF_ERROR(CheckReadable(cert_file));
  DV_RETURN_IF_ERROR(CheckReadable(key_file));
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Drops errors left by earlier calls on this thread, which OpenSSLError would otherwise report
  // as the cause.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return errors::Error::Message(OpenSSLError("failed to load certificate " + cert_file));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Loading the key already compares it with the certificate. Peeking leaves the error queued,
    // so OpenSSLError can still report it when it is something other than a mismatch.
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) != ERR_LIB_X509 || ERR_GET_REASON(code) != X509_R_KEY_VALUES_MISMATCH) {
      return errors::Error::Message(OpenSSLError("failed to load private key " + key_file));
    }
    ERR_clear_error();
    return errors::Error::Message("tls: private key does not match public key");
  }
  // OpenSSL keeps a slot for each key type, so a key of another type than the certificate's loads
  // without complaint and is caught only here.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return errors::Error::Message("tls: private key does not match public key");
  }
  auto ioc = std::make_shared<net::io_context>(1);
  DV_ASSIGN_OR_RETURN(tcp::acceptor acceptor, OpenTCP(ioc, address, port));
  return MakeTCPListener(std::move(ioc), std::move(acceptor), std::move(tls));
}

errors::Result<std::unique_ptr<Listener>> Listener::ListenUnix(const std::string& path,
                                                               std::uint32_t perm) {
  IgnoreBrokenPipes();
  auto ioc = std::make_shared<net::io_context>(1);
  const std::string what = "listen unix " + path;
  unix_socket::endpoint endpoint;
  // The endpoint constructor throws when the path does not fit the system's socket address; this
  // turns that into an error like the other failures.
  try {
    endpoint = unix_socket::endpoint(path);
  } catch (const boost::system::system_error& e) {
    return FromErrorCode(e.code(), what + ": bind");
  }
  unix_socket::acceptor acceptor(*ioc);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return FromErrorCode(ec, what + ": socket");
  // Creates the socket file, and fails if the path already exists. A failed bind therefore removes
  // nothing, while the failures after it unlink the file made here.
  acceptor.bind(endpoint, ec);
  if (ec) return FromErrorCode(ec, what + ": bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return FromErrorCode(ec, what + ": listen");
  }
  // bind creates the file under the process umask, so the exact bits need a chmod of their own.
  if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    // Built before the cleanup, since close and unlink may overwrite errno.
    errors::Error err = errors::Error::FromErrno("chmod", path);
    acceptor.close(ec);
    ::unlink(path.c_str());
    return err;
  }
  auto make_conn = [](unix_socket::socket socket) -> std::unique_ptr<internal::Conn> {
    error_code ec;
    std::string peer = socket.remote_endpoint(ec).path();
    // An unnamed peer shows as "@", an abstract name with "@" in place of its NUL.
    if (peer.empty()) {
      peer = "@";
    } else if (peer.front() == '\0') {
      peer.front() = '@';
    }
    return internal::NewSocketConn(std::move(socket), std::move(peer));
  };
  return std::make_unique<Listener>(
      internal::NewAcceptLoop(std::move(ioc), std::move(acceptor), path, std::move(make_conn)));
}

}  // namespace dirvane::http

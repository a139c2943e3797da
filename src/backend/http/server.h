// The listener: plain TCP, TLS (PEM certificate chain and key, TLS 1.2 or later, HTTP/1.1
// only) or a Unix-domain socket. A request is served on a worker thread that may block as long
// as the handler needs, and the pool of workers grows while they are all busy, so a handler
// that blocks holds only its own connection. Between requests (and before the first, TLS
// handshake included) a connection holds no thread: it waits parked in an epoll set until its
// next input arrives. Deadlines on the request head, on idle kept-alive connections and on
// stalled transfers, and a cap on open connections, keep clients that send or take nothing
// from holding threads and descriptors.
#ifndef DIRVANE_BACKEND_HTTP_SERVER_H_
#define DIRVANE_BACKEND_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/http/response.h"

namespace dirvane::http {

// How long a client may take and how many may be connected. A zero duration turns that
// deadline off. The body and write deadlines bound the wait for the next byte, not the whole
// transfer, so a long transfer that keeps moving is never cut.
struct ServerOptions {
  // From accept (including a TLS handshake), or from a later request's first byte, to the end
  // of the request head.
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(60);
  // Between requests on a kept-alive connection.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // Without a byte of a request body arriving.
  std::chrono::milliseconds read_timeout = std::chrono::minutes(5);
  // Without the client taking a byte of an answer.
  std::chrono::milliseconds write_timeout = std::chrono::minutes(5);
  // Open connections at most; 0 for DefaultMaxConnections(). Beyond it the oldest connection
  // idle between requests is closed, or, when every one is busy, the newcomer is answered
  // "503 Service Unavailable".
  std::size_t max_connections = 0;
};

// Raises the soft descriptor limit to the hard one and gives how many connections fit below
// it with a reserve left for files, the database and accepting, and no more than 10000.
std::size_t DefaultMaxConnections();

// A duration such as "60s", "5m", "1m30s", "250ms", "1.5h" or "0"; a bare number counts
// seconds. Units: "ms", "s", "m", "h".
errors::Result<std::chrono::milliseconds> ParseTimeout(std::string_view text);

class Listener {
 public:
  class State;

  // An empty `address` listens on all interfaces; `port` "0" picks a free port.
  static errors::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address,
                                                             std::string_view port);
  static errors::Result<std::unique_ptr<Listener>> ListenTLS(std::string_view address,
                                                             std::string_view port,
                                                             const std::string& cert_file,
                                                             const std::string& key_file);
  // The socket file gets the permission bits `perm` once bound.
  static errors::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path,
                                                              std::uint32_t perm);

  explicit Listener(std::shared_ptr<State> state);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "host:port" ("[::1]:8080" for IPv6) for TCP and TLS; the path for a Unix socket.
  std::string Address() const;

  // Applies to connections accepted by a later Serve.
  void SetOptions(const ServerOptions& options);

  // Accepts and serves connections until the listener is closed or accepting fails. Gives
  // the failure, or an error with the message "http: Server closed" after Close.
  errors::Error Serve(std::shared_ptr<const HttpHandler> handler);

  // Stops accepting (connections being served carry on) and removes a Unix socket file.
  // Safe to call from any thread, also before or without Serve.
  void Close();

  // The connections in the table now, those still closing included; 0 before Serve.
  std::size_t OpenConnections() const;

 private:
  std::shared_ptr<State> state_;
};

// The message Serve returns after Close.
inline constexpr std::string_view kServerClosed = "http: Server closed";

}  // namespace dirvane::http

#endif  // DIRVANE_BACKEND_HTTP_SERVER_H_

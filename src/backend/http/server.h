// The listener: plain TCP, TLS (PEM certificate chain and key, TLS 1.2 or later, HTTP/1.1
// only) or a Unix-domain socket. Each accepted connection is served on a thread of its own,
// so a handler that blocks holds only its own connection; there are no time-outs.
#ifndef DIRVANE_BACKEND_HTTP_SERVER_H_
#define DIRVANE_BACKEND_HTTP_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/http/response.h"

namespace dirvane::http {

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

  // Accepts and serves connections until the listener is closed or accepting fails. Gives
  // the failure, or an error with the message "http: Server closed" after Close.
  errors::Error Serve(std::shared_ptr<const HttpHandler> handler);

  // Stops accepting (connections being served carry on) and removes a Unix socket file.
  // Safe to call from any thread, also before or without Serve.
  void Close();

 private:
  std::shared_ptr<State> state_;
};

// The message Serve returns after Close.
inline constexpr std::string_view kServerClosed = "http: Server closed";

}  // namespace dirvane::http

#endif  // DIRVANE_BACKEND_HTTP_SERVER_H_

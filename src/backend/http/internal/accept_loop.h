// Accepting connections and holding them to the cap. A listener's accept loop runs on the
// thread that calls Serve, on an Asio context of its own: it admits each accepted socket into
// the connection table (which may evict another to make room), hands admitted ones to the
// connection code, and answers the rest "503 Service Unavailable" without a thread of their
// own. Temporary accept failures (out of descriptors) are retried after a backoff.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_ACCEPT_LOOP_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_ACCEPT_LOOP_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "backend/errors/errors.h"
#include "backend/http/internal/conn.h"
#include "backend/http/response.h"
#include "backend/http/server.h"

namespace dirvane::http {

// What a Listener drives: its accept loop.
class Listener::State {
 public:
  virtual ~State() = default;
  virtual std::string Address() const = 0;
  virtual void SetOptions(const ServerOptions& options) = 0;
  virtual errors::Error Serve(std::shared_ptr<const HttpHandler> handler) = 0;
  virtual void Close() = 0;
  virtual std::size_t OpenConnections() const = 0;
};

namespace internal {

// Wraps an accepted socket in the connection's carrier; null when the client is gone already.
template <typename Socket>
using MakeConn = std::function<std::unique_ptr<Conn>(Socket)>;

// `plain` says the protocol on the wire is HTTP itself, so a refusal can be answered.
std::shared_ptr<Listener::State> NewAcceptLoop(std::shared_ptr<boost::asio::io_context> ioc,
                                               boost::asio::ip::tcp::acceptor acceptor,
                                               std::string address,
                                               MakeConn<boost::asio::ip::tcp::socket> make_conn,
                                               bool plain);
// The socket file at `path` is removed on Close.
std::shared_ptr<Listener::State> NewAcceptLoop(
    std::shared_ptr<boost::asio::io_context> ioc,
    boost::asio::local::stream_protocol::acceptor acceptor, std::string path,
    MakeConn<boost::asio::local::stream_protocol::socket> make_conn);

}  // namespace internal
}  // namespace dirvane::http

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_ACCEPT_LOOP_H_

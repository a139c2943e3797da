// A connection carried by a plain stream socket, TCP or Unix: blocking reads and writes on the
// socket itself, sendfile and splice, and a farewell that reads away late input.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_SOCKET_CONN_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_SOCKET_CONN_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <string>

#include "backend/http/internal/conn.h"

namespace dirvane::http::internal {

// `remote` is the peer's address as RemoteAddr gives it.
std::unique_ptr<Conn> NewSocketConn(boost::asio::ip::tcp::socket socket, std::string remote);
std::unique_ptr<Conn> NewSocketConn(boost::asio::local::stream_protocol::socket socket,
                                    std::string remote);

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_SOCKET_CONN_H_

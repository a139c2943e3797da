// A connection carried by TLS (1.2 or later, as the listener's context allows) over a TCP
// socket. The TLS library works on the socket's descriptor itself, so that whatever it read
// ahead shows in SSL_has_pending: when nothing does, the connection can park like a plain one.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_TLS_CONN_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_TLS_CONN_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "backend/http/internal/conn.h"

namespace dirvane::http::internal {

// The handshake runs in Start, on the thread that serves the connection.
std::unique_ptr<Conn> NewTlsConn(std::shared_ptr<boost::asio::ssl::context> ctx,
                                 boost::asio::ip::tcp::socket socket, std::string remote);

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_TLS_CONN_H_

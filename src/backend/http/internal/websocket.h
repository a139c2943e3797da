// The server side of the websocket protocol over an accepted connection (Beast's websocket
// stream on top of the connection's blocking reads and writes).
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_WEBSOCKET_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_WEBSOCKET_H_

#include <memory>
#include <string>

#include "backend/errors/errors.h"
#include "backend/http/internal/conn.h"
#include "backend/http/request.h"
#include "backend/http/websocket.h"

namespace dirvane::http::internal {

struct Upgrade {
  // Set when the handshake succeeded.
  std::unique_ptr<WebSocket> socket;
  // Why it did not.
  errors::Error err;
  // Whether something was sent to the client (the 101, or a refusal).
  bool answered = false;
};

// Answers the handshake of `request` on `conn`. `leftover` holds bytes already read past the
// request head; they are the start of the websocket stream.
Upgrade AcceptWebSocket(Conn* conn, std::string leftover, const Request& request,
                        const WebSocketOptions& options);

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_WEBSOCKET_H_

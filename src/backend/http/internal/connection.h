// The HTTP/1.1 exchange on one accepted connection: requests are parsed as they arrive,
// handed to the handler one at a time, and answered in order until either side closes. Between
// requests the connection holds no thread.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_CONNECTION_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_CONNECTION_H_

#include <memory>

#include "backend/http/internal/conn.h"
#include "backend/http/response.h"

namespace dirvane::http::internal {

// Serves `conn` until it closes and returns at once: the connection waits for each request
// parked in the poller, or, when it cannot be parked, on a thread of its own. Never throws.
void StartConnection(std::unique_ptr<Conn> conn, std::shared_ptr<const HttpHandler> handler);

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_CONNECTION_H_

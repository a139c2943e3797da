// The response side of a request. Small bodies are buffered so the answer carries a
// Content-Length; a large or flushed body streams (chunked unless the handler declared a
// Content-Length). A body without a Content-Type is labelled by sniffing its first bytes.
#ifndef DIRVANE_BACKEND_HTTP_RESPONSE_H_
#define DIRVANE_BACKEND_HTTP_RESPONSE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/http/header.h"
#include "backend/http/websocket.h"

namespace dirvane::http {

class Request;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send. Changes after WriteHeader have no effect.
  virtual HeaderMap& Header() = 0;
  // Sends the status (once; later calls are ignored). Write calls it with 200 when the
  // handler did not.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body. Fails once the connection failed, when the status allows no body,
  // or when more bytes are written than a declared Content-Length.
  virtual errors::Error Write(std::string_view data) = 0;
  // Whether the status has been committed (WriteHeader called, explicitly or by Write).
  virtual bool HeaderWritten() const = 0;
  // Sends the headers and everything buffered so far; the rest of the body then streams.
  virtual errors::Error Flush() = 0;
  // Appends `length` bytes of the open file `fd`, read from `offset` on, to the body without
  // copying them through user space where the connection allows it.
  virtual errors::Error SendFile(int fd, std::int64_t offset, std::int64_t length) = 0;
  // Takes the connection over as a websocket: answers the handshake of `request` and gives
  // the stream, usable until the handler returns. A request that is no websocket handshake is
  // answered 400, a refused origin 403; either way the answer is complete and the error says
  // why. Fails without answering when the status was already committed or the connection
  // cannot be taken over.
  virtual errors::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(
      const Request& request, const WebSocketOptions& options) {
    (void)request;
    (void)options;
    return errors::Error::Message("http: connection does not support websockets");
  }
};

// A request handler.
using HttpHandler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace dirvane::http

#endif  // DIRVANE_BACKEND_HTTP_RESPONSE_H_

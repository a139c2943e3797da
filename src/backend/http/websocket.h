// A connection taken over from HTTP by the websocket protocol. A handler asks its
// ResponseWriter for the upgrade; the handshake is answered on the spot, and from then on the
// handler exchanges messages over the same connection until it returns. The connection is
// closed after the handler returns; a WebSocket must not be used after that.
#ifndef DIRVANE_BACKEND_HTTP_WEBSOCKET_H_
#define DIRVANE_BACKEND_HTTP_WEBSOCKET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::http {

class Request;

struct WebSocketOptions {
  // Longest message accepted from the client; a longer one fails the read.
  std::size_t read_message_max = 64 * 1024;
  // Decides whether the handshake's origin may connect; unset accepts every origin. A refused
  // handshake is answered 403 before any message is read.
  std::function<bool(const Request&)> check_origin;
  // Subprotocols this endpoint speaks, in the server's order of preference. The first of them
  // that the client offers in "Sec-WebSocket-Protocol" is chosen and named in the answer; a
  // client that offers none of them gets the plain protocol.
  std::vector<std::string> subprotocols;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // One whole message from the client (text or binary). Control frames are answered on the
  // way. Fails when the client closed the connection, sent a close frame, broke the protocol
  // or sent more than read_message_max bytes.
  virtual errors::Result<std::string> Read() = 0;
  // Sends `text` as one text message.
  virtual errors::Error WriteText(std::string_view text) = 0;
  // Sends `data` as one binary message.
  virtual errors::Error WriteBinary(std::string_view data) = 0;
  // The subprotocol chosen at the handshake; empty for the plain protocol.
  virtual const std::string& Subprotocol() const = 0;
  // Sends a close frame with `code` and `reason` (cut to what a control frame holds) and
  // waits for nothing in return. Does nothing when the stream already closed (a close frame
  // answered, or one sent on a broken protocol rule such as 1009 for a message too large).
  virtual errors::Error WriteClose(std::uint16_t code, std::string_view reason) = 0;
  // A descriptor that polls readable when the client has sent something or hung up, so a
  // caller busy with other descriptors can tell when to Read; -1 when there is none.
  virtual int PollHandle() const = 0;
  // Whether the client has hung up, found without reading or waiting.
  virtual bool PeerGone() const = 0;
  // Whether bytes already received wait to be read as a message.
  virtual bool HasBuffered() const = 0;
};

}  // namespace dirvane::http

#endif  // DIRVANE_BACKEND_HTTP_WEBSOCKET_H_

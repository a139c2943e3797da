/*
 * Answers a WebSocket upgrade on a connection whose request has already been parsed, then carries
 * messages over it through Beast. AcceptWebSocket rebuilds the request for Beast, refuses it with
 * a plain HTTP answer or wraps the connection, and sets the stream's options before the handshake
 * runs. After that, whole messages pass through the Beast stream, while the server's own close
 * frame goes past it straight to the connection. The connection is held by pointer and must stay
 * valid while the socket is in use.
 */
#include "backend/http/internal/websocket.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <string_view>
#include <utility>

#include "backend/http/header.h"
#include "backend/http/internal/conn_stream.h"
#include "backend/http/text.h"

namespace dirvane::http::internal {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

class BeastWebSocket final : public WebSocket {
 public:
  // The pending bytes were read from the connection beyond the request; they go to the stream so
  // that frames sent early are not lost.
  BeastWebSocket(Conn* conn, std::string pending) : ws_(conn, std::move(pending), &ioc_) {}

  websocket::stream<ConnStream>& stream() { return ws_; }

  // Blocks until a whole message is in; text and binary come back alike. Beast answers pings and
  // the client's close inside this call. A close arrives as an error carrying its code, such as
  // "websocket: close 1000".
  errors::Result<std::string> Read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec == websocket::error::closed) {
      return errors::Error::Message("websocket: close " + std::to_string(ws_.reason().code));
    }
    if (ec) return errors::Error::Message("websocket: read: " + ec.message());
    return beast::buffers_to_string(buffer.data());
  }

  errors::Error WriteText(std::string_view text) override { return WriteMessage(text, true); }
  errors::Error WriteBinary(std::string_view data) override { return WriteMessage(data, false); }
  const std::string& Subprotocol() const override { return subprotocol_; }
  void set_subprotocol(std::string name) { subprotocol_ = std::move(name); }

  errors::Error WriteClose(std::uint16_t code, std::string_view reason) override {
    // Written by hand: Beast's close waits for the client's answering close frame, and a
    // client that never sends one would hold the connection open.
    // After a protocol failure (a message over the limit, a close from the client) Beast has
    // already sent its own close frame; a second one would break the protocol.
    if (!ws_.is_open()) return {};
    // A control frame's payload may hold 125 bytes, and the code takes two of them. A reason of
    // 200 bytes is cut to 123, which keeps the length within a single byte.
    reason = reason.substr(0, 123);
    std::string frame;
    // The final-fragment bit with opcode 8, close. Server frames are unmasked, so the next byte is
    // the bare length. Code 1000 with the reason "bye" gives 88 05 03 E8 and then the three
    // letters.
    frame.push_back(static_cast<char>(0x88));
    frame.push_back(static_cast<char>(2 + reason.size()));
    frame.push_back(static_cast<char>(code >> 8));
    frame.push_back(static_cast<char>(code & 0xff));
    frame.append(reason);
    // Beast does not learn of this frame and still counts the stream as open, so nothing may be
    // written after it, a second close included.
    return ws_.next_layer().conn()->Write({frame});
  }

  int PollHandle() const override { return ws_.next_layer().conn()->Handle(); }

  bool PeerGone() const override { return ws_.next_layer().conn()->PeerClosed(); }
  // Bytes held in the layer under Beast have already left the socket, so a poll of the descriptor
  // would not show them.
  bool HasBuffered() const override { return ws_.next_layer().HasPending(); }

 private:
  errors::Error WriteMessage(std::string_view data, bool text) {
    beast::error_code ec;
    // Sets the kind of the next message, so it must come before the write.
    ws_.text(text);
    ws_.write(net::buffer(data.data(), data.size()), ec);
    if (ec) return errors::Error::Message("websocket: write: " + ec.message());
    return {};
  }

  // Only lends its executor to the stream's timer; nothing runs on it.
  net::io_context ioc_;
  // Keep this after ioc_: the stream is built with its address, and members are destroyed in
  // reverse order.
  websocket::stream<ConnStream> ws_;
  std::string subprotocol_;
};

// The first of the server's subprotocols that the client's comma-separated list offers.
std::string ChooseSubprotocol(std::string_view offered, const std::vector<std::string>& ours) {
  const std::vector<std::string_view> items = SplitList(offered);
  // The server's order decides, not the client's: with "b" before "a" here, an offer of "a,b"
  // yields "b". Names must match exactly, case included.
  for (const std::string& name : ours) {
    if (std::find(items.begin(), items.end(), name) != items.end()) return name;
  }
  return "";
}

// Sends a complete answer but leaves closing the connection to the caller. A failed write is
// ignored, since the upgrade is reported as failed either way.
void WriteRefusal(Conn* conn, int status) {
  std::string body(StatusText(status));
  body.push_back('\n');
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Sec-Websocket-Version: 13\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  (void)conn->Write({head, body});
}

}  // namespace

// Every return sets answered, which tells the caller not to send a response of its own. The socket
// is set only on success, err only on failure.
Upgrade AcceptWebSocket(Conn* conn, std::string leftover, const Request& request,
                        const WebSocketOptions& options) {
  Upgrade out;
  bhttp::request<bhttp::empty_body> req;
  req.method_string(request.Method());
  req.target(request.Target());
  req.version(request.Version());
  // insert keeps repeated headers as separate fields, where set would leave only the last.
  for (const auto& [key, value] : request.Headers()) req.insert(key, value);
  // Beast also wants a GET and HTTP/1.1 or later here, so the one error text below covers those
  // cases too.
  if (!websocket::is_upgrade(req)) {
    WriteRefusal(conn, 400);
    out.answered = true;
    out.err = errors::Error::Message(
        "websocket: the client is not using the websocket protocol: 'upgrade' token not found "
        "in 'Connection' header");
    return out;
  }
  // With no check_origin set, every origin is let in.
  if (options.check_origin && !options.check_origin(request)) {
    WriteRefusal(conn, 403);
    out.answered = true;
    out.err =
        errors::Error::Message("websocket: request origin not allowed by Upgrader.CheckOrigin");
    return out;
  }
  auto socket = std::make_unique<BeastWebSocket>(conn, std::move(leftover));
  websocket::stream<ConnStream>& ws = socket->stream();
  ws.read_message_max(options.read_message_max);
  // Each message goes out as one frame.
  ws.auto_fragment(false);
  std::string subprotocol =
      ChooseSubprotocol(request.Header("Sec-WebSocket-Protocol"), options.subprotocols);
  if (!subprotocol.empty()) {
    // The handshake calls this while building its response, so it must be set before accept. The
    // name is captured by copy because the stream keeps the decorator after this function returns.
    ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
      res.set(bhttp::field::sec_websocket_protocol, subprotocol);
    }));
    socket->set_subprotocol(subprotocol);
  }
  beast::error_code ec;
  ws.accept(req, ec);
  // Set even when accept fails: for a bad key or version Beast has sent its own refusal.
  out.answered = true;
  if (ec) {
    out.err = errors::Error::Message("websocket: " + ec.message());
    return out;
  }
  out.socket = std::move(socket);
  return out;
}

}  // namespace dirvane::http::internal

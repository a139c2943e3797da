// Websocket frames from a client, through the server's own upgrade path: a listener on a Unix
// socket whose handler takes the connection over and echoes each message. Every input follows
// a valid handshake as the client's frames; whatever they hold, the server answers the
// handshake, then echoes, answers control frames, or closes, and the connection ends once the
// client has hung up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/http/request.h"
#include "backend/http/websocket.h"
#include "fuzz_check.h"
#include "loopback.h"
#include "quiet_log.h"

namespace {

std::string* socket_path = nullptr;

void Start() {
  dirvane::fuzz::QuietLog();
  const std::string dir = dirvane::fuzz::MakeTempDir("websocket");
  dirvane::http::ServerOptions options;
  options.read_header_timeout = std::chrono::seconds(5);
  options.write_timeout = std::chrono::seconds(5);
  socket_path = new std::string(dirvane::fuzz::ServeUnix(
      dir,
      [](dirvane::http::ResponseWriter& w, dirvane::http::Request& r) {
        dirvane::http::WebSocketOptions opts;
        opts.read_message_max = 4096;
        auto ws = w.UpgradeWebSocket(r, opts);
        if (!ws.ok()) return;
        for (;;) {
          auto message = (*ws)->Read();
          if (!message.ok()) break;
          if (!(*ws)->WriteText(*message).ok()) break;
        }
        (void)(*ws)->WriteClose(1000, "bye");
      },
      options));
}

constexpr std::string_view kHandshake =
    "GET /ws HTTP/1.1\r\n"
    "Host: localhost\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (socket_path == nullptr) Start();
  std::string bytes(kHandshake);
  bytes.append(reinterpret_cast<const char*>(data), size);
  const std::string answer = dirvane::fuzz::Exchange(*socket_path, bytes);
  FUZZ_CHECK(answer.rfind("HTTP/1.1 101 ", 0) == 0);
  FUZZ_CHECK(answer.find(": s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n") != std::string::npos);
  return 0;
}

// Test support for the transport's own tests: a loopback client on a bare socket whose every
// wait is bounded, so that a server that never answers fails the test instead of hanging it,
// and the options and counts that the tests of deadlines, the cap and the workers share.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_RAW_CLIENT_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_RAW_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/http/server.h"

namespace dirvane::http::testing {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// No test waits longer than this for something that must happen.
inline constexpr milliseconds kPatience{10000};

inline constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

milliseconds Since(Clock::time_point start);

class RawClient {
 public:
  // A small `rcvbuf` makes the client a slow reader whose window fills quickly.
  explicit RawClient(std::uint16_t port, int rcvbuf = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the server no longer takes bytes.
  bool Send(std::string_view data);
  // Whether bytes or the end of the stream are waiting, after at most `wait`.
  bool Readable(milliseconds wait);
  // Up to `n` bytes, waiting at most `wait`; "" at the end of the stream or on a time-out.
  std::string ReadSome(std::size_t n, milliseconds wait = kPatience);
  // Everything until the server closes, or nullopt when it has not closed within `wait`.
  std::optional<std::string> ReadToClose(milliseconds wait = kPatience);
  // One answer with a Content-Length body, or "" on a time-out or close.
  std::string ReadResponse();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// A listener on 127.0.0.1 with a free port and `options`.
std::unique_ptr<Listener> LoopbackWith(const ServerOptions& options);

// Long enough that only the deadline under test can end a connection.
ServerOptions Patient();

std::uint16_t PortOf(const Listener& l);

// Answers with what the handler sees of the request, one item per line: method, path, raw
// path, raw query, the query's "q", the "auth" cookie, the peer's address, the host.
void EchoRequest(ResponseWriter& w, Request& r);

// The threads of this process, from the kernel's own count.
int ThreadCount();

}  // namespace dirvane::http::testing

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_RAW_CLIENT_H_

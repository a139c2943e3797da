// Test support: a listener serving a handler on its own thread, and a blocking client that
// speaks raw HTTP/1.1 to it.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_TEST_SERVER_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_TEST_SERVER_H_

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/http/response.h"
#include "backend/http/server.h"
#include "backend/log/log.h"

namespace dirvane::http::testing {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Serves `handler` on `listener` until destroyed.
class TestServer {
 public:
  TestServer(std::unique_ptr<Listener> listener, HttpHandler handler);
  // On 127.0.0.1 with a free port.
  explicit TestServer(HttpHandler handler);
  ~TestServer();

  Listener& listener() { return *listener_; }
  std::uint16_t port() const;
  // What Serve returned; valid after Stop.
  const errors::Error& served() const { return served_; }
  void Stop();

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  errors::Error served_;
};

// One client connection. Every call fails the current test on a transport error.
class Client {
 public:
  explicit Client(std::uint16_t port);
  explicit Client(const std::string& unix_path);

  void Send(std::string_view bytes);
  // Reads one response; `head` for the answer to a HEAD request (no body follows).
  Response Read(bool head = false);
  // Sends a GET for `target` and reads the answer.
  Response Get(std::string_view target, std::string_view extra_headers = {});
  // Reads raw bytes up to and including the first blank line.
  std::string ReadHead();
  // Whether the server closed the connection (reads to the end, discarding).
  bool Closed();

 private:
  boost::asio::io_context ioc_;
  std::variant<boost::asio::ip::tcp::socket, boost::asio::local::stream_protocol::socket> socket_;
  boost::beast::flat_buffer buffer_;
};

// A response header's value, "" when absent.
std::string Field(const Response& res, std::string_view name);
bool HasField(const Response& res, std::string_view name);

// A deterministic body of `n` bytes that is not periodic at small scales.
std::string Pattern(std::size_t n, std::uint32_t seed = 2463534242u);

// Collects the messages logged while it is installed, without their time stamp and newline.
class CapturingSink : public log::Sink {
 public:
  CapturingSink(std::vector<std::string>* lines, std::mutex* mu) : lines_(lines), mu_(mu) {}
  void Write(std::string_view line) override {
    line.remove_prefix(std::min(line.size(), log::TimestampPrefix().size()));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lock(*mu_);
    lines_->emplace_back(line);
  }

 private:
  std::vector<std::string>* lines_;
  std::mutex* mu_;
};

}  // namespace dirvane::http::testing

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_TEST_SERVER_H_

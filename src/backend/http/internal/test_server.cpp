/*
 * Runs a listener's Serve loop on a background thread and talks to it through blocking Boost.Asio
 * sockets, so a test can exchange real bytes with a handler in one process. The server side lives
 * from construction until Stop, which closes the listener and then joins the thread. The client
 * keeps unread bytes in one buffer shared by its reading methods, so they can be mixed on a
 * kept-alive connection.
 */
#include "backend/http/internal/test_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace dirvane::http::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

TestServer::TestServer(std::unique_ptr<Listener> listener, HttpHandler handler)
    : listener_(std::move(listener)) {
  auto shared = std::make_shared<const HttpHandler>(std::move(handler));
  // The thread captures `this` and writes served_, so that field may be read only after the join
  // in Stop.
  thread_ = std::thread([this, shared] { served_ = listener_->Serve(shared); });
}

namespace {
std::unique_ptr<Listener> Loopback() {
  // Port "0" has the kernel pick a free port; port() later reads the chosen one from the
  // listener's address.
  auto l = Listener::ListenTCP("127.0.0.1", "0");
  if (!l.ok()) ADD_FAILURE() << l.error().message();
  return std::move(l).value();
}
}  // namespace

TestServer::TestServer(HttpHandler handler) : TestServer(Loopback(), std::move(handler)) {}

TestServer::~TestServer() { Stop(); }

void TestServer::Stop() {
  // Makes a second call harmless, as when the destructor runs after an explicit Stop.
  if (!thread_.joinable()) return;
  // Must come before the join, which waits for Serve to return.
  listener_->Close();
  thread_.join();
}

std::uint16_t TestServer::port() const {
  std::string addr = listener_->Address();
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

Client::Client(std::uint16_t port) : socket_(tcp::socket(ioc_)) {
  auto& s = std::get<tcp::socket>(socket_);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) ADD_FAILURE() << "connect: " << ec.message();
}

Client::Client(const std::string& unix_path) : socket_(net::local::stream_protocol::socket(ioc_)) {
  auto& s = std::get<net::local::stream_protocol::socket>(socket_);
  boost::system::error_code ec;
  s.connect(net::local::stream_protocol::endpoint(unix_path), ec);
  if (ec) ADD_FAILURE() << "connect: " << ec.message();
}

void Client::Send(std::string_view bytes) {
  boost::system::error_code ec;
  std::visit([&](auto& s) { net::write(s, net::buffer(bytes.data(), bytes.size()), ec); }, socket_);
  if (ec) ADD_FAILURE() << "write: " << ec.message();
}

Response Client::Read(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  // After a HEAD request, Content-Length may announce a body that never comes; skipping it ends
  // the parse at the header.
  parser.skip(head);
  boost::system::error_code ec;
  // Bytes received past this response stay in buffer_ for the next read.
  std::visit([&](auto& s) { bhttp::read(s, buffer_, parser, ec); }, socket_);
  if (ec) ADD_FAILURE() << "read response: " << ec.message();
  return parser.release();
}

Response Client::Get(std::string_view target, std::string_view extra_headers) {
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  // Extra headers must each end in CRLF, since the next append adds just the blank line.
  req.append(extra_headers);
  req.append("\r\n");
  Send(req);
  return Read();
}

std::string Client::ReadHead() {
  while (true) {
    auto data = buffer_.data();
    // Taken afresh on every pass, because prepare() may move the storage, and searched whole, so a
    // terminator split across two reads is still found.
    std::string_view have(static_cast<const char*>(data.data()), data.size());
    std::size_t end = have.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      std::string out(have.substr(0, end + 4));
      buffer_.consume(end + 4);
      return out;
    }
    boost::system::error_code ec;
    std::size_t n = 0;
    std::visit([&](auto& s) { n = s.read_some(buffer_.prepare(4096), ec); }, socket_);
    if (ec) {
      ADD_FAILURE() << "read head: " << ec.message();
      return {};
    }
    buffer_.commit(n);
  }
}

bool Client::Closed() {
  boost::system::error_code ec;
  char buf[4096];
  buffer_.consume(buffer_.size());
  while (!ec) {
    std::visit([&](auto& s) { s.read_some(net::buffer(buf), ec); }, socket_);
  }
  // A reset counts as closed too; any other error yields false.
  return ec == net::error::eof || ec == net::error::connection_reset;
}

std::string Field(const Response& res, std::string_view name) {
  auto it = res.find(boost::beast::string_view(name.data(), name.size()));
  return it == res.end() ? std::string() : std::string(it->value());
}

bool HasField(const Response& res, std::string_view name) {
  return res.find(boost::beast::string_view(name.data(), name.size())) != res.end();
}

// A xorshift generator whose low byte fills the string; the same seed gives the same bytes, and a
// seed of 0 gives zeros throughout.
std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace dirvane::http::testing

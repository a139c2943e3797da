/*
 * Tests the listener through real sockets, with a server started on a free port or a temporary
 * path and clients connecting to it in the same process. The first tests cover addresses, closing,
 * bind errors and the Unix socket file. Those built on HttpTlsTest make a throwaway certificate
 * and check protocol versions, parked connections, key errors and the handshake deadline. The last
 * one runs ParseTimeout over tables of good and bad texts and needs no server.
 */
#include "backend/http/server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "backend/http/internal/raw_client.h"
#include "backend/http/internal/test_server.h"
#include "backend/http/request.h"
#include "backend/log/log.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::http {
namespace {

using testing::CapturingSink;
using testing::Client;
using testing::Clock;
using testing::EchoRequest;
using testing::milliseconds;
using testing::Patient;
using testing::Pattern;
using testing::PortOf;
using testing::RawClient;
using testing::Response;
using testing::Since;
using testing::TestServer;
using testing::ThreadCount;

TEST(HttpListenerTest, AddressAndCloseUnblockServe) {
  auto l = Listener::ListenTCP("127.0.0.1", "0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::string addr = (*l)->Address();
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  // Port "0" must be replaced by the real one in the address.
  EXPECT_NE(addr, "127.0.0.1:0");
  TestServer server(std::move(l).value(), [](ResponseWriter&, Request&) {});
  // Stopping must make the blocked Serve return, with the message that marks an orderly close.
  server.Stop();
  EXPECT_EQ(server.served().message(), kServerClosed);

  auto closed_first = Listener::ListenTCP("127.0.0.1", "0");
  ASSERT_TRUE(closed_first.ok());
  (*closed_first)->Close();
  // Close came first, so Serve has to return at once; the empty handler is never called.
  EXPECT_EQ((*closed_first)->Serve(std::make_shared<const HttpHandler>()).message(), kServerClosed);

  auto any = Listener::ListenTCP("", "0");
  ASSERT_TRUE(any.ok()) << any.error().message();
  std::string any_addr = (*any)->Address();
  // Either form is right: a host without IPv6 falls back to the IPv4 wildcard.
  EXPECT_TRUE(any_addr.starts_with("[::]:") || any_addr.starts_with("0.0.0.0:")) << any_addr;
  auto named = Listener::ListenTCP("localhost", "0");
  ASSERT_TRUE(named.ok()) << named.error().message();
  // The name may resolve to both loopback addresses, and OpenTCP puts IPv4 first.
  EXPECT_TRUE((*named)->Address().starts_with("127.0.0.1:")) << (*named)->Address();

  auto v6 = Listener::ListenTCP("::1", "0");
  // Checked only where the host has an IPv6 loopback, so its absence is no failure.
  if (v6.ok()) {
    EXPECT_TRUE((*v6)->Address().starts_with("[::1]:")) << (*v6)->Address();
  }
}

// The reuse_address option does not let the second socket bind while the first is listening on the
// same port, so this gets a dependable EADDRINUSE. Both the number and the text must survive into
// the error.
TEST(HttpListenerTest, BindFailureKeepsErrno) {
  TestServer first([](ResponseWriter&, Request&) {});
  std::string port = std::to_string(first.port());
  auto second = Listener::ListenTCP("127.0.0.1", port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().errnum(), EADDRINUSE);
  EXPECT_EQ(second.error().message(),
            "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
}

TEST(HttpListenerTest, UnixSocketWithPermissionBits) {
  testutil::TempTree tmp;
  std::string dir = tmp.path();
  std::string path = dir + "/dv.sock";
  auto l = Listener::ListenUnix(path, 0600);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ((*l)->Address(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    TestServer server(std::move(l).value(), EchoRequest);
    Client c(path);
    Response res = c.Get("/x");
    std::string body = res.body();
    // The client's socket is not bound to a path, so the server sees an unnamed peer and has to
    // show it as "@", here on a line of its own in the echoed request.
    EXPECT_NE(body.find("\n@\n"), std::string::npos) << body;
  }
  // The server went out of scope with the block above, and its listener with it.
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "closing removes the socket file";

  // The directory does not exist, so bind is the step that fails and must be the one named.
  auto missing = Listener::ListenUnix(dir + "/no/such/dir.sock", 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "listen unix " + dir + "/no/such/dir.sock: bind: no such file or directory");
  ::rmdir(dir.c_str());
}

// Gives each test its own directory with a fresh self-signed P-256 certificate and key. The
// openssl command has to be on the PATH; without it SetUp fails at the assertion.
class HttpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -days 1 -subj /CN=localhost -keyout " +
        key_ + " -out " + cert_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  testutil::TempTree tmp_;
  std::string dir_, cert_, key_;
};

TEST_F(HttpTlsTest, ServesHttp11OverTls12OrLater) {
  auto l = Listener::ListenTLS("127.0.0.1", "0", cert_, key_);
  ASSERT_TRUE(l.ok()) << l.error().message();
  TestServer server(std::move(l).value(), [](ResponseWriter& w, Request& r) {
    if (r.Path() == "/file") {
      std::string data = Pattern(100000);
      char tmpl[] = "/tmp/dv_tls_file_XXXXXX";
      // The file is unlinked while still open, so it leaves nothing behind and its bytes stay
      // readable through the descriptor until close.
      int fd = mkstemp(tmpl);
      (void)!::write(fd, data.data(), data.size());
      ::unlink(tmpl);
      // Skipping the first 10 of 100000 bytes leaves 99990, which must match the count given to
      // SendFile.
      w.Header().Set("Content-Length", "99990");
      EXPECT_TRUE(w.SendFile(fd, 10, 99990).ok());
      ::close(fd);
      return;
    }
    (void)w.Write("secure");
  });

  namespace net = boost::asio;
  namespace ssl = boost::asio::ssl;
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  // The certificate is self-signed, so verification would end the handshake before anything here
  // is tested.
  ctx.set_verify_mode(ssl::verify_none);
  // ALPN wants each name preceded by its length in one byte: 8 for "http/1.1", 2 for "h2". The
  // sizeof - 1 below leaves out the terminating NUL.
  const unsigned char alpn[] = "\x08http/1.1\x02h2";
  SSL_CTX_set_alpn_protos(ctx.native_handle(), alpn, sizeof alpn - 1);
  ssl::stream<net::ip::tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect(
      net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  stream.handshake(ssl::stream_base::client);
  EXPECT_GE(SSL_version(stream.native_handle()), TLS1_2_VERSION);
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &proto_len);
  EXPECT_EQ(proto_len, 0u) << "no protocol negotiation: clients speak HTTP/1.1";

  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /file HTTP/1.1\r\nHost: x\r\n\r\n";
  // Both requests go out in one write, so the server must keep the second while it answers the
  // first.
  net::write(stream, net::buffer(req));
  // One buffer serves both reads, because the first may already take in bytes of the second
  // answer.
  boost::beast::flat_buffer buf;
  Response res;
  boost::beast::http::read(stream, buf, res);
  EXPECT_EQ(res.body(), "secure");
  Response file;
  boost::beast::http::read(stream, buf, file);
  // EXPECT_TRUE on the comparison keeps a failure from printing two bodies of nearly 100000 bytes.
  EXPECT_TRUE(file.body() == Pattern(100000).substr(10));
}

// Opens 300 TLS connections, leaves them idle after a request, and checks that the thread count
// does not follow; then two more rounds show that parked connections wake again.
TEST_F(HttpTlsTest, KeptAliveConnectionsWaitWithoutAThread) {
  auto l = Listener::ListenTLS("127.0.0.1", "0", cert_, key_);
  ASSERT_TRUE(l.ok()) << l.error().message();
  TestServer server(std::move(l).value(),
                    [](ResponseWriter& w, Request& r) { (void)w.Write(r.Path()); });

  namespace net = boost::asio;
  namespace ssl = boost::asio::ssl;
  using Stream = ssl::stream<net::ip::tcp::socket>;
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  // Each client keeps its own buffer, as a read may take in part of the next answer. They are held
  // by pointer, so the growing vector never moves a stream.
  struct TlsClient {
    TlsClient(net::io_context& ioc, ssl::context& ctx) : stream(ioc, ctx) {}
    Stream stream;
    boost::beast::flat_buffer buf;
  };
  // Returns a failure as text, so the ASSERT_EQ on the body prints the reason.
  auto read = [](TlsClient& c) {
    Response res;
    boost::beast::error_code ec;
    boost::beast::http::read(c.stream, c.buf, res, ec);
    return ec ? "error: " + ec.message() : res.body();
  };
  const auto endpoint = net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port());
  std::vector<std::unique_ptr<TlsClient>> clients;
  clients.push_back(std::make_unique<TlsClient>(ioc, ctx));
  clients[0]->stream.next_layer().connect(endpoint);
  clients[0]->stream.handshake(ssl::stream_base::client);
  net::write(clients[0]->stream,
             net::buffer(std::string_view("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_EQ(read(*clients[0]), "/warm");
  // Taken after a complete exchange, so threads that the first request starts are not counted as
  // growth.
  const int before = ThreadCount();

  constexpr int kCount = 300;
  // Starts at 1 because the warm-up client already holds slot 0; 299 are added.
  for (int i = 1; i < kCount; ++i) {
    clients.push_back(std::make_unique<TlsClient>(ioc, ctx));
    clients[i]->stream.next_layer().connect(endpoint);
    clients[i]->stream.handshake(ssl::stream_base::client);
    net::write(clients[i]->stream,
               net::buffer(std::string_view("GET /one HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_EQ(read(*clients[i]), "/one") << i;
  }
  // One thread for each connection would add about 299, far above the 64 allowed for workers that
  // were busy at the same moment.
  EXPECT_LT(ThreadCount() - before, 64) << kCount << " idle TLS connections";

  // Two requests in one record, after which the connection parks again: both are answered,
  // and no input is left waiting where polling the socket cannot see it.
  for (auto& c : clients) {
    net::write(c->stream,
               net::buffer(std::string_view(
                   "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  // Reading starts only after every client has sent, so many connections become ready together.
  for (auto& c : clients) {
    ASSERT_EQ(read(*c), "/a");
    ASSERT_EQ(read(*c), "/b");
  }
  for (auto& c : clients) {
    net::write(c->stream, net::buffer(std::string_view("GET /c HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  // A connection that had parked with unread input, or was never watched again, would hang or fail
  // here.
  for (auto& c : clients) ASSERT_EQ(read(*c), "/c");
}

TEST_F(HttpTlsTest, RefusesOldProtocolsAndBadKeys) {
  auto l = Listener::ListenTLS("127.0.0.1", "0", cert_, key_);
  ASSERT_TRUE(l.ok()) << l.error().message();
  TestServer server(std::move(l).value(), [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  namespace net = boost::asio;
  namespace ssl = boost::asio::ssl;
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  // At its default security level a recent OpenSSL refuses TLS 1.1 on the client side. Level 0
  // lets the client offer it, so that the refusal tested is the server's.
  SSL_CTX_set_security_level(ctx.native_handle(), 0);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_1_VERSION);
  ssl::stream<net::ip::tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect(
      net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  EXPECT_TRUE(ec) << "a TLS 1.1 handshake must fail";

  auto missing = Listener::ListenTLS("127.0.0.1", "0", dir_ + "/none.pem", key_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none.pem: no such file or directory");

  // Of the same type and curve as the right key, so only the key values differ and the mismatch
  // shows while the key is loaded.
  std::string other_key = dir_ + "/other.pem";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1"
                         " -out " +
                         other_key + " >/dev/null 2>&1")
                            .c_str()),
            0);
  auto mismatch = Listener::ListenTLS("127.0.0.1", "0", cert_, other_key);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "tls: private key does not match public key");
}

// A client that stalls in the handshake must be dropped at the head deadline, and this everyday
// event must not put a handshake line in the log.
TEST_F(HttpTlsTest, StalledHandshakeEndsAtTheHeadDeadlineWithoutNoise) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetSink(std::make_unique<CapturingSink>(&lines, &mu));
  {
    auto l = Listener::ListenTLS("127.0.0.1", "0", cert_, key_);
    ASSERT_TRUE(l.ok()) << l.error().message();
    ServerOptions o = Patient();
    o.read_header_timeout = milliseconds(300);
    (*l)->SetOptions(o);
    // Read now, because the listener is moved into the server on the next line.
    std::uint16_t port = PortOf(**l);
    TestServer server(std::move(l).value(),
                      [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
    // Silent from the start, and stopping after the first bytes of a client hello.
    for (std::string_view sent : {std::string_view(), std::string_view("\x16\x03\x01\x02")}) {
      // The second text is four bytes, less than the five of a TLS record header, so the server
      // has no complete record and must go on waiting.
      RawClient client(port);
      ASSERT_TRUE(client.Send(sent));
      auto start = Clock::now();
      EXPECT_TRUE(client.ReadToClose().has_value()) << "the handshake holds its connection";
      // The deadline is 300 ms, but it runs from accept while this clock starts after the send, so
      // 50 ms of slack is allowed.
      EXPECT_GE(Since(start).count(), 250);
    }
  }
  // The sink points at `lines` and `mu`, so it has to be replaced before they go out of scope.
  log::SetSink(nullptr);
  std::lock_guard lock(mu);
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("handshake"), std::string::npos) << line;
}

TEST(HttpServerOptionsTest, ParseTimeout) {
  // Covers a bare number as seconds, fractions, and several units in one text: "2h0m1s" is 7200000
  // + 0 + 1000.
  const std::pair<std::string_view, std::int64_t> good[] = {
      {"0", 0},          {"60s", 60000}, {"5m", 300000}, {"1m30s", 90000},    {"250ms", 250},
      {"1.5h", 5400000}, {"90", 90000},  {"0.5", 500},   {"2h0m1s", 7201000},
  };
  for (const auto& [text, ms] : good) {
    auto d = ParseTimeout(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.error().message();
    EXPECT_EQ(d->count(), ms) << text;
  }
  // Among these, "1m30" leaves out a unit after one was used, "10 s" has a space where the unit
  // belongs, and "99999h" is beyond the limit of a year, 8760 hours.
  for (std::string_view bad : {"", "s", "5x", "-1s", "1m30", "10 s", "1e3s", "99999h"}) {
    auto d = ParseTimeout(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().message(), "invalid duration \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace dirvane::http

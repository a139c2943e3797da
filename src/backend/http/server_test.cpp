#include "backend/http/server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/http/internal/test_server.h"
#include "backend/http/request.h"
#include "backend/log/log.h"

namespace dirvane::http {
namespace {

using testing::CapturingSink;
using testing::Client;
using testing::Field;
using testing::HasField;
using testing::Pattern;
using testing::Response;
using testing::TempDir;
using testing::TestServer;

// Echoes what the handler sees of the request, one item per line.
void EchoRequest(ResponseWriter& w, Request& r) {
  std::string out;
  out += r.Method() + "\n" + r.Path() + "\n" + r.RawPath() + "\n" + r.RawQuery() + "\n";
  out += r.Query("q") + "\n" + r.Cookie("auth").value_or("<none>") + "\n";
  out += r.RemoteAddr() + "\n" + r.Host() + "\n";
  (void)w.Write(out);
}

TEST(HttpServerTest, KeepAliveServesSeveralRequestsAndLabelsBodies) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/binary") {
      (void)w.Write(std::string("\x00\x01\x02", 3));
    } else {
      (void)w.Write("hello");
    }
  });
  Client c(server.port());
  Response first = c.Get("/text");
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "hello");
  EXPECT_EQ(Field(first, "Content-Length"), "5");
  EXPECT_EQ(Field(first, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(Field(first, "Date").empty());

  Response second = c.Get("/binary");
  EXPECT_EQ(second.body(), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(Field(second, "Content-Type"), "application/octet-stream");

  // Two requests sent back to back are answered in order.
  c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /binary HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "hello");
  EXPECT_EQ(c.Read().body().size(), 3u);
}

TEST(HttpServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  {
    Client c(server.port());
    c.Send("GET / HTTP/1.0\r\n\r\n");
    Response res = c.Read();
    EXPECT_EQ(res.body(), "ok");
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(server.port());
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Response res = c.Read();
    EXPECT_EQ(Field(res, "Connection"), "keep-alive");
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.Read().body(), "ok");
  }
  {
    Client c(server.port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    Response res = c.Read();
    EXPECT_EQ(Field(res, "Connection"), "close");
    EXPECT_TRUE(c.Closed());
  }
}

TEST(HttpServerTest, BlockedHandlerAndIdleConnectionsDoNotStopOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/block") {
      entered.set_value();
      released.wait();
    }
    (void)w.Write(r.Path());
  });

  Client blocked(server.port());
  blocked.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();

  // Idle keep-alive connections hold nothing but their own thread.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Client>(server.port()));
    EXPECT_EQ(idle.back()->Get("/warm").body(), "/warm");
  }
  Client other(server.port());
  EXPECT_EQ(other.Get("/fast").body(), "/fast");

  release.set_value();
  EXPECT_EQ(blocked.Read().body(), "/block");
}

TEST(HttpServerTest, StreamedRequestBodyArrivesIntact) {
  TestServer server([](ResponseWriter& w, Request& r) {
    std::string got;
    char buf[1000];  // far smaller than the body and than the server's read buffer
    while (true) {
      errors::Result<std::size_t> n = r.ReadBody(buf, sizeof buf);
      if (!n.ok()) {
        w.WriteHeader(500);
        (void)w.Write(n.error().message());
        return;
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    (void)w.Write(got == Pattern(3 << 20) ? "intact" : "damaged " + std::to_string(got.size()));
  });
  std::string body = Pattern(3 << 20);

  Client c(server.port());
  c.Send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n");
  c.Send(body);
  EXPECT_EQ(c.Read().body(), "intact");

  // The same bytes in chunks of uneven sizes, on the same connection.
  c.Send("PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::size_t pos = 0;
  for (std::size_t size = 1; pos < body.size(); size = size * 3 + 7) {
    std::size_t n = std::min(size, body.size() - pos);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    c.Send(line);
    c.Send(std::string_view(body).substr(pos, n));
    c.Send("\r\n");
    pos += n;
  }
  c.Send("0\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "intact");
}

TEST(HttpServerTest, ExpectContinueIsAnsweredOnFirstRead) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/ignore") {
      w.WriteHeader(403);
      return;
    }
    errors::Result<std::string> body = r.ReadAllBody(1 << 20);
    (void)w.Write(body.ok() ? *body : body.error().message());
  });
  {
    Client c(server.port());
    c.Send("POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("hello");
    Response res = c.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "hello");
  }
  {
    // A handler that refuses without reading never invites the body, and the connection
    // cannot be reused since the body may still come.
    Client c(server.port());
    c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    Response res = c.Read();
    EXPECT_EQ(res.result_int(), 403);
    EXPECT_EQ(Field(res, "Connection"), "close");
    EXPECT_TRUE(c.Closed());
  }
}

TEST(HttpServerTest, UnreadBodyIsDrainedWithinBound) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.Write("done"); });
  {
    Client c(server.port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(c.Read().body(), "done");
    EXPECT_EQ(c.Get("/again").body(), "done");
  }
  {
    Client c(server.port());
    std::string big(600 * 1024, 'x');
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n");
    c.Send(big);
    Response res = c.Read();
    EXPECT_EQ(res.body(), "done");
    EXPECT_EQ(Field(res, "Connection"), "close");
    EXPECT_TRUE(c.Closed());
  }
}

TEST(HttpServerTest, ResponsesStreamWhenLargeFlushedOrDeclared) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/big") {
      for (int i = 0; i < 100; ++i)
        (void)w.Write(std::string(1024, static_cast<char>('a' + i % 26)));
    } else if (r.Path() == "/declared") {
      w.Header().Set("Content-Length", "100000");
      for (int i = 0; i < 100; ++i) (void)w.Write(std::string(1000, 'd'));
      EXPECT_FALSE(w.Write("x").ok()) << "writing past the declared length must fail";
    } else if (r.Path() == "/flush") {
      (void)w.Write("a");
      EXPECT_TRUE(w.Flush().ok());
      (void)w.Write("b");
    } else if (r.Path() == "/nocontent") {
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x").ok());
    } else {
      w.Header().Set("Content-Type", "text/html");
      w.Header().Set("X-Late", "before");
      w.WriteHeader(201);
      w.Header().Set("X-Late", "after");
      (void)w.Write("<p>");
    }
  });
  Client c(server.port());

  Response big = c.Get("/big");
  EXPECT_EQ(Field(big, "Transfer-Encoding"), "chunked");
  EXPECT_FALSE(HasField(big, "Content-Length"));
  ASSERT_EQ(big.body().size(), 100u * 1024);
  EXPECT_EQ(big.body()[99 * 1024], 'a' + 99 % 26);

  Response declared = c.Get("/declared");
  EXPECT_EQ(Field(declared, "Content-Length"), "100000");
  EXPECT_FALSE(HasField(declared, "Transfer-Encoding"));
  EXPECT_EQ(declared.body(), std::string(100000, 'd'));

  Response flushed = c.Get("/flush");
  EXPECT_EQ(Field(flushed, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(flushed.body(), "ab");

  Response none = c.Get("/nocontent");
  EXPECT_EQ(none.result_int(), 204);
  EXPECT_FALSE(HasField(none, "Content-Length"));

  Response other = c.Get("/other");
  EXPECT_EQ(other.result_int(), 201);
  EXPECT_EQ(Field(other, "Content-Type"), "text/html");
  EXPECT_EQ(Field(other, "X-Late"), "before");

  c.Send("HEAD /other HTTP/1.1\r\nHost: x\r\n\r\n");
  Response head = c.Read(/*head=*/true);
  EXPECT_EQ(Field(head, "Content-Length"), "3");
  EXPECT_TRUE(head.body().empty());
  // Nothing of the body was sent: the next answer parses cleanly.
  EXPECT_EQ(c.Get("/flush").body(), "ab");
}

TEST(HttpServerTest, RequestViewDecodesPathQueryAndCookies) {
  TestServer server(EchoRequest);
  Client c(server.port());
  Response res =
      c.Get("/a%20b/c%2Fd|[1]?q=x+y%21&q=2", "Cookie: theme=dark; auth=\"tok.en.x\"\r\n");
  std::string body = res.body();
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(body.substr(pos, nl - pos));
  }
  ASSERT_EQ(lines.size(), 8u) << body;
  EXPECT_EQ(lines[0], "GET");
  EXPECT_EQ(lines[1], "/a b/c/d|[1]");
  EXPECT_EQ(lines[2], "/a%20b/c%2Fd|[1]");
  EXPECT_EQ(lines[3], "q=x+y%21&q=2");
  EXPECT_EQ(lines[4], "x y!");
  EXPECT_EQ(lines[5], "tok.en.x");
  EXPECT_TRUE(lines[6].starts_with("127.0.0.1:")) << lines[6];
  EXPECT_EQ(lines[7], "test");
}

TEST(HttpServerTest, MalformedRequestsAreRefused) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.Write("reached"); });
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET /bad%zzescape HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 needs a Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n\r\n", 417},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'b') + "\r\n\r\n", 431},
  };
  for (const Case& tc : cases) {
    Client c(server.port());
    c.Send(tc.request);
    Response res = c.Read();
    EXPECT_EQ(res.result_int(), tc.status) << tc.request.substr(0, 40);
    EXPECT_EQ(Field(res, "Connection"), "close");
    EXPECT_TRUE(c.Closed());
  }
  Client c(server.port());
  EXPECT_EQ(c.Get("/").body(), "reached");
}

TEST(HttpServerTest, HandlerExceptionAnswers500AndServingGoesOn) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetSink(std::make_unique<CapturingSink>(&lines, &mu));
  {
    TestServer server([](ResponseWriter& w, Request& r) {
      if (r.Path() == "/throw") throw std::runtime_error("boom");
      (void)w.Write("fine");
    });
    Client c(server.port());
    Response res = c.Get("/throw");
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_TRUE(c.Closed());
    Client d(server.port());
    EXPECT_EQ(d.Get("/").body(), "fine");
  }
  log::SetSink(nullptr);
  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("http: panic serving 127.0.0.1:"), std::string::npos);
  EXPECT_NE(lines.front().find(": boom"), std::string::npos) << lines.front();
}

class HttpSendFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    path_ = dir_ + "/data.bin";
    content_ = Pattern(200 * 1024);
    std::ofstream(path_, std::ios::binary) << content_;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Sends bytes [100, end) of the file, declaring the length unless `chunked`.
  HttpHandler FileHandler() {
    return [this](ResponseWriter& w, Request& r) {
      int fd = ::open(path_.c_str(), O_RDONLY);
      if (r.Path() == "/declared") {
        w.Header().Set("Content-Length", std::to_string(content_.size() - 100));
      }
      errors::Error err = w.SendFile(fd, 100, static_cast<std::int64_t>(content_.size() - 100));
      EXPECT_TRUE(err.ok()) << err.message();
      ::close(fd);
    };
  }

  std::string dir_, path_, content_;
};

TEST_F(HttpSendFileTest, SendFileStreamsTheRange) {
  TestServer server(FileHandler());
  Client c(server.port());
  Response declared = c.Get("/declared");
  EXPECT_EQ(Field(declared, "Content-Length"), std::to_string(content_.size() - 100));
  EXPECT_EQ(Field(declared, "Content-Type"), "application/octet-stream");
  EXPECT_TRUE(declared.body() == content_.substr(100));
  Response chunked = c.Get("/chunked");
  EXPECT_EQ(Field(chunked, "Transfer-Encoding"), "chunked");
  EXPECT_TRUE(chunked.body() == content_.substr(100));
}

TEST(HttpListenerTest, AddressAndCloseUnblockServe) {
  auto l = Listener::ListenTCP("127.0.0.1", "0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::string addr = (*l)->Address();
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");
  TestServer server(std::move(l).value(), [](ResponseWriter&, Request&) {});
  server.Stop();
  EXPECT_EQ(server.served().message(), kServerClosed);

  auto closed_first = Listener::ListenTCP("127.0.0.1", "0");
  ASSERT_TRUE(closed_first.ok());
  (*closed_first)->Close();
  EXPECT_EQ((*closed_first)->Serve(std::make_shared<const HttpHandler>()).message(), kServerClosed);

  auto any = Listener::ListenTCP("", "0");
  ASSERT_TRUE(any.ok()) << any.error().message();
  std::string any_addr = (*any)->Address();
  EXPECT_TRUE(any_addr.starts_with("[::]:") || any_addr.starts_with("0.0.0.0:")) << any_addr;
  auto named = Listener::ListenTCP("localhost", "0");
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_TRUE((*named)->Address().starts_with("127.0.0.1:")) << (*named)->Address();

  auto v6 = Listener::ListenTCP("::1", "0");
  if (v6.ok()) {
    EXPECT_TRUE((*v6)->Address().starts_with("[::1]:")) << (*v6)->Address();
  }
}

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
  std::string dir = TempDir();
  std::string path = dir + "/dv.sock";
  auto l = Listener::ListenUnix(path, 0600);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ((*l)->Address(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    TestServer server(std::move(l).value(), EchoRequest);
    Client c(path);
    Response res = c.Get("/x");
    std::string body = res.body();
    EXPECT_NE(body.find("\n@\n"), std::string::npos) << body;
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "closing removes the socket file";

  auto missing = Listener::ListenUnix(dir + "/no/such/dir.sock", 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "listen unix " + dir + "/no/such/dir.sock: bind: no such file or directory");
  ::rmdir(dir.c_str());
}

class HttpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -days 1 -subj /CN=localhost -keyout " +
        key_ + " -out " + cert_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string dir_, cert_, key_;
};

TEST_F(HttpTlsTest, ServesHttp11OverTls12OrLater) {
  auto l = Listener::ListenTLS("127.0.0.1", "0", cert_, key_);
  ASSERT_TRUE(l.ok()) << l.error().message();
  TestServer server(std::move(l).value(), [](ResponseWriter& w, Request& r) {
    if (r.Path() == "/file") {
      std::string data = Pattern(100000);
      char tmpl[] = "/tmp/dv_tls_file_XXXXXX";
      int fd = mkstemp(tmpl);
      (void)!::write(fd, data.data(), data.size());
      ::unlink(tmpl);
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
  ctx.set_verify_mode(ssl::verify_none);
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
  net::write(stream, net::buffer(req));
  boost::beast::flat_buffer buf;
  Response res;
  boost::beast::http::read(stream, buf, res);
  EXPECT_EQ(res.body(), "secure");
  Response file;
  boost::beast::http::read(stream, buf, file);
  EXPECT_TRUE(file.body() == Pattern(100000).substr(10));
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

}  // namespace
}  // namespace dirvane::http

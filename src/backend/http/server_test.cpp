#include "backend/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/http/internal/poller.h"
#include "backend/http/internal/test_server.h"
#include "backend/http/request.h"
#include "backend/log/log.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::http {
namespace {

using testing::CapturingSink;
using testing::Client;
using testing::Field;
using testing::HasField;
using testing::Pattern;
using testing::Response;
using testing::TestServer;

// Echoes what the handler sees of the request, one item per line.
void EchoRequest(ResponseWriter& w, Request& r) {
  std::string out;
  out += r.Method() + "\n" + r.Path() + "\n" + r.RawPath() + "\n" + r.RawQuery() + "\n";
  out += r.Query("q") + "\n" + r.Cookie("auth").value_or("<none>") + "\n";
  out += r.RemoteAddr() + "\n" + r.Host() + "\n";
  (void)w.Write(out);
}

TEST(HttpServerTest, HandlerSeesWhenItsClientLeaves) {
  std::promise<bool> before, after;
  std::promise<void> closed;
  auto closed_future = closed.get_future().share();
  TestServer server([&](ResponseWriter& w, Request& r) {
    before.set_value(r.PeerGone());
    closed_future.wait();
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
      gone = r.PeerGone();
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    after.set_value(gone);
    w.WriteHeader(200);
  });
  {
    Client client(server.port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(before.get_future().get());  // still connected while the handler runs
  }
  closed.set_value();
  EXPECT_TRUE(after.get_future().get());
  EXPECT_FALSE(Request().PeerGone());  // a request made without a connection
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

// The threads of this process, from the kernel's own count.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

TEST(HttpServerTest, BlockedHandlersBeyondTheWorkersDoNotStopOthers) {
  // More handlers block at once than the server starts workers, so it must add some.
  const int blocking = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 8;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/block") {
      {
        std::lock_guard lock(mu);
        ++entered;
      }
      cv.notify_all();
      released.wait();
    }
    (void)w.Write(r.Path());
  });

  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < blocking; ++i) {
    blocked.push_back(std::make_unique<Client>(server.port()));
    blocked.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered == blocking; }))
        << entered << " of " << blocking << " handlers started";
  }
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Client>(server.port()));
    EXPECT_EQ(idle.back()->Get("/warm").body(), "/warm");
  }
  Client other(server.port());
  EXPECT_EQ(other.Get("/fast").body(), "/fast");

  release.set_value();
  for (auto& c : blocked) EXPECT_EQ(c->Read().body(), "/block");
  // The kept-alive connections were parked meanwhile and are served again.
  for (auto& c : idle) EXPECT_EQ(c->Get("/again").body(), "/again");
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
    dir_ = tmp_.path();
    path_ = dir_ + "/data.bin";
    content_ = Pattern(200 * 1024);
    std::ofstream(path_, std::ios::binary) << content_;
  }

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

  testutil::TempTree tmp_;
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
  testutil::TempTree tmp;
  std::string dir = tmp.path();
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
  struct TlsClient {
    TlsClient(net::io_context& ioc, ssl::context& ctx) : stream(ioc, ctx) {}
    Stream stream;
    boost::beast::flat_buffer buf;
  };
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
  const int before = ThreadCount();

  constexpr int kCount = 300;
  for (int i = 1; i < kCount; ++i) {
    clients.push_back(std::make_unique<TlsClient>(ioc, ctx));
    clients[i]->stream.next_layer().connect(endpoint);
    clients[i]->stream.handshake(ssl::stream_base::client);
    net::write(clients[i]->stream,
               net::buffer(std::string_view("GET /one HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_EQ(read(*clients[i]), "/one") << i;
  }
  EXPECT_LT(ThreadCount() - before, 64) << kCount << " idle TLS connections";

  // Two requests in one record, after which the connection parks again: both are answered,
  // and no input is left waiting where polling the socket cannot see it.
  for (auto& c : clients) {
    net::write(c->stream,
               net::buffer(std::string_view(
                   "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  for (auto& c : clients) {
    ASSERT_EQ(read(*c), "/a");
    ASSERT_EQ(read(*c), "/b");
  }
  for (auto& c : clients) {
    net::write(c->stream, net::buffer(std::string_view("GET /c HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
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

// --- deadlines and the connection cap

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// No test waits longer than this for something that must happen.
constexpr milliseconds kPatience{10000};

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// A loopback client on a bare socket whose every wait is bounded, so a server that never
// answers fails the test instead of hanging it.
class RawClient {
 public:
  // A small `rcvbuf` makes the client a slow reader whose window fills quickly.
  explicit RawClient(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    EXPECT_TRUE(connected_) << "connect: " << std::strerror(errno);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the server no longer takes bytes.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether bytes or the end of the stream are waiting, after at most `wait`.
  bool Readable(milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  // Up to `n` bytes, waiting at most `wait`; "" at the end of the stream or on a time-out.
  std::string ReadSome(std::size_t n, milliseconds wait = kPatience) {
    if (!Readable(wait)) return {};
    std::string buf(n, '\0');
    ssize_t got = ::recv(fd_, buf.data(), n, 0);
    buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buf;
  }

  // Everything until the server closes, or nullopt when it has not closed within `wait`.
  std::optional<std::string> ReadToClose(milliseconds wait = kPatience) {
    std::string out;
    auto deadline = Clock::now() + wait;
    while (true) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !Readable(left)) return std::nullopt;
      char buf[16 * 1024];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;  // end of stream or reset: closed either way
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // One answer with a Content-Length body, or "" on a time-out or close.
  std::string ReadResponse() {
    while (true) {
      std::size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        std::size_t at = pending_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(pending_.substr(at + 16));
        if (pending_.size() >= end + 4 + length) {
          std::string res = pending_.substr(0, end + 4 + length);
          pending_.erase(0, res.size());
          return res;
        }
      }
      std::string more = ReadSome(64 * 1024);
      if (more.empty()) return {};
      pending_ += more;
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

std::unique_ptr<Listener> LoopbackWith(const ServerOptions& options) {
  auto l = Listener::ListenTCP("127.0.0.1", "0");
  EXPECT_TRUE(l.ok()) << l.error().message();
  (*l)->SetOptions(options);
  return std::move(l).value();
}

// Long enough that only the deadline under test can end a connection.
ServerOptions Patient() {
  ServerOptions o;
  o.read_header_timeout = o.idle_timeout = o.read_timeout = o.write_timeout = kPatience * 3;
  return o;
}

std::uint16_t PortOf(const Listener& l) {
  std::string addr = l.Address();
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HttpDeadlineTest, SilentClientsAreClosedAtTheirDeadline) {
  struct Case {
    std::string name;
    milliseconds ServerOptions::*timeout;
    bool request_first;  // idle between requests rather than silent from the start
  } cases[] = {
      {"never sends a request", &ServerOptions::read_header_timeout, false},
      {"idles after a request", &ServerOptions::idle_timeout, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = Patient();
    o.*c.timeout = milliseconds(300);
    auto l = LoopbackWith(o);
    std::uint16_t port = PortOf(*l);
    TestServer server(std::move(l), [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    RawClient client(port);
    if (c.request_first) {
      ASSERT_TRUE(client.Send(kGet));
      EXPECT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 200 OK"));
    }
    auto start = Clock::now();
    std::optional<std::string> rest = client.ReadToClose();
    ASSERT_TRUE(rest.has_value()) << "the connection stayed open";
    EXPECT_EQ(*rest, "") << "an idle connection is closed without an answer";
    EXPECT_GE(Since(start).count(), 250);
  }
}

TEST(HttpDeadlineTest, TricklingHeadIsCutAtTheHeadDeadline) {
  ServerOptions o = Patient();
  o.read_header_timeout = milliseconds(400);
  auto l = LoopbackWith(o);
  std::uint16_t port = PortOf(*l);
  TestServer server(std::move(l), [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  RawClient client(port);
  // A keep-alive request first: the deadline of the next head counts from its first byte.
  ASSERT_TRUE(client.Send(kGet));
  ASSERT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 200 OK"));
  auto start = Clock::now();
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  // A header line every 50 ms: bytes keep coming, the head never ends.
  while (Since(start) < kPatience && !client.Readable(milliseconds(50))) {
    if (!client.Send("X-Pad: 1\r\n")) break;
  }
  std::optional<std::string> answer = client.ReadToClose();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 408 Request Timeout\r\n")) << *answer;
  EXPECT_GE(Since(start).count(), 350);
  EXPECT_LT(Since(start), kPatience);
}

TEST(HttpDeadlineTest, BodyThatStopsIsCutWhileOneThatMovesCompletes) {
  std::mutex mu;
  std::vector<std::string> outcomes;
  ServerOptions o = Patient();
  o.read_timeout = milliseconds(300);
  auto l = LoopbackWith(o);
  std::uint16_t port = PortOf(*l);
  TestServer server(std::move(l), [&](ResponseWriter& w, Request& r) {
    std::size_t total = 0;
    char buf[4096];
    std::string outcome;
    while (true) {
      errors::Result<std::size_t> n = r.ReadBody(buf, sizeof buf);
      if (!n.ok()) {
        outcome = n.error().message();
        break;
      }
      if (*n == 0) {
        outcome = std::to_string(total);
        break;
      }
      total += *n;
    }
    {
      std::lock_guard lock(mu);
      outcomes.push_back(outcome);
    }
    (void)w.Write(outcome);
  });

  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 2000000000\r\n\r\n";
    {
      // Declares far more than it sends, then falls silent.
      RawClient client(port);
      ASSERT_TRUE(client.Send(head));
      ASSERT_TRUE(client.Send(chunked ? "400\r\n" + std::string(1024, 'a') + "\r\n"
                                      : std::string(1024, 'a')));
      auto start = Clock::now();
      std::optional<std::string> answer = client.ReadToClose();
      ASSERT_TRUE(answer.has_value()) << "a stalled body holds its connection";
      EXPECT_GE(Since(start).count(), 250);
      std::lock_guard lock(mu);
      ASSERT_FALSE(outcomes.empty());
      EXPECT_EQ(outcomes.back(), "read: i/o timeout");
    }
    {
      // One byte every 100 ms for 1.5 s: five times the deadline, but always moving.
      std::string moving = chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 15\r\n";
      RawClient client(port);
      ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: x\r\n" + moving + "\r\n"));
      for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        ASSERT_TRUE(client.Send(chunked ? "1\r\nb\r\n" : "b"));
      }
      if (chunked) {
        ASSERT_TRUE(client.Send("0\r\n\r\n"));
      }
      std::string answer = client.ReadResponse();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\n15")) << answer;
    }
  }
}

class HttpWriteDeadlineTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = 6 << 20;

  void SetUp() override {
    content_ = Pattern(kSize, 77);
    char tmpl[] = "/tmp/dv_write_deadline_XXXXXX";
    fd_ = mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    ::unlink(tmpl);
    ASSERT_EQ(::write(fd_, content_.data(), content_.size()), static_cast<ssize_t>(kSize));
  }
  void TearDown() override { ::close(fd_); }

  // "/write" streams the content through Write in pieces, "/file" sends it from the file.
  HttpHandler Handler() {
    return [this](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Length", std::to_string(kSize));
      errors::Error err;
      if (r.Path() == "/file") {
        err = w.SendFile(fd_, 0, static_cast<std::int64_t>(kSize));
      } else {
        for (std::size_t at = 0; at < kSize && err.ok(); at += 64 * 1024) {
          err = w.Write(std::string_view(content_).substr(at, 64 * 1024));
        }
      }
      std::lock_guard lock(mu_);
      errors_.push_back(err.ok() ? "ok" : err.message());
    };
  }

  std::string LastOutcome() {
    std::lock_guard lock(mu_);
    return errors_.empty() ? "" : errors_.back();
  }

  std::string content_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(HttpWriteDeadlineTest, SlowReaderCompletesAndStalledReaderIsCut) {
  ServerOptions o = Patient();
  // Long enough that a loaded machine pausing the reader thread now and then does not look
  // like a stall; the slow answer below still outlasts it.
  o.write_timeout = milliseconds(1000);
  auto l = LoopbackWith(o);
  std::uint16_t port = PortOf(*l);
  TestServer server(std::move(l), Handler());
  for (std::string path : {"/write", "/file"}) {
    SCOPED_TRACE(path);
    {
      // A small window read every 8 ms: the answer takes longer than the deadline, and the
      // server waits on this reader all along, yet it never stops for long.
      RawClient client(port, 16 * 1024);
      ASSERT_TRUE(client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string got;
      auto start = Clock::now();
      // The whole answer is its head and then kSize bytes.
      auto complete = [&got] {
        std::size_t head = got.find("\r\n\r\n");
        return head != std::string::npos && got.size() >= head + 4 + kSize;
      };
      while (!complete() && Since(start) < kPatience * 3) {
        std::string more = client.ReadSome(32 * 1024);
        if (more.empty()) break;
        got += more;
        std::this_thread::sleep_for(milliseconds(8));
      }
      std::size_t body = got.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos);
      EXPECT_EQ(got.size() - body - 4, kSize);
      EXPECT_TRUE(got.compare(body + 4, std::string::npos, content_) == 0);
      EXPECT_GT(Since(start).count(), 1100);
      EXPECT_EQ(LastOutcome(), "ok");
    }
    {
      // Takes nothing at all: the write fails after the deadline and the connection ends.
      RawClient client(port, 16 * 1024);
      ASSERT_TRUE(client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto start = Clock::now();
      while (LastOutcome() == "ok" && Since(start) < kPatience) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      EXPECT_LT(Since(start), kPatience) << "a reader that takes nothing holds the thread";
      EXPECT_NE(LastOutcome(), "ok");
    }
  }
}

TEST(HttpConnectionCapTest, IdleConnectionsMakeRoomAndBusyOnesAnswer503) {
  constexpr int kCap = 4;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  ServerOptions o = Patient();
  o.max_connections = kCap;
  auto l = LoopbackWith(o);
  std::uint16_t port = PortOf(*l);
  TestServer server(std::move(l), [&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/block") {
      {
        std::lock_guard lock(mu);
        ++blocked;
      }
      cv.notify_all();
      released.wait();
    }
    (void)w.Write(r.Path());
  });

  // Kept-alive clients fill the table, then a flood of sockets that never send a byte.
  std::vector<std::unique_ptr<RawClient>> kept;
  for (int i = 0; i < kCap; ++i) {
    kept.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(kept.back()->Send(kGet));
    ASSERT_TRUE(kept.back()->ReadResponse().starts_with("HTTP/1.1 200 OK"));
  }
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 3 * kCap; ++i) flood.push_back(std::make_unique<RawClient>(port));
  // The oldest idle connections went first to make room.
  EXPECT_TRUE(kept.front()->ReadToClose().has_value());
  {
    RawClient health(port);
    ASSERT_TRUE(health.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(health.ReadResponse().ends_with("\r\n\r\n/health"));
  }
  flood.clear();
  kept.clear();
  // Until the server has seen them go they still fill the table, as closing ones, and a
  // request arriving meanwhile would be refused rather than served.
  const auto patience = std::chrono::steady_clock::now() + kPatience;
  while (server.listener().OpenConnections() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), patience) << server.listener().OpenConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Every connection in the middle of a request: a newcomer is told to retry.
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < kCap; ++i) {
    busy.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(busy.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return blocked == kCap; }));
  }
  {
    RawClient refused(port);
    (void)refused.Send(kGet);
    std::optional<std::string> answer = refused.ReadToClose();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *answer;
    EXPECT_NE(answer->find("\r\nRetry-After: 1\r\n"), std::string::npos) << *answer;
    EXPECT_NE(answer->find("\r\nConnection: close\r\n"), std::string::npos) << *answer;
  }
  release.set_value();
  for (auto& c : busy) EXPECT_TRUE(c->ReadResponse().ends_with("\r\n\r\n/block"));
  busy.clear();
  // The busy ones were kept alive and are idle now, so room is made again.
  RawClient after(port);
  ASSERT_TRUE(after.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(after.ReadResponse().ends_with("\r\n\r\n/after"));
}

TEST(HttpConnectionCapTest, DefaultFitsTheDescriptorLimit) {
  std::size_t cap = DefaultMaxConnections();
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max) << "the soft limit is raised to the hard one";
  EXPECT_GE(cap, 1u);
  EXPECT_LE(cap, 10000u);
  rlim_t reserve = std::max<rlim_t>(64, lim.rlim_cur / 8);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > reserve) {
    EXPECT_LE(cap, lim.rlim_cur - reserve) << "descriptors are kept back for files and accept";
  }
}

TEST(HttpServerOptionsTest, ParseTimeout) {
  const std::pair<std::string_view, std::int64_t> good[] = {
      {"0", 0},          {"60s", 60000}, {"5m", 300000}, {"1m30s", 90000},    {"250ms", 250},
      {"1.5h", 5400000}, {"90", 90000},  {"0.5", 500},   {"2h0m1s", 7201000},
  };
  for (const auto& [text, ms] : good) {
    auto d = ParseTimeout(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.error().message();
    EXPECT_EQ(d->count(), ms) << text;
  }
  for (std::string_view bad : {"", "s", "5x", "-1s", "1m30", "10 s", "1e3s", "99999h"}) {
    auto d = ParseTimeout(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().message(), "invalid duration \"" + std::string(bad) + "\"");
  }
}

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
    std::uint16_t port = PortOf(**l);
    TestServer server(std::move(l).value(),
                      [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
    // Silent from the start, and stopping after the first bytes of a client hello.
    for (std::string_view sent : {std::string_view(), std::string_view("\x16\x03\x01\x02")}) {
      RawClient client(port);
      ASSERT_TRUE(client.Send(sent));
      auto start = Clock::now();
      EXPECT_TRUE(client.ReadToClose().has_value()) << "the handshake holds its connection";
      EXPECT_GE(Since(start).count(), 250);
    }
  }
  log::SetSink(nullptr);
  std::lock_guard lock(mu);
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("handshake"), std::string::npos) << line;
}

TEST(HttpParkingTest, IdleKeptAliveConnectionsHoldNoThread) {
  // Raises the soft descriptor limit for the clients here as the server does for itself.
  std::size_t room = DefaultMaxConnections();
  const std::size_t count = std::min<std::size_t>(2000, room / 2 > 100 ? room / 2 - 100 : 1);
  ASSERT_GE(count, 500u) << "too few descriptors for the test";
  TestServer server([](ResponseWriter& w, Request& r) { (void)w.Write(r.Path()); });
  {
    RawClient warm(server.port());
    ASSERT_TRUE(warm.Send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(warm.ReadResponse().ends_with("/warm"));
  }
  const int before = ThreadCount();

  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(idle.back()->Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
  }
  for (std::size_t i = 0; i < count; ++i)
    ASSERT_TRUE(idle[i]->ReadResponse().ends_with("/first")) << i;

  // Far fewer than one per connection; a few may start while the requests arrive at once.
  EXPECT_LT(ThreadCount() - before, 64) << count << " idle connections";
  Client other(server.port());
  EXPECT_EQ(other.Get("/fast").body(), "/fast");
  // Every one of them is still served, in any order of arrival.
  for (std::size_t i = count; i-- > 0;) {
    ASSERT_TRUE(idle[i]->Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
  }
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(idle[i]->ReadResponse().ends_with("/second")) << i;
  }
}

TEST(HttpParkingTest, ClosingConnectionsLingerWithoutHoldingWorkers) {
  TestServer server([](ResponseWriter& w, Request& r) { (void)w.Write(r.Path()); });
  {
    RawClient warm(server.port());
    ASSERT_TRUE(warm.Send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(warm.ReadResponse().ends_with("/warm"));
  }
  const std::size_t before = internal::Poller::Get().workers();

  // Each answer closes its connection, and the server then reads away late input for a while
  // before letting go; the clients here neither close nor send more.
  constexpr int kCount = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kCount; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->Send("GET /bye HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  for (auto& c : clients) {
    EXPECT_TRUE(c->ReadResponse().ends_with("/bye"));
    EXPECT_TRUE(c->ReadToClose().has_value()) << "the answer ends the stream";
  }
  EXPECT_LT(internal::Poller::Get().workers() - before, 32u)
      << "workers were held by " << kCount << " lingering connections";
  Client other(server.port());
  EXPECT_EQ(other.Get("/fast").body(), "/fast");
}

}  // namespace
}  // namespace dirvane::http

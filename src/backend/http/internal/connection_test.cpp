// A connection's life through the listener: requests one after another, their bodies, the
// answers, and the deadlines that end connections whose client stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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
using testing::Field;
using testing::HasField;
using testing::kGet;
using testing::kPatience;
using testing::LoopbackWith;
using testing::milliseconds;
using testing::Patient;
using testing::Pattern;
using testing::PortOf;
using testing::RawClient;
using testing::Response;
using testing::Since;
using testing::TestServer;

// The promises fix the order: the handler checks while the client is connected, then waits until
// the client's scope has ended before it checks again.
TEST(HttpServerTest, HandlerSeesWhenItsClientLeaves) {
  std::promise<bool> before, after;
  std::promise<void> closed;
  auto closed_future = closed.get_future().share();
  TestServer server([&](ResponseWriter& w, Request& r) {
    before.set_value(r.PeerGone());
    closed_future.wait();
    bool gone = false;
    // The disconnect may take a moment to show, so the handler polls for up to 1000 times 10 ms,
    // about ten seconds, and reports false after that.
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

// The handler sets no header fields, so the length, type and date checked here are the ones the
// server adds to a buffered answer.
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
  // The length 3 is spelled out because the text starts with a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(second.body(), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(Field(second, "Content-Type"), "application/octet-stream");

  // Two requests sent back to back are answered in order.
  c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /binary HTTP/1.1\r\nHost: x\r\n\r\n");
  // The two bodies differ, so answers in the wrong order would fail here.
  EXPECT_EQ(c.Read().body(), "hello");
  EXPECT_EQ(c.Read().body().size(), 3u);
}

// Covers both defaults: HTTP/1.0 closes unless the client asks to stay, and HTTP/1.1 stays unless
// the client asks to close.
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
    // A second request on the same socket shows that the connection really stayed open, beyond
    // what the Connection field promises.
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

// Sends the same 3 MiB twice, once with a length and once in chunks, and lets the handler compare
// what it read with the pattern.
TEST(HttpServerTest, StreamedRequestBodyArrivesIntact) {
  TestServer server([](ResponseWriter& w, Request& r) {
    std::string got;
    char buf[1000];  // far smaller than the body and than the server's read buffer
    while (true) {
      errors::Result<std::size_t> n = r.ReadBody(buf, sizeof buf);
      // A read failure is turned into a 500 with its message as the body, so the client side check
      // shows the cause.
      if (!n.ok()) {
        w.WriteHeader(500);
        (void)w.Write(n.error().message());
        return;
      }
      // A successful read of zero bytes marks the end of the body.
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
  // The sizes run 1, 10, 37, 118, 361 and so on, so chunks are both smaller and larger than the
  // handler's buffer. The last one is cut to what remains.
  for (std::size_t size = 1; pos < body.size(); size = size * 3 + 7) {
    std::size_t n = std::min(size, body.size() - pos);
    char line[32];
    // Chunk sizes are written in hex: 37 bytes are announced as "25".
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    c.Send(line);
    c.Send(std::string_view(body).substr(pos, n));
    c.Send("\r\n");
    pos += n;
  }
  // The zero-size chunk ends the body; without it the handler would go on waiting for more.
  c.Send("0\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "intact");
}

TEST(HttpServerTest, ExpectContinueIsAnsweredOnFirstRead) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/ignore") {
      w.WriteHeader(403);
      return;
    }
    // The read is what triggers the interim answer. The limit of 1 MiB is far above the five bytes
    // sent.
    errors::Result<std::string> body = r.ReadAllBody(1 << 20);
    (void)w.Write(body.ok() ? *body : body.error().message());
  });
  {
    Client c(server.port());
    c.Send("POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // Read before the body is sent, which shows that the invitation does not depend on any body
    // bytes having arrived.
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
    // The first answer to arrive is the 403 itself, with no 100 ahead of it.
    EXPECT_EQ(res.result_int(), 403);
    EXPECT_EQ(Field(res, "Connection"), "close");
    EXPECT_TRUE(c.Closed());
  }
}

// The handler never reads the body, so the server has to deal with it: a small one is skipped and
// the connection reused, a large one costs the connection.
TEST(HttpServerTest, UnreadBodyIsDrainedWithinBound) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.Write("done"); });
  {
    Client c(server.port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(c.Read().body(), "done");
    // If the ten digits were left in the stream, they would be taken for the start of this request
    // and the answer would not be "done".
    EXPECT_EQ(c.Get("/again").body(), "done");
  }
  {
    Client c(server.port());
    // 600 KiB is more than the server is willing to skip, so it answers and announces the close.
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

// One handler produces each way of framing an answer, and all requests share one connection, so a
// wrongly framed body would also spoil the answer after it.
TEST(HttpServerTest, ResponsesStreamWhenLargeFlushedOrDeclared) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/big") {
      // 100 pieces of 1 KiB outgrow the 32 KiB response buffer, which forces streaming without a
      // known length.
      for (int i = 0; i < 100; ++i)
        (void)w.Write(std::string(1024, static_cast<char>('a' + i % 26)));
    } else if (r.Path() == "/declared") {
      w.Header().Set("Content-Length", "100000");
      // 100 times 1000 bytes meet the declared length exactly, so the single byte that follows is
      // already too much.
      for (int i = 0; i < 100; ++i) (void)w.Write(std::string(1000, 'd'));
      EXPECT_FALSE(w.Write("x").ok()) << "writing past the declared length must fail";
    } else if (r.Path() == "/flush") {
      (void)w.Write("a");
      // Flushing sends the head while the length is still unknown, so even this two-byte body goes
      // out chunked.
      EXPECT_TRUE(w.Flush().ok());
      (void)w.Write("b");
    } else if (r.Path() == "/nocontent") {
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x").ok());
    } else {
      w.Header().Set("Content-Type", "text/html");
      w.Header().Set("X-Late", "before");
      w.WriteHeader(201);
      // Comes after WriteHeader has fixed the head, so the client must still see "before".
      w.Header().Set("X-Late", "after");
      (void)w.Write("<p>");
    }
  });
  Client c(server.port());

  Response big = c.Get("/big");
  EXPECT_EQ(Field(big, "Transfer-Encoding"), "chunked");
  EXPECT_FALSE(HasField(big, "Content-Length"));
  ASSERT_EQ(big.body().size(), 100u * 1024);
  // Piece 99 is filled with 'a' + 21, which is 'v'. Its first byte shows that the pieces arrived
  // in order up to the last.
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
  // The flag tells the parser not to wait for a body, although the Content-Length of 3, the size
  // of "<p>", announces one.
  Response head = c.Read(/*head=*/true);
  EXPECT_EQ(Field(head, "Content-Length"), "3");
  EXPECT_TRUE(head.body().empty());
  // Nothing of the body was sent: the next answer parses cleanly.
  EXPECT_EQ(c.Get("/flush").body(), "ab");
}

// Each line of the echoed body shows one view of the request, so the checks below go by line
// number.
TEST(HttpServerTest, RequestViewDecodesPathQueryAndCookies) {
  TestServer server(EchoRequest);
  Client c(server.port());
  Response res =
      c.Get("/a%20b/c%2Fd|[1]?q=x+y%21&q=2", "Cookie: theme=dark; auth=\"tok.en.x\"\r\n");
  std::string body = res.body();
  std::vector<std::string> lines;
  // Cuts the body at each newline; text after the last newline would be left out.
  for (std::size_t pos = 0, nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(body.substr(pos, nl - pos));
  }
  ASSERT_EQ(lines.size(), 8u) << body;
  EXPECT_EQ(lines[0], "GET");
  // The path is decoded, so %2F becomes a plain slash, while the next line keeps the target's path
  // as it was sent.
  EXPECT_EQ(lines[1], "/a b/c/d|[1]");
  EXPECT_EQ(lines[2], "/a%20b/c%2Fd|[1]");
  EXPECT_EQ(lines[3], "q=x+y%21&q=2");
  // The query has q twice and the first one counts. Its "x+y%21" decodes to "x y!", with the plus
  // read as a space.
  EXPECT_EQ(lines[4], "x y!");
  // The quotes around the cookie value are not part of it.
  EXPECT_EQ(lines[5], "tok.en.x");
  // The client's port differs from run to run, so only the address in front of it is compared.
  EXPECT_TRUE(lines[6].starts_with("127.0.0.1:")) << lines[6];
  EXPECT_EQ(lines[7], "test");
}

// A refused request must never get to the handler, whose "reached" would come with status 200.
TEST(HttpServerTest, MalformedRequestsAreRefused) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.Write("reached"); });
  // The expected status tells the refusals apart: 400 for bad syntax or a wrong number of Host
  // fields, 417 for an unknown expectation, 431 for an oversized head.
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
    // Each case needs its own connection, because a refusal closes it.
    Client c(server.port());
    c.Send(tc.request);
    Response res = c.Read();
    EXPECT_EQ(res.result_int(), tc.status) << tc.request.substr(0, 40);
    EXPECT_EQ(Field(res, "Connection"), "close");
    EXPECT_TRUE(c.Closed());
  }
  // An ordinary request afterwards shows that the refusals cost only their own connections.
  Client c(server.port());
  EXPECT_EQ(c.Get("/").body(), "reached");
}

TEST(HttpServerTest, HandlerExceptionAnswers500AndServingGoesOn) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink keeps pointers to lines and mu, so both must outlive its installation.
  log::SetSink(std::make_unique<CapturingSink>(&lines, &mu));
  {
    // The inner scope ends the server before the sink is removed, so log lines written while
    // serving are still captured.
    TestServer server([](ResponseWriter& w, Request& r) {
      if (r.Path() == "/throw") throw std::runtime_error("boom");
      (void)w.Write("fine");
    });
    Client c(server.port());
    Response res = c.Get("/throw");
    // The exception comes before the handler wrote anything, so a complete 500 can still be sent.
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_TRUE(c.Closed());
    // The first connection was closed after the exception, so going on takes a new one.
    Client d(server.port());
    EXPECT_EQ(d.Get("/").body(), "fine");
  }
  log::SetSink(nullptr);
  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("http: panic serving 127.0.0.1:"), std::string::npos);
  // The exception's own text ends up in the log line, while the client is only checked for the
  // status.
  EXPECT_NE(lines.front().find(": boom"), std::string::npos) << lines.front();
}

// Puts a 200 KiB file on disk and keeps the same bytes in memory for comparison. The size is well
// over the 32 KiB response buffer, so SendFile has to stream instead of reading the file into the
// buffer.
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
    // The handler uses the fixture through this, so the server must end first, as it does when it
    // is a local of the test body.
    return [this](ResponseWriter& w, Request& r) {
      int fd = ::open(path_.c_str(), O_RDONLY);
      if (r.Path() == "/declared") {
        // 204800 bytes less the skipped 100 make 204700, which must equal the length passed to
        // SendFile.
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
  // The handler set no type, so this one was sniffed from the file's bytes.
  EXPECT_EQ(Field(declared, "Content-Type"), "application/octet-stream");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 200 KiB.
  EXPECT_TRUE(declared.body() == content_.substr(100));
  Response chunked = c.Get("/chunked");
  EXPECT_EQ(Field(chunked, "Transfer-Encoding"), "chunked");
  EXPECT_TRUE(chunked.body() == content_.substr(100));
}

TEST(HttpDeadlineTest, SilentClientsAreClosedAtTheirDeadline) {
  // The member pointer names the one option to shorten, so each case tests its own deadline while
  // the others stay as Patient sets them.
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
    // The port is read before the listener is moved into the server.
    std::uint16_t port = PortOf(*l);
    TestServer server(std::move(l), [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    RawClient client(port);
    if (c.request_first) {
      ASSERT_TRUE(client.Send(kGet));
      EXPECT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 200 OK"));
    }
    // The clock starts after the first answer has been read, so in the idle case only the silence
    // is timed.
    auto start = Clock::now();
    std::optional<std::string> rest = client.ReadToClose();
    ASSERT_TRUE(rest.has_value()) << "the connection stayed open";
    EXPECT_EQ(*rest, "") << "an idle connection is closed without an answer";
    // The server's timer may start slightly before this clock, so 250 ms is accepted for a
    // deadline of 300.
    EXPECT_GE(Since(start).count(), 250);
  }
}

// A client that keeps sending header lines must not extend the deadline: it covers the whole head,
// not the gap between two reads.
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
  // Taken just before the first bytes of the second request, from which its deadline counts.
  auto start = Clock::now();
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  // A header line every 50 ms: bytes keep coming, the head never ends.
  while (Since(start) < kPatience && !client.Readable(milliseconds(50))) {
    // A failed send means the server has already closed its end, so the loop stops and the answer
    // is read.
    if (!client.Send("X-Pad: 1\r\n")) break;
  }
  std::optional<std::string> answer = client.ReadToClose();
  ASSERT_TRUE(answer.has_value());
  // A head that was begun gets a 408, unlike the silent connections above, which close without a
  // word.
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 408 Request Timeout\r\n")) << *answer;
  EXPECT_GE(Since(start).count(), 350);
  EXPECT_LT(Since(start), kPatience);
}

// The body deadline measures silence, not total time. A client that stops is cut after 300 ms, and
// one that keeps sending may take far longer.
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
        // The read error is kept as the outcome, since the stalled client's side cannot tell why
        // the handler stopped.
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
      // Recorded before the answer is written, so the test finds the outcome once the client has
      // seen the answer. The lock is released before the write, which may take time.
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
      // "400" is hex for 1024, so the chunk is complete and the server is left waiting for the
      // next size line. With a length it waits for the rest of the two billion bytes.
      ASSERT_TRUE(client.Send(chunked ? "400\r\n" + std::string(1024, 'a') + "\r\n"
                                      : std::string(1024, 'a')));
      auto start = Clock::now();
      std::optional<std::string> answer = client.ReadToClose();
      ASSERT_TRUE(answer.has_value()) << "a stalled body holds its connection";
      EXPECT_GE(Since(start).count(), 250);
      std::lock_guard lock(mu);
      ASSERT_FALSE(outcomes.empty());
      // The handler must see a timeout rather than a normal end of body, or it would take the 1024
      // bytes for the whole upload.
      EXPECT_EQ(outcomes.back(), "read: i/o timeout");
    }
    {
      // One byte every 100 ms for 1.5 s: five times the deadline, but always moving.
      std::string moving = chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 15\r\n";
      RawClient client(port);
      ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: x\r\n" + moving + "\r\n"));
      for (int i = 0; i < 15; ++i) {
        // Each gap is a third of the deadline, which leaves room for a slow machine.
        std::this_thread::sleep_for(milliseconds(100));
        ASSERT_TRUE(client.Send(chunked ? "1\r\nb\r\n" : "b"));
      }
      if (chunked) {
        // Chunked bodies need their end marker; the other form ends by itself at the fifteenth
        // byte.
        ASSERT_TRUE(client.Send("0\r\n\r\n"));
      }
      std::string answer = client.ReadResponse();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
      // The body is the handler's byte count, 15, right after the blank line that ends the head.
      EXPECT_TRUE(answer.ends_with("\r\n\r\n15")) << answer;
    }
  }
}

// Serves 6 MiB, enough that the server has to wait for a client with a small window, and records
// how each answer ended. The handler runs on the server's side while the test polls, so errors_ is
// touched only under mu_.
class HttpWriteDeadlineTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = 6 << 20;

  void SetUp() override {
    content_ = Pattern(kSize, 77);
    char tmpl[] = "/tmp/dv_write_deadline_XXXXXX";
    fd_ = mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    ::unlink(tmpl);
    // The name has already been removed, so the data lives only as long as fd_, which TearDown
    // closes.
    ASSERT_EQ(::write(fd_, content_.data(), content_.size()), static_cast<ssize_t>(kSize));
  }
  void TearDown() override { ::close(fd_); }

  // "/write" streams the content through Write in pieces, "/file" sends it from the file.
  HttpHandler Handler() {
    return [this](ResponseWriter& w, Request& r) {
      // With the length declared the body is not chunked, so the client can compare the raw bytes
      // after the head with the content.
      w.Header().Set("Content-Length", std::to_string(kSize));
      errors::Error err;
      if (r.Path() == "/file") {
        err = w.SendFile(fd_, 0, static_cast<std::int64_t>(kSize));
      } else {
        // The content goes out in 96 pieces of 64 KiB, and the loop stops at the first error. The
        // first piece already exceeds the response buffer, so streaming begins at once.
        for (std::size_t at = 0; at < kSize && err.ok(); at += 64 * 1024) {
          err = w.Write(std::string_view(content_).substr(at, 64 * 1024));
        }
      }
      std::lock_guard lock(mu_);
      errors_.push_back(err.ok() ? "ok" : err.message());
    };
  }

  // Gives an empty text until a handler has finished, then the result of the latest one.
  std::string LastOutcome() {
    std::lock_guard lock(mu_);
    return errors_.empty() ? "" : errors_.back();
  }

  std::string content_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

// The write deadline must measure lack of progress, not the length of the answer. Both ways of
// sending are tested, since file bytes and written bytes take different paths.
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
        // The 4 stands for the blank line's two line breaks, which lie between the head and the
        // body.
        return head != std::string::npos && got.size() >= head + 4 + kSize;
      };
      while (!complete() && Since(start) < kPatience * 3) {
        std::string more = client.ReadSome(32 * 1024);
        // An empty piece ends the loop early, and the size check below then reports what is
        // missing.
        if (more.empty()) break;
        got += more;
        // At up to 32 KiB a read, 6 MiB take at least 192 reads, and the 8 ms pauses alone add up
        // to about 1.5 seconds, more than the one-second deadline.
        std::this_thread::sleep_for(milliseconds(8));
      }
      std::size_t body = got.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos);
      EXPECT_EQ(got.size() - body - 4, kSize);
      EXPECT_TRUE(got.compare(body + 4, std::string::npos, content_) == 0);
      // Guards the test itself: an answer that finished within the deadline would prove nothing
      // about slow readers.
      EXPECT_GT(Since(start).count(), 1100);
      EXPECT_EQ(LastOutcome(), "ok");
    }
    {
      // Takes nothing at all: the write fails after the deadline and the connection ends.
      RawClient client(port, 16 * 1024);
      ASSERT_TRUE(client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto start = Clock::now();
      // The last outcome is still the "ok" of the slow reader above, so the loop runs until this
      // request's handler records its own.
      while (LastOutcome() == "ok" && Since(start) < kPatience) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      EXPECT_LT(Since(start), kPatience) << "a reader that takes nothing holds the thread";
      // The handler must get an error from Write or SendFile, which is how it learns that the
      // client is no longer taking the answer.
      EXPECT_NE(LastOutcome(), "ok");
    }
  }
}

}  // namespace
}  // namespace dirvane::http

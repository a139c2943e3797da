/*
 * Test support for the HTTP server: a loopback TCP client that sends bytes exactly as given, and
 * helpers that set up listeners, echo a parsed request and count threads. Reads wait in poll for a
 * bounded time before they call recv. ReadResponse keeps surplus bytes in pending_ for its next
 * call, whereas ReadSome and ReadToClose take from the socket alone and don't see what pending_
 * holds.
 */
#include "backend/http/internal/raw_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

namespace dirvane::http::testing {

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

RawClient::RawClient(std::uint16_t port, int rcvbuf) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  EXPECT_TRUE(connected_) << "connect: " << std::strerror(errno);
}

RawClient::~RawClient() { ::close(fd_); }

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a peer that has closed makes send fail instead of raising SIGPIPE, which
    // would end the test process. A short send is normal, hence the loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::Readable(milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // Hangups and errors count as readable too, so the recv that follows returns at once.
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// An empty result may mean a timeout, the end of the stream or an error.
std::string RawClient::ReadSome(std::size_t n, milliseconds wait) {
  if (!Readable(wait)) return {};
  std::string buf(n, '\0');
  ssize_t got = ::recv(fd_, buf.data(), n, 0);
  buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return buf;
}

std::optional<std::string> RawClient::ReadToClose(milliseconds wait) {
  std::string out;
  auto deadline = Clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // The deadline covers the whole read, so a peer that trickles bytes can't extend it; on a
    // timeout the bytes gathered so far are dropped.
    if (left.count() <= 0 || !Readable(left)) return std::nullopt;
    char buf[16 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return out;  // end of stream or reset: closed either way
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string RawClient::ReadResponse() {
  while (true) {
    std::size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      std::size_t at = pending_.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(pending_.substr(at + 16));
      // With the blank line found at 40 and a length of 5, 49 bytes are needed. Without a
      // Content-Length the response ends at its headers.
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

std::unique_ptr<Listener> LoopbackWith(const ServerOptions& options) {
  // Port 0 lets the kernel pick a free one; PortOf recovers it.
  auto l = Listener::ListenTCP("127.0.0.1", "0");
  EXPECT_TRUE(l.ok()) << l.error().message();
  (*l)->SetOptions(options);
  return std::move(l).value();
}

ServerOptions Patient() {
  ServerOptions o;
  o.read_header_timeout = o.idle_timeout = o.read_timeout = o.write_timeout = kPatience * 3;
  return o;
}

std::uint16_t PortOf(const Listener& l) {
  std::string addr = l.Address();
  // Searches from the right, since an IPv6 host contains colons itself.
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

void EchoRequest(ResponseWriter& w, Request& r) {
  std::string out;
  out += r.Method() + "\n" + r.Path() + "\n" + r.RawPath() + "\n" + r.RawQuery() + "\n";
  out += r.Query("q") + "\n" + r.Cookie("auth").value_or("<none>") + "\n";
  out += r.RemoteAddr() + "\n" + r.Host() + "\n";
  (void)w.Write(out);
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace dirvane::http::testing

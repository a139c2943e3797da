// What the carriers of a connection (socket_conn.cpp, tls_conn.cpp) share: the deadline guards
// around their reads and writes, the gathered write, the copy of file bytes where the kernel
// cannot send them, the context of their sockets; and, for the whole transport, the words of a
// failed Asio call.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_CONN_IO_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_CONN_IO_H_

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/http/internal/conn_table.h"

namespace dirvane::http::internal {

// A system error keeps its errno; any other is kept as "op: message".
errors::Error FromErrorCode(const boost::system::error_code& ec, std::string_view op);

// Copies file bytes through a buffer, where the kernel cannot send them directly.
errors::Error CopyFileRange(int fd, std::int64_t offset, std::int64_t length,
                            const std::function<errors::Error(std::string_view)>& write);

// Whether the peer of socket `fd` has hung up or shut its sending side, without reading.
bool SocketPeerClosed(int fd);

// The context of the sockets of accepted connections. Nothing runs it: they are used only with
// blocking calls, and parked in the poller rather than here, so their input never wakes the
// thread that accepts. It lives as long as the process, as connections may outlive their
// listener.
boost::asio::io_context& BlockingContext();

// Keeps the write deadline armed while a write is under way, re-armed on each step of
// progress, so only a client that stops taking bytes runs into it.
class WriteDeadline {
 public:
  explicit WriteDeadline(ConnWatch* watch) : watch_(watch) {
    if (watch_) watch_->BeginWrite();
  }
  ~WriteDeadline() {
    if (watch_) watch_->EndWrite();
  }
  WriteDeadline(const WriteDeadline&) = delete;
  WriteDeadline& operator=(const WriteDeadline&) = delete;
  void Progress() {
    if (watch_) watch_->BeginWrite();
  }

 private:
  ConnWatch* watch_;
};

template <typename SyncWriteStream>
errors::Error WriteParts(SyncWriteStream& stream, WriteDeadline& deadline,
                         const std::string_view* parts, std::size_t count) {
  // Up to four pieces go out in one gathered write; the connection code never needs more.
  while (count > 0) {
    std::array<boost::asio::const_buffer, 4> bufs;
    std::size_t k = 0;
    std::size_t left = 0;
    for (; k < bufs.size() && k < count; ++k) {
      bufs[k] = boost::asio::buffer(parts[k].data(), parts[k].size());
      left += parts[k].size();
    }
    for (std::size_t j = k; j < bufs.size(); ++j) bufs[j] = boost::asio::const_buffer();
    // One call at a time rather than a composed write, so each step re-arms the deadline.
    std::size_t first = 0;
    while (left > 0) {
      boost::system::error_code ec;
      std::size_t n = stream.write_some(bufs, ec);
      if (ec) return FromErrorCode(ec, "write");
      deadline.Progress();
      left -= n;
      while (n > 0 && first < k) {
        std::size_t take = std::min(n, bufs[first].size());
        bufs[first] += take;
        n -= take;
        if (bufs[first].size() == 0) ++first;
      }
    }
    parts += k;
    count -= k;
  }
  return {};
}

// Marks a read from the peer for the connection's deadline.
class ReadDeadline {
 public:
  explicit ReadDeadline(ConnWatch* watch) : watch_(watch) {
    if (watch_) watch_->BeginRead();
  }
  ~ReadDeadline() {
    if (watch_) watch_->EndRead(got_);
  }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  void Got(std::size_t n) { got_ = n; }

 private:
  ConnWatch* watch_;
  std::size_t got_ = 0;
};

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_CONN_IO_H_

/*
 * Carries a connection over a TCP or Unix stream socket with blocking calls, one template serving
 * both kinds. Reads and writes hold a deadline object on the connection's watch for the length of
 * the call and report progress to it, so the polls inside wait without a limit of their own.
 * Closing takes a farewell: the sending side is shut, late input is read away, and the watch is
 * detached before the descriptor is closed. StartFarewell and DiscardInput give a caller the first
 * two steps singly, and Close then skips them.
 */
#include "backend/http/internal/socket_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "backend/http/internal/conn_io.h"
#include "backend/http/internal/timing.h"

namespace dirvane::http::internal {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

// A plain stream socket: TCP or Unix.
template <typename Socket>
class SocketConn final : public Conn {
 public:
  SocketConn(Socket socket, std::string remote)
      : socket_(std::move(socket)), remote_(std::move(remote)) {}
  // The body runs before socket_ is destroyed, so the watch is let go while the descriptor is
  // still open.
  ~SocketConn() override { DetachWatch(); }

  errors::Result<std::size_t> ReadSome(char* buf, std::size_t n) override {
    ReadDeadline deadline(watch());
    error_code ec;
    std::size_t got = socket_.read_some(net::buffer(buf, n), ec);
    // The end of the stream is a result of 0 bytes, not an error.
    if (ec == net::error::eof) return std::size_t{0};
    if (ec) return FromErrorCode(ec, "read");
    deadline.Got(got);
    return got;
  }

  bool CanSplice() const override { return true; }

  errors::Result<std::size_t> SpliceTo(int pipe_fd, std::size_t n) override {
    ReadDeadline deadline(watch());
    const int fd = socket_.native_handle();
    for (;;) {
      ssize_t got = ::splice(fd, nullptr, pipe_fd, nullptr, n, SPLICE_F_MOVE);
      if (got >= 0) {
        deadline.Got(static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
      }
      if (errno == EINTR) continue;
      // On a non-blocking socket this means nothing has arrived yet.
      if (errno == EAGAIN) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return errors::Error::FromErrno("read");
    }
  }

  errors::Error WriteAll(const std::string_view* parts, std::size_t count) override {
    WriteDeadline deadline(watch());
    return WriteParts(socket_, deadline, parts, count);
  }

  errors::Error SendFile(int fd, std::int64_t offset, std::int64_t length) override {
    WriteDeadline deadline(watch());
    // sendfile advances off itself, so off and length together mark the first unsent byte. The
    // copying fallback below picks up from there, even after part of the file has gone out.
    off_t off = offset;
    while (length > 0) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(length, 1 << 30));
      ssize_t n = ::sendfile(socket_.native_handle(), fd, &off, chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{socket_.native_handle(), POLLOUT, 0};
          ::poll(&p, 1, -1);
          continue;
        }
        if (errno == EINVAL || errno == ENOSYS) {
          // Files the kernel cannot splice (some special file systems) go the long way.
          return CopyFileRange(fd, off, length, [this, &deadline](std::string_view data) {
            return WriteParts(socket_, deadline, &data, 1);
          });
        }
        return errors::Error::FromErrno("sendfile");
      }
      // The file ended before length bytes were sent. Without this test the loop would never
      // finish, as length would stop shrinking.
      if (n == 0) return errors::Error::Message("unexpected EOF");
      deadline.Progress();
      length -= n;
    }
    return {};
  }

  std::string RemoteAddr() const override { return remote_; }

  bool PeerClosed() override {
    return socket_.is_open() && SocketPeerClosed(socket_.native_handle());
  }

  // Nothing is read ahead of the parser but into its own buffer.
  bool CanPark() const override { return true; }

  // The cast is needed because asio's native_handle is not const; nothing is changed through it.
  // After Close the answer is -1.
  int Handle() const override {
    auto& socket = const_cast<Socket&>(socket_);
    return socket.is_open() ? socket.native_handle() : -1;
  }

  // False when the socket is already closed. A failed shutdown is ignored, and farewell_ is set
  // all the same, so Close will not linger again.
  bool StartFarewell() override {
    if (!socket_.is_open()) return false;
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    farewell_ = true;
    return true;
  }

  // True when there is nothing more to wait for: end of stream, a read error, or the discard limit
  // reached. False means the socket is merely empty for now, so poll and call again. The limit is
  // tested before each read, so the total can pass 1 MiB by almost one 16 KiB buffer.
  bool DiscardInput() override {
    char scratch[16 * 1024];
    while (discarded_ < kMaxDiscard) {
      ssize_t n = ::recv(socket_.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) {
        discarded_ += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      }
    }
    return true;
  }

  void Close() override {
    error_code ec;
    if (!socket_.is_open()) return;
    if (!farewell_) {
      if (ConnWatch* w = watch()) w->BeginFarewell();
      StartFarewell();
      const int fd = socket_.native_handle();
      // One fixed end for the whole wait, so a client that trickles bytes cannot prolong it. Each
      // poll gets only what is left, and less than a millisecond counts as none.
      const auto deadline = std::chrono::steady_clock::now() + kFarewellLinger;
      while (!DiscardInput()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      }
    }
    // Must come before the close: the kernel may give the descriptor's number to another
    // connection at once, and the watch must not act on that one.
    DetachWatch();
    socket_.close(ec);
  }

 private:
  // Late input beyond this is not worth reading away.
  static constexpr std::size_t kMaxDiscard = 1 << 20;

  Socket socket_;
  std::string remote_;
  bool farewell_ = false;
  // Adds up over all calls of DiscardInput, so calling it repeatedly does not renew the limit.
  std::size_t discarded_ = 0;
};

}  // namespace

std::unique_ptr<Conn> NewSocketConn(boost::asio::ip::tcp::socket socket, std::string remote) {
  return std::make_unique<SocketConn<boost::asio::ip::tcp::socket>>(std::move(socket),
                                                                    std::move(remote));
}

std::unique_ptr<Conn> NewSocketConn(boost::asio::local::stream_protocol::socket socket,
                                    std::string remote) {
  return std::make_unique<SocketConn<boost::asio::local::stream_protocol::socket>>(
      std::move(socket), std::move(remote));
}

}  // namespace dirvane::http::internal

#include "backend/http/internal/conn_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace dirvane::http::internal {

errors::Error FromErrorCode(const boost::system::error_code& ec, std::string_view op) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return errors::Error::Host(ec.value(), op);
  }
  std::string msg(op);
  msg.append(": ");
  msg.append(ec.message());
  return errors::Error::Message(std::move(msg));
}

errors::Error CopyFileRange(int fd, std::int64_t offset, std::int64_t length,
                            const std::function<errors::Error(std::string_view)>& write) {
  std::vector<char> buf(64 * 1024);
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Error::FromErrno("read");
    }
    if (n == 0) return errors::Error::Message("unexpected EOF");
    DV_RETURN_IF_ERROR(write(std::string_view(buf.data(), static_cast<std::size_t>(n))));
    offset += n;
    length -= n;
  }
  return {};
}

bool SocketPeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

boost::asio::io_context& BlockingContext() {
  static auto* ioc = new boost::asio::io_context(1);
  return *ioc;
}

}  // namespace dirvane::http::internal

#include "backend/http/server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "backend/http/internal/conn.h"
#include "backend/http/internal/conn_table.h"
#include "backend/http/internal/connection.h"
#include "backend/http/internal/poller.h"
#include "backend/log/log.h"

namespace dirvane::http {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using unix_socket = net::local::stream_protocol;
using boost::system::error_code;

errors::Error FromErrorCode(const error_code& ec, std::string_view op) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return errors::Error::Host(ec.value(), op);
  }
  std::string msg(op);
  msg.append(": ");
  msg.append(ec.message());
  return errors::Error::Message(std::move(msg));
}

// A failure to write to a peer that went away must be an error, not the end of the process.
// A handler rather than SIG_IGN keeps the default for child processes, which regain it on
// exec.
void NoOpSignalHandler(int) {}

void IgnoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = NoOpSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
  });
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  net::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.push_back(':');
  out.append(port);
  return out;
}

// Copies file bytes through a buffer, where the kernel cannot send them directly.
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

// Keeps the write deadline armed while a write is under way, re-armed on each step of
// progress, so only a client that stops taking bytes runs into it.
class WriteDeadline {
 public:
  explicit WriteDeadline(internal::ConnWatch* watch) : watch_(watch) {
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
  internal::ConnWatch* watch_;
};

template <typename SyncWriteStream>
errors::Error WriteParts(SyncWriteStream& stream, WriteDeadline& deadline,
                         const std::string_view* parts, std::size_t count) {
  // Up to four pieces go out in one gathered write; the connection code never needs more.
  while (count > 0) {
    std::array<net::const_buffer, 4> bufs;
    std::size_t k = 0;
    std::size_t left = 0;
    for (; k < bufs.size() && k < count; ++k) {
      bufs[k] = net::buffer(parts[k].data(), parts[k].size());
      left += parts[k].size();
    }
    for (std::size_t j = k; j < bufs.size(); ++j) bufs[j] = net::const_buffer();
    // One call at a time rather than a composed write, so each step re-arms the deadline.
    std::size_t first = 0;
    while (left > 0) {
      error_code ec;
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
  explicit ReadDeadline(internal::ConnWatch* watch) : watch_(watch) {
    if (watch_) watch_->BeginRead();
  }
  ~ReadDeadline() {
    if (watch_) watch_->EndRead(got_);
  }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  void Got(std::size_t n) { got_ = n; }

 private:
  internal::ConnWatch* watch_;
  std::size_t got_ = 0;
};

// Whether the peer of socket `fd` has hung up or shut its sending side, without reading.
bool SocketPeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The context of the sockets of accepted connections. Nothing runs it: they are used only with
// blocking calls, and parked in the poller rather than here, so their input never wakes the
// thread that accepts. It lives as long as the process, as connections may outlive their
// listener.
net::io_context& BlockingContext() {
  static auto* ioc = new net::io_context(1);
  return *ioc;
}

// A plain stream socket: TCP or Unix.
template <typename Socket>
class SocketConn final : public internal::Conn {
 public:
  SocketConn(Socket socket, std::string remote)
      : socket_(std::move(socket)), remote_(std::move(remote)) {}
  ~SocketConn() override { DetachWatch(); }

  errors::Result<std::size_t> ReadSome(char* buf, std::size_t n) override {
    ReadDeadline deadline(watch());
    error_code ec;
    std::size_t got = socket_.read_some(net::buffer(buf, n), ec);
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

  int Handle() const override {
    auto& socket = const_cast<Socket&>(socket_);
    return socket.is_open() ? socket.native_handle() : -1;
  }

  bool StartFarewell() override {
    if (!socket_.is_open()) return false;
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    farewell_ = true;
    return true;
  }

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
      if (internal::ConnWatch* w = watch()) w->BeginFarewell();
      StartFarewell();
      const int fd = socket_.native_handle();
      const auto deadline = std::chrono::steady_clock::now() + internal::kFarewellLinger;
      while (!DiscardInput()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      }
    }
    DetachWatch();
    socket_.close(ec);
  }

 private:
  // Late input beyond this is not worth reading away.
  static constexpr std::size_t kMaxDiscard = 1 << 20;

  Socket socket_;
  std::string remote_;
  bool farewell_ = false;
  std::size_t discarded_ = 0;
};

// TLS straight over the socket's descriptor, so that the library reads from the socket itself
// and everything it holds read ahead shows in SSL_has_pending: when nothing does, the
// connection can wait for its next request parked like a plain one.
class TlsConn final : public internal::Conn {
 public:
  TlsConn(std::shared_ptr<ssl::context> ctx, tcp::socket socket, std::string remote)
      : ctx_(std::move(ctx)), socket_(std::move(socket)), remote_(std::move(remote)) {}
  ~TlsConn() override {
    DetachWatch();
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  errors::Error Start() override {
    internal::ConnWatch* w = watch();
    ERR_clear_error();
    ssl_ = SSL_new(ctx_->native_handle());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
      return Failure("handshake", 0, 0);
    }
    if (w) w->BeginHandshake();
    int rc = SSL_accept(ssl_);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    int saved_errno = errno;
    if (w) w->EndHandshake();
    if (rc != 1) return Failure("handshake", err, saved_errno);
    return {};
  }

  errors::Result<std::size_t> ReadSome(char* buf, std::size_t n) override {
    ReadDeadline deadline(watch());
    std::size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) {
      deadline.Got(got);
      return got;
    }
    int err = SSL_get_error(ssl_, 0);
    int saved_errno = errno;
    // The peer's close alert, or its end of the stream without one: the end either way.
    if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && saved_errno == 0) {
      return std::size_t{0};
    }
    if (err == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return std::size_t{0};
    }
    return Failure("read", err, saved_errno);
  }

  errors::Error WriteAll(const std::string_view* parts, std::size_t count) override {
    WriteDeadline deadline(watch());
    // Small pieces go out as one record rather than one each.
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += parts[i].size();
    if (count > 1 && total <= kCoalesceLimit) {
      std::string joined;
      joined.reserve(total);
      for (std::size_t i = 0; i < count; ++i) joined.append(parts[i]);
      return WriteOne(joined, deadline);
    }
    for (std::size_t i = 0; i < count; ++i) DV_RETURN_IF_ERROR(WriteOne(parts[i], deadline));
    return {};
  }

  errors::Error SendFile(int fd, std::int64_t offset, std::int64_t length) override {
    WriteDeadline deadline(watch());
    return CopyFileRange(fd, offset, length, [this, &deadline](std::string_view data) {
      return WriteOne(data, deadline);
    });
  }

  std::string RemoteAddr() const override { return remote_; }

  bool PeerClosed() override {
    return socket_.is_open() && SocketPeerClosed(socket_.native_handle());
  }

  bool CanPark() const override { return ssl_ == nullptr || SSL_has_pending(ssl_) == 0; }

  int Handle() const override {
    auto& socket = const_cast<tcp::socket&>(socket_);
    return socket.is_open() ? socket.native_handle() : -1;
  }

  void Close() override {
    error_code ec;
    if (!socket_.is_open()) return;
    if (internal::ConnWatch* w = watch()) w->BeginFarewell();
    // Tell the peer the stream ends here (close_notify) without waiting for its answer: with
    // the receiving side shut, the alert is all that is written.
    socket_.shutdown(tcp::socket::shutdown_receive, ec);
    if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
    ERR_clear_error();
    DetachWatch();
    socket_.close(ec);
  }

 private:
  static constexpr std::size_t kCoalesceLimit = 16 * 1024;

  errors::Error WriteOne(std::string_view data, WriteDeadline& deadline) {
    while (!data.empty()) {
      std::size_t wrote = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_, data.data(), data.size(), &wrote) != 1) {
        int err = SSL_get_error(ssl_, 0);
        return Failure("write", err, errno);
      }
      deadline.Progress();
      data.remove_prefix(wrote);
    }
    return {};
  }

  // The failure of a TLS call in the words of the system or of the TLS library.
  static errors::Error Failure(std::string_view op, int ssl_error, int saved_errno) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0 && ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) {
      return errors::Error::Host(saved_errno, op);
    }
    std::string msg(op);
    msg.append(": ");
    if (code != 0) {
      const char* reason = ERR_reason_error_string(code);
      msg.append(reason != nullptr ? reason : "tls error");
    } else if (ssl_error == SSL_ERROR_SYSCALL) {
      msg.append("unexpected eof");
    } else {
      msg.append("tls error ").append(std::to_string(ssl_error));
    }
    return errors::Error::Message(std::move(msg));
  }

  std::shared_ptr<ssl::context> ctx_;
  tcp::socket socket_;
  std::string remote_;
  SSL* ssl_ = nullptr;
};

bool IsTemporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// The answer to a client beyond the connection cap, written without a thread of its own.
constexpr std::string_view kBusyResponse =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "Content-Length: 24\r\n"
    "\r\n"
    "503 Service Unavailable\n";

// Refused sockets are read away for this long before closing, so that the client's request
// arriving after the answer does not make the kernel reset the connection over it.
constexpr std::chrono::milliseconds kRefusedLinger{1000};
// A newcomer waits this long at most for room that is on its way (see Admission::retry).
constexpr std::chrono::milliseconds kClosingWait{1000};

// Repeated conditions (a full table, no descriptors) are logged once a second at most.
class LogThrottle {
 public:
  bool Allow() {
    auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      ++suppressed_;
      return false;
    }
    next_ = now + std::chrono::seconds(1);
    return true;
  }
  // How many were held back since the last allowed one; resets the count.
  std::size_t TakeSuppressed() { return std::exchange(suppressed_, 0); }

 private:
  std::chrono::steady_clock::time_point next_{};
  std::size_t suppressed_ = 0;
};

std::string Suppressed(LogThrottle& throttle) {
  std::size_t n = throttle.TakeSuppressed();
  if (n == 0) return {};
  return " (" + std::to_string(n) + " more since the last report)";
}

internal::Limits ResolveLimits(const ServerOptions& o) {
  internal::Limits l;
  l.read_header = o.read_header_timeout;
  l.idle = o.idle_timeout;
  l.read = o.read_timeout;
  l.write = o.write_timeout;
  // Raises the descriptor limit whether or not the cap is given.
  std::size_t fitting = DefaultMaxConnections();
  l.max_connections = o.max_connections > 0 ? o.max_connections : fitting;
  // A share of the descriptors left over by the connections, the rest staying for files.
  rlimit lim{};
  rlim_t fds =
      ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 20000;
  rlim_t spare = fds > l.max_connections ? fds - l.max_connections : 0;
  l.max_closing = static_cast<std::size_t>(std::clamp<rlim_t>(spare / 8, 4, 256));
  return l;
}

}  // namespace

std::size_t DefaultMaxConnections() {
  constexpr rlim_t kMaxDefault = 10000;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024 - 64;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  rlim_t fds = lim.rlim_cur == RLIM_INFINITY ? kMaxDefault * 2 : lim.rlim_cur;
  // Kept back for the files handlers open, the database, the log and accept itself, and for
  // the poller's epoll sets and the context of the accepted sockets.
  rlim_t reserve = std::max<rlim_t>(64, fds / 8) + internal::Poller::Descriptors() + 4;
  rlim_t room = fds > reserve ? fds - reserve : 1;
  return static_cast<std::size_t>(std::clamp<rlim_t>(room, 1, kMaxDefault));
}

errors::Result<std::chrono::milliseconds> ParseTimeout(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return errors::Error::Message("invalid duration \"" + original + "\""); };
  if (text.empty()) return invalid();
  double total_ms = 0;
  bool bare = true;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() &&
           ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) {
      ++digits;
    }
    if (digits == 0) return invalid();
    double value = 0;
    auto res = std::from_chars(text.data(), text.data() + digits, value);
    if (res.ec != std::errc() || res.ptr != text.data() + digits) return invalid();
    text.remove_prefix(digits);
    std::size_t unit_len = 0;
    while (unit_len < text.size() && text[unit_len] >= 'a' && text[unit_len] <= 'z') ++unit_len;
    std::string_view unit = text.substr(0, unit_len);
    text.remove_prefix(unit_len);
    double scale = 0;
    if (unit.empty()) {
      // Only a lone number may leave out its unit: seconds.
      if (!bare || !text.empty()) return invalid();
      scale = 1000;
    } else if (unit == "ms") {
      scale = 1;
    } else if (unit == "s") {
      scale = 1000;
    } else if (unit == "m") {
      scale = 60 * 1000;
    } else if (unit == "h") {
      scale = 3600 * 1000;
    } else {
      return invalid();
    }
    bare = false;
    total_ms += value * scale;
  }
  // A year is far beyond any sensible deadline; beyond it the number is surely a mistake.
  if (total_ms > 365.0 * 24 * 3600 * 1000) return invalid();
  return std::chrono::milliseconds(static_cast<std::int64_t>(total_ms));
}

class Listener::State {
 public:
  virtual ~State() = default;
  virtual std::string Address() const = 0;
  virtual void SetOptions(const ServerOptions& options) = 0;
  virtual errors::Error Serve(std::shared_ptr<const HttpHandler> handler) = 0;
  virtual void Close() = 0;
  virtual std::size_t OpenConnections() const = 0;
};

namespace {

template <typename Protocol>
class AcceptLoop final : public Listener::State {
 public:
  using Acceptor = typename Protocol::acceptor;
  using Socket = typename Protocol::socket;
  using MakeConn = std::function<std::unique_ptr<internal::Conn>(Socket)>;

  // `plain` says the protocol on the wire is HTTP itself, so a refusal can be answered.
  AcceptLoop(std::shared_ptr<net::io_context> ioc, Acceptor acceptor, std::string address,
             MakeConn make_conn, std::string unix_path, bool plain)
      : ioc_(std::move(ioc)),
        acceptor_(std::move(acceptor)),
        timer_(*ioc_),
        address_(std::move(address)),
        make_conn_(std::move(make_conn)),
        unix_path_(std::move(unix_path)),
        plain_(plain) {}

  ~AcceptLoop() override {
    Close();
    error_code ec;
    acceptor_.close(ec);
  }

  std::string Address() const override { return address_; }

  std::size_t OpenConnections() const override {
    std::lock_guard lock(mu_);
    return table_ ? table_->size() : 0;
  }

  void SetOptions(const ServerOptions& options) override {
    std::lock_guard lock(mu_);
    options_ = options;
  }

  errors::Error Serve(std::shared_ptr<const HttpHandler> handler) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return errors::Error::Message(std::string(kServerClosed));
      serving_ = true;
      table_ = internal::ConnTable::Create(ResolveLimits(options_));
    }
    handler_ = std::move(handler);
    StartAccept();
    ioc_->run();
    std::lock_guard lock(mu_);
    serving_ = false;
    if (closed_) return errors::Error::Message(std::string(kServerClosed));
    return failure_;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      if (serving_) {
        // The acceptor belongs to the thread running Serve; it closes it there.
        net::post(*ioc_, [this] {
          error_code ec;
          acceptor_.close(ec);
          timer_.cancel();
          for (auto& l : lingering_) l->Stop();
        });
      } else {
        error_code ec;
        acceptor_.close(ec);
      }
    }
    if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
  }

 private:
  // A refused socket being read away until the client closes or the linger time ends.
  struct Lingering {
    Lingering(Socket s, net::io_context& ioc) : socket(std::move(s)), timer(ioc) {}
    void Stop() {
      error_code ec;
      timer.cancel();
      socket.close(ec);
    }
    Socket socket;
    net::steady_timer timer;
    std::array<char, 4096> scratch{};
  };
  using LingerList = std::list<std::shared_ptr<Lingering>>;

  void StartAccept() {
    acceptor_.async_accept(
        net::any_io_executor(BlockingContext().get_executor()),
        [this](const error_code& ec, Socket socket) {
          if (ec) {
            if (ec == net::error::operation_aborted || IsClosed()) return;
            if (IsTemporaryAcceptError(ec)) {
              // Out of descriptors or memory: wait and try again rather than give up serving.
              backoff_ = backoff_ == std::chrono::milliseconds(0)
                             ? std::chrono::milliseconds(5)
                             : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
              if (accept_log_.Allow()) {
                log::Print("http: Accept error: " + ec.message() + "; retrying in " +
                           std::to_string(backoff_.count()) + "ms" + Suppressed(accept_log_));
              }
              timer_.expires_after(backoff_);
              timer_.async_wait([this](const error_code& wait_ec) {
                if (!wait_ec && !IsClosed()) StartAccept();
              });
              return;
            }
            failure_ = FromErrorCode(ec, "accept");
            return;
          }
          backoff_ = std::chrono::milliseconds(0);
          StartConnection(std::make_shared<Socket>(std::move(socket)),
                          std::chrono::steady_clock::now());
        });
  }

  // Accepting resumes once the newcomer is admitted or refused: while room is on its way
  // (connections shut to make room still closing, or one being read that may have ended), it
  // waits for it, and clients behind it wait in the backlog instead of each taking a
  // descriptor.
  void StartConnection(std::shared_ptr<Socket> socket,
                       std::chrono::steady_clock::time_point since) {
    internal::ConnTable::Admission admission = table_->Admit(socket->native_handle());
    if (admission.retry && std::chrono::steady_clock::now() - since < kClosingWait) {
      timer_.expires_after(std::chrono::milliseconds(1));
      timer_.async_wait([this, socket, since](const error_code& ec) {
        if (ec || IsClosed()) return;
        StartConnection(socket, since);
      });
      return;
    }
    if (!admission.watch) {
      Refuse(std::move(*socket));
    } else if (std::unique_ptr<internal::Conn> conn = make_conn_(std::move(*socket))) {
      conn->SetWatch(std::move(admission.watch));
      internal::StartConnection(std::move(conn), handler_);
    }
    StartAccept();
  }

  // Every connection is busy with a request: the newcomer is told to come back, from this
  // thread and without blocking it.
  void Refuse(Socket accepted) {
    if (busy_log_.Allow()) {
      log::Print("http: " + std::to_string(table_->limits().max_connections) +
                 " connections open and all busy or closing; refusing new ones with 503" +
                 Suppressed(busy_log_));
    }
    error_code ec;
    // Accepted for blocking use; the refusal's lingering read runs on this loop instead.
    auto protocol = accepted.local_endpoint(ec).protocol();
    int fd = accepted.release(ec);
    if (ec) return;
    Socket socket(*ioc_);
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    socket.non_blocking(true, ec);
    if (plain_) {
      std::array<char, 4096> scratch{};
      while (socket.read_some(net::buffer(scratch), ec) > 0) {
      }
      socket.write_some(net::buffer(kBusyResponse.data(), kBusyResponse.size()), ec);
    }
    socket.shutdown(Socket::shutdown_send, ec);
    if (lingering_.size() >= table_->limits().max_closing) {
      socket.close(ec);
      return;
    }
    auto l = std::make_shared<Lingering>(std::move(socket), *ioc_);
    auto pos = lingering_.insert(lingering_.end(), l);
    l->timer.expires_after(kRefusedLinger);
    l->timer.async_wait([l](const error_code&) {
      error_code ignored;
      l->socket.close(ignored);
    });
    Drain(l, pos);
  }

  void Drain(std::shared_ptr<Lingering> l, typename LingerList::iterator pos) {
    Lingering* raw = l.get();
    raw->socket.async_read_some(
        net::buffer(raw->scratch),
        [this, l = std::move(l), pos](const error_code& ec, std::size_t) mutable {
          if (!ec) {
            Drain(std::move(l), pos);
            return;
          }
          l->Stop();
          lingering_.erase(pos);
        });
  }

  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::shared_ptr<net::io_context> ioc_;
  Acceptor acceptor_;
  net::steady_timer timer_;
  std::string address_;
  MakeConn make_conn_;
  std::string unix_path_;
  const bool plain_;
  std::shared_ptr<const HttpHandler> handler_;
  std::shared_ptr<internal::ConnTable> table_;
  LingerList lingering_;
  LogThrottle accept_log_;
  LogThrottle busy_log_;
  std::chrono::milliseconds backoff_{0};
  errors::Error failure_;
  mutable std::mutex mu_;
  ServerOptions options_;
  bool closed_ = false;
  bool serving_ = false;
};

errors::Result<tcp::acceptor> OpenTCP(const std::shared_ptr<net::io_context>& ioc,
                                      std::string_view address, std::string_view port) {
  std::string hostport = JoinHostPort(address, port);
  tcp::resolver resolver(*ioc);
  error_code ec;
  auto results =
      resolver.resolve(std::string(address), std::string(port), tcp::resolver::passive, ec);
  if (ec) {
    return errors::Error::Message("listen tcp: lookup " + std::string(address) + ": " +
                                  ec.message());
  }
  std::vector<tcp::endpoint> v4, v6;
  for (const auto& entry : results) {
    (entry.endpoint().address().is_v4() ? v4 : v6).push_back(entry.endpoint());
  }
  // All interfaces means one dual-stack socket when the host has IPv6; a name means its
  // first IPv4 address, as most hosts name their loopback both ways.
  std::vector<tcp::endpoint> order;
  if (address.empty()) {
    order.insert(order.end(), v6.begin(), v6.end());
    order.insert(order.end(), v4.begin(), v4.end());
  } else {
    order.insert(order.end(), v4.begin(), v4.end());
    order.insert(order.end(), v6.begin(), v6.end());
  }
  if (order.empty()) {
    return errors::Error::Message("listen tcp: lookup " + std::string(address) +
                                  ": no suitable address found");
  }
  errors::Error last;
  for (const tcp::endpoint& ep : order) {
    tcp::acceptor acceptor(*ioc);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = FromErrorCode(ec, "listen tcp " + hostport + ": socket");
      if (address.empty() && ep.address().is_v6()) continue;  // no IPv6 here
      return last;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      acceptor.set_option(net::ip::v6_only(false), ec);
    }
    acceptor.bind(ep, ec);
    if (ec) return FromErrorCode(ec, "listen tcp " + hostport + ": bind");
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return FromErrorCode(ec, "listen tcp " + hostport + ": listen");
    return acceptor;
  }
  return last;
}

std::unique_ptr<Listener> MakeTCPListener(std::shared_ptr<net::io_context> ioc,
                                          tcp::acceptor acceptor,
                                          std::shared_ptr<ssl::context> tls) {
  error_code ec;
  std::string address = FormatEndpoint(acceptor.local_endpoint(ec));
  auto make_conn = [tls](tcp::socket socket) -> std::unique_ptr<internal::Conn> {
    error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return nullptr;  // gone before we looked
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) return std::make_unique<TlsConn>(tls, std::move(socket), FormatEndpoint(peer));
    return std::make_unique<SocketConn<tcp::socket>>(std::move(socket), FormatEndpoint(peer));
  };
  bool plain = tls == nullptr;
  return std::make_unique<Listener>(std::make_shared<AcceptLoop<tcp>>(
      ioc, std::move(acceptor), std::move(address), std::move(make_conn), std::string(), plain));
}

std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string msg = "tls: ";
  msg.append(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg.append(": ");
    msg.append(buf);
  }
  ERR_clear_error();
  return msg;
}

errors::Error CheckReadable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Error::FromErrno("open", path);
  ::close(fd);
  return {};
}

}  // namespace

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() { state_->Close(); }

std::string Listener::Address() const { return state_->Address(); }

void Listener::SetOptions(const ServerOptions& options) { state_->SetOptions(options); }

errors::Error Listener::Serve(std::shared_ptr<const HttpHandler> handler) {
  return state_->Serve(std::move(handler));
}

void Listener::Close() { state_->Close(); }

std::size_t Listener::OpenConnections() const { return state_->OpenConnections(); }

errors::Result<std::unique_ptr<Listener>> Listener::ListenTCP(std::string_view address,
                                                              std::string_view port) {
  IgnoreBrokenPipes();
  auto ioc = std::make_shared<net::io_context>(1);
  DV_ASSIGN_OR_RETURN(tcp::acceptor acceptor, OpenTCP(ioc, address, port));
  return MakeTCPListener(std::move(ioc), std::move(acceptor), nullptr);
}

errors::Result<std::unique_ptr<Listener>> Listener::ListenTLS(std::string_view address,
                                                              std::string_view port,
                                                              const std::string& cert_file,
                                                              const std::string& key_file) {
  IgnoreBrokenPipes();
  DV_RETURN_IF_ERROR(CheckReadable(cert_file));
  DV_RETURN_IF_ERROR(CheckReadable(key_file));
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return errors::Error::Message(OpenSSLError("failed to load certificate " + cert_file));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) != ERR_LIB_X509 || ERR_GET_REASON(code) != X509_R_KEY_VALUES_MISMATCH) {
      return errors::Error::Message(OpenSSLError("failed to load private key " + key_file));
    }
    ERR_clear_error();
    return errors::Error::Message("tls: private key does not match public key");
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return errors::Error::Message("tls: private key does not match public key");
  }
  auto ioc = std::make_shared<net::io_context>(1);
  DV_ASSIGN_OR_RETURN(tcp::acceptor acceptor, OpenTCP(ioc, address, port));
  return MakeTCPListener(std::move(ioc), std::move(acceptor), std::move(tls));
}

errors::Result<std::unique_ptr<Listener>> Listener::ListenUnix(const std::string& path,
                                                               std::uint32_t perm) {
  IgnoreBrokenPipes();
  auto ioc = std::make_shared<net::io_context>(1);
  const std::string what = "listen unix " + path;
  unix_socket::endpoint endpoint;
  try {
    endpoint = unix_socket::endpoint(path);
  } catch (const boost::system::system_error& e) {
    return FromErrorCode(e.code(), what + ": bind");
  }
  unix_socket::acceptor acceptor(*ioc);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return FromErrorCode(ec, what + ": socket");
  acceptor.bind(endpoint, ec);
  if (ec) return FromErrorCode(ec, what + ": bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return FromErrorCode(ec, what + ": listen");
  }
  if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    errors::Error err = errors::Error::FromErrno("chmod", path);
    acceptor.close(ec);
    ::unlink(path.c_str());
    return err;
  }
  auto make_conn = [](unix_socket::socket socket) -> std::unique_ptr<internal::Conn> {
    error_code ec;
    std::string peer = socket.remote_endpoint(ec).path();
    // An unnamed peer shows as "@", an abstract name with "@" in place of its NUL.
    if (peer.empty()) {
      peer = "@";
    } else if (peer.front() == '\0') {
      peer.front() = '@';
    }
    return std::make_unique<SocketConn<unix_socket::socket>>(std::move(socket), peer);
  };
  return std::make_unique<Listener>(std::make_shared<AcceptLoop<unix_socket>>(
      ioc, std::move(acceptor), path, std::move(make_conn), path, true));
}

}  // namespace dirvane::http

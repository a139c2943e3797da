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

// A plain stream socket: TCP or Unix.
template <typename Socket>
class SocketConn final : public internal::Conn {
 public:
  SocketConn(std::shared_ptr<net::io_context> ioc, Socket socket, std::string remote)
      : ioc_(std::move(ioc)), socket_(std::move(socket)), remote_(std::move(remote)) {}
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

  int Handle() const override {
    auto& socket = const_cast<Socket&>(socket_);
    return socket.is_open() ? socket.native_handle() : -1;
  }

  void Close() override {
    error_code ec;
    if (!socket_.is_open()) return;
    if (internal::ConnWatch* w = watch()) w->BeginClose();
    // Unread input at close makes the kernel reset the connection, and a reset can destroy
    // the answer before the client read it. So the sending side is shut first and what the
    // client still sends is read away for a moment.
    socket_.shutdown(Socket::shutdown_send, ec);
    int fd = socket_.native_handle();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    std::size_t discarded = 0;
    char scratch[16 * 1024];
    while (discarded < (1u << 20)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready <= 0) break;
      ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n <= 0) break;
      discarded += static_cast<std::size_t>(n);
    }
    DetachWatch();
    socket_.close(ec);
  }

 private:
  // Declared first so it outlives the socket that depends on it.
  std::shared_ptr<net::io_context> ioc_;
  Socket socket_;
  std::string remote_;
};

class TlsConn final : public internal::Conn {
 public:
  TlsConn(std::shared_ptr<net::io_context> ioc, std::shared_ptr<ssl::context> ctx,
          tcp::socket socket, std::string remote)
      : ioc_(std::move(ioc)),
        ctx_(std::move(ctx)),
        stream_(std::move(socket), *ctx_),
        remote_(std::move(remote)) {}
  ~TlsConn() override { DetachWatch(); }

  errors::Error Start() override {
    internal::ConnWatch* w = watch();
    if (w) w->BeginHandshake();
    error_code ec;
    stream_.handshake(ssl::stream_base::server, ec);
    if (w) w->EndHandshake();
    if (ec) return FromErrorCode(ec, "handshake");
    return {};
  }

  errors::Result<std::size_t> ReadSome(char* buf, std::size_t n) override {
    ReadDeadline deadline(watch());
    error_code ec;
    std::size_t got = stream_.read_some(net::buffer(buf, n), ec);
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) return std::size_t{0};
    if (ec) return FromErrorCode(ec, "read");
    deadline.Got(got);
    return got;
  }

  errors::Error WriteAll(const std::string_view* parts, std::size_t count) override {
    WriteDeadline deadline(watch());
    return WriteParts(stream_, deadline, parts, count);
  }

  errors::Error SendFile(int fd, std::int64_t offset, std::int64_t length) override {
    WriteDeadline deadline(watch());
    return CopyFileRange(fd, offset, length, [this, &deadline](std::string_view data) {
      return WriteParts(stream_, deadline, &data, 1);
    });
  }

  std::string RemoteAddr() const override { return remote_; }

  bool PeerClosed() override {
    tcp::socket& socket = stream_.next_layer();
    return socket.is_open() && SocketPeerClosed(socket.native_handle());
  }

  int Handle() const override {
    auto& socket = const_cast<ssl::stream<tcp::socket>&>(stream_).next_layer();
    return socket.is_open() ? socket.native_handle() : -1;
  }

  void Close() override {
    error_code ec;
    tcp::socket& socket = stream_.next_layer();
    if (!socket.is_open()) return;
    if (internal::ConnWatch* w = watch()) w->BeginClose();
    // Tell the peer the stream ends here (close_notify) without waiting for its answer: with
    // the receiving side shut, the shutdown returns as soon as the alert is written.
    socket.shutdown(tcp::socket::shutdown_receive, ec);
    stream_.shutdown(ec);
    DetachWatch();
    socket.close(ec);
  }

 private:
  std::shared_ptr<net::io_context> ioc_;
  std::shared_ptr<ssl::context> ctx_;
  ssl::stream<tcp::socket> stream_;
  std::string remote_;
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
// More refused sockets than this are closed at once.
constexpr std::size_t kMaxLingering = 256;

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
  return l;
}

}  // namespace

std::size_t DefaultMaxConnections() {
  constexpr rlim_t kMaxThreads = 10000;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024 - 64;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  rlim_t fds = lim.rlim_cur == RLIM_INFINITY ? kMaxThreads * 2 : lim.rlim_cur;
  // Kept back for the files handlers open, the database, the log and accept itself.
  rlim_t reserve = std::max<rlim_t>(64, fds / 8);
  rlim_t room = fds > reserve ? fds - reserve : 1;
  return static_cast<std::size_t>(std::clamp<rlim_t>(room, 1, kMaxThreads));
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
    acceptor_.async_accept([this](const error_code& ec, Socket socket) {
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
      StartConnection(std::move(socket));
      StartAccept();
    });
  }

  void StartConnection(Socket socket) {
    std::unique_ptr<internal::ConnWatch> watch = table_->Admit(socket.native_handle());
    if (!watch) {
      Refuse(std::move(socket));
      return;
    }
    std::unique_ptr<internal::Conn> conn = make_conn_(std::move(socket));
    if (!conn) return;
    conn->SetWatch(std::move(watch));
    try {
      std::thread([conn = std::move(conn), handler = handler_]() mutable {
        internal::ServeConnection(std::move(conn), std::move(handler));
      }).detach();
    } catch (const std::system_error& e) {
      log::Print(std::string("http: cannot serve a connection: ") + e.what());
    }
  }

  // Every connection is busy with a request: the newcomer is told to come back, from this
  // thread and without blocking it.
  void Refuse(Socket socket) {
    if (busy_log_.Allow()) {
      log::Print("http: " + std::to_string(table_->limits().max_connections) +
                 " connections open and all busy; refusing new ones with 503" +
                 Suppressed(busy_log_));
    }
    error_code ec;
    socket.non_blocking(true, ec);
    if (plain_) {
      std::array<char, 4096> scratch{};
      while (socket.read_some(net::buffer(scratch), ec) > 0) {
      }
      socket.write_some(net::buffer(kBusyResponse.data(), kBusyResponse.size()), ec);
    }
    socket.shutdown(Socket::shutdown_send, ec);
    if (lingering_.size() >= kMaxLingering) {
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
  std::mutex mu_;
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
  auto make_conn = [ioc, tls](tcp::socket socket) -> std::unique_ptr<internal::Conn> {
    error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return nullptr;  // gone before we looked
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) return std::make_unique<TlsConn>(ioc, tls, std::move(socket), FormatEndpoint(peer));
    return std::make_unique<SocketConn<tcp::socket>>(ioc, std::move(socket), FormatEndpoint(peer));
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
  auto make_conn = [ioc](unix_socket::socket socket) -> std::unique_ptr<internal::Conn> {
    error_code ec;
    std::string peer = socket.remote_endpoint(ec).path();
    // An unnamed peer shows as "@", an abstract name with "@" in place of its NUL.
    if (peer.empty()) {
      peer = "@";
    } else if (peer.front() == '\0') {
      peer.front() = '@';
    }
    return std::make_unique<SocketConn<unix_socket::socket>>(ioc, std::move(socket), peer);
  };
  return std::make_unique<Listener>(std::make_shared<AcceptLoop<unix_socket>>(
      ioc, std::move(acceptor), path, std::move(make_conn), path, true));
}

}  // namespace dirvane::http

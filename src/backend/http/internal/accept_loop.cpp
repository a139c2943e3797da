#include "backend/http/internal/accept_loop.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <string_view>
#include <utility>

#include "backend/http/internal/conn_io.h"
#include "backend/http/internal/conn_table.h"
#include "backend/http/internal/connection.h"
#include "backend/http/internal/timing.h"
#include "backend/log/log.h"

namespace dirvane::http::internal {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using unix_socket = net::local::stream_protocol;
using boost::system::error_code;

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

// Repeated conditions (a full table, no descriptors) are logged once per kLogEvery at most.
class LogThrottle {
 public:
  bool Allow() {
    auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      ++suppressed_;
      return false;
    }
    next_ = now + kLogEvery;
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

Limits ResolveLimits(const ServerOptions& o) {
  Limits l;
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

template <typename Protocol>
class AcceptLoop final : public Listener::State {
 public:
  using Acceptor = typename Protocol::acceptor;
  using Socket = typename Protocol::socket;
  using MakeConn = internal::MakeConn<Socket>;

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
      table_ = ConnTable::Create(ResolveLimits(options_));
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
        [this](const error_code& ec, Socket socket) { Accepted(ec, std::move(socket)); });
  }

  void Accepted(const error_code& ec, Socket socket) {
    if (!ec) {
      backoff_ = std::chrono::milliseconds(0);
      AdmitOrRefuse(std::make_shared<Socket>(std::move(socket)), std::chrono::steady_clock::now());
      return;
    }
    if (ec == net::error::operation_aborted || IsClosed()) return;
    if (!IsTemporaryAcceptError(ec)) {
      failure_ = FromErrorCode(ec, "accept");
      return;
    }
    // Out of descriptors or memory: wait and try again rather than give up serving.
    backoff_ = backoff_ == std::chrono::milliseconds(0) ? kAcceptBackoffFirst
                                                        : std::min(backoff_ * 2, kAcceptBackoffMax);
    if (accept_log_.Allow()) {
      log::Print("http: Accept error: " + ec.message() + "; retrying in " +
                 std::to_string(backoff_.count()) + "ms" + Suppressed(accept_log_));
    }
    timer_.expires_after(backoff_);
    timer_.async_wait([this](const error_code& wait_ec) {
      if (!wait_ec && !IsClosed()) StartAccept();
    });
  }

  // Accepting resumes once the newcomer is admitted or refused: while room is on its way
  // (connections shut to make room still closing, or one being read that may have ended), it
  // waits for it, and clients behind it wait in the backlog instead of each taking a
  // descriptor.
  void AdmitOrRefuse(std::shared_ptr<Socket> socket, std::chrono::steady_clock::time_point since) {
    ConnTable::Admission admission = table_->Admit(socket->native_handle());
    if (admission.retry && std::chrono::steady_clock::now() - since < kClosingWait) {
      timer_.expires_after(kClosingRetry);
      timer_.async_wait([this, socket, since](const error_code& ec) {
        if (ec || IsClosed()) return;
        AdmitOrRefuse(socket, since);
      });
      return;
    }
    if (!admission.watch) {
      Refuse(std::move(*socket));
    } else if (std::unique_ptr<Conn> conn = make_conn_(std::move(*socket))) {
      conn->SetWatch(std::move(admission.watch));
      StartConnection(std::move(conn), handler_);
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
  std::shared_ptr<ConnTable> table_;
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

}  // namespace

std::shared_ptr<Listener::State> NewAcceptLoop(std::shared_ptr<net::io_context> ioc,
                                               tcp::acceptor acceptor, std::string address,
                                               MakeConn<tcp::socket> make_conn, bool plain) {
  return std::make_shared<AcceptLoop<tcp>>(std::move(ioc), std::move(acceptor), std::move(address),
                                           std::move(make_conn), std::string(), plain);
}

std::shared_ptr<Listener::State> NewAcceptLoop(std::shared_ptr<net::io_context> ioc,
                                               unix_socket::acceptor acceptor, std::string path,
                                               MakeConn<unix_socket::socket> make_conn) {
  std::string address = path;
  return std::make_shared<AcceptLoop<unix_socket>>(std::move(ioc), std::move(acceptor),
                                                   std::move(address), std::move(make_conn),
                                                   std::move(path), true);
}

}  // namespace dirvane::http::internal

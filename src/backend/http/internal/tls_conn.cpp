#include "backend/http/internal/tls_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "backend/http/internal/conn_io.h"

namespace dirvane::http::internal {
namespace {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// TLS straight over the socket's descriptor, so that the library reads from the socket itself
// and everything it holds read ahead shows in SSL_has_pending: when nothing does, the
// connection can wait for its next request parked like a plain one.
class TlsConn final : public Conn {
 public:
  TlsConn(std::shared_ptr<ssl::context> ctx, tcp::socket socket, std::string remote)
      : ctx_(std::move(ctx)), socket_(std::move(socket)), remote_(std::move(remote)) {}
  ~TlsConn() override {
    DetachWatch();
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  errors::Error Start() override {
    ConnWatch* w = watch();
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
    if (ConnWatch* w = watch()) w->BeginFarewell();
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

}  // namespace

std::unique_ptr<Conn> NewTlsConn(std::shared_ptr<boost::asio::ssl::context> ctx,
                                 boost::asio::ip::tcp::socket socket, std::string remote) {
  return std::make_unique<TlsConn>(std::move(ctx), std::move(socket), std::move(remote));
}

}  // namespace dirvane::http::internal

// The HTTP/1.1 exchange on one accepted connection: requests are parsed as they arrive,
// handed to the handler one at a time, and answered in order until either side closes. Between
// requests the connection holds no thread.
//
// The work is in three files: connection.cpp, its life (serving one request after another,
// keep-alive, parking, farewell); connection_body.cpp, reading a request's body;
// connection_response.cpp, writing the answer.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_CONNECTION_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_CONNECTION_H_

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/http/header.h"
#include "backend/http/internal/body_source.h"
#include "backend/http/internal/conn.h"
#include "backend/http/internal/conn_stream.h"
#include "backend/http/internal/poller.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/http/websocket.h"

namespace dirvane::http::internal {

// Serves `conn` until it closes and returns at once: the connection waits for each request
// parked in the poller, or, when it cannot be parked, on a thread of its own. Never throws.
void StartConnection(std::unique_ptr<Conn> conn, std::shared_ptr<const HttpHandler> handler);

// One accepted connection being served. It owns itself: it is created by StartConnection and
// deletes itself when it ends. Only one thread at a time touches it, the one that serves it or
// that the poller handed it to; what other threads may do to it goes through its ConnWatch.
class Connection final : public BodySource, public Poller::Waiter {
 public:
  Connection(std::unique_ptr<Conn> conn, std::shared_ptr<const HttpHandler> handler)
      : conn_(std::move(conn)),
        handler_(std::move(handler)),
        stream_(conn_.get()),
        response_(this) {}

  // Serves requests until the connection closes, which deletes it, or until it has nothing to
  // do and parks itself, which hands it to whichever worker sees its next input. Either way
  // the caller must not touch it afterwards.
  void Run();
  // Waits for the first request parked, when the connection allows it; otherwise serves it on
  // a thread of its own.
  void Start();
  void Ready() override {
    if (lingering_) {
      Linger();
    } else {
      Run();
    }
  }
  errors::Result<std::size_t> ReadBody(char* buf, std::size_t n) override;
  bool CanSplice() const override { return direct_remaining_.has_value() && conn_->CanSplice(); }
  errors::Result<std::size_t> SpliceBody(int pipe_fd, std::size_t n) override;
  bool PeerGone() const override { return conn_->PeerClosed(); }

 private:
  class Response final : public ResponseWriter {
   public:
    explicit Response(Connection* c) : c_(c) {}

    void Reset(int version, bool keep_alive, bool head_request);
    HeaderMap& Header() override { return header_; }
    void WriteHeader(int status) override;
    errors::Error Write(std::string_view data) override;
    bool HeaderWritten() const override { return committed_; }
    errors::Error Flush() override;
    errors::Error SendFile(int fd, std::int64_t offset, std::int64_t length) override;
    errors::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(
        const Request& request, const WebSocketOptions& options) override;

    // Completes the answer after the handler returned.
    void Finish();
    // Answers 500 when nothing of this answer went out yet.
    void Abort();
    bool HeadSent() const { return head_sent_; }
    bool WantsClose() const { return close_after_ || !keep_alive_ || !error_.ok(); }

   private:
    bool BodyAllowed() const {
      return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
    }
    void AppendServerFields(std::string& out, std::string_view sniff_data,
                            std::optional<std::int64_t> length, bool chunked);
    errors::Error StartStreaming(std::string_view sniff_data);
    // Writes `prefix` (bytes already framed) and then `data` as body bytes.
    errors::Error WriteBody(std::string_view prefix, std::string_view data);
    errors::Error Fail(const errors::Error& err) {
      if (error_.ok()) error_ = err;
      return error_;
    }

    Connection* c_;
    HeaderMap header_;
    std::string head_;
    std::string body_;
    int status_ = 0;
    int version_ = 11;
    bool keep_alive_ = true;
    bool head_request_ = false;
    bool active_ = false;
    bool committed_ = false;
    bool head_sent_ = false;
    bool streaming_ = false;
    bool chunked_ = false;
    bool close_after_ = false;
    // The connection was handed to a websocket (or its handshake refused): nothing more of
    // HTTP goes out on it.
    bool upgraded_ = false;
    bool has_type_ = false;
    bool has_date_ = false;
    bool has_connection_ = false;
    std::int64_t declared_length_ = -1;
    std::int64_t written_ = 0;
    errors::Error error_;
  };

  enum class Next { kContinue, kClose };

  // ---- connection.cpp: the life of the connection
  // Reads one request's head and has it handled; whether the connection goes on.
  Next ServeOne();
  // Parks the connection until its next input; false when it cannot be parked and the caller
  // must go on reading with a blocking call.
  bool Park();
  // Closes the connection, lingering parked for late input where the connection allows it,
  // and deletes it.
  void End();
  // One wake of that lingering farewell.
  void Linger();
  void Finish();

  // ---- connection_body.cpp: the request's body
  // Consumes what the handler left of the body, within a bound, so the next request can be
  // read; false when the rest cannot or should not be consumed.
  bool SettleBody();
  // Sends the go-ahead a client that expects one waits for before its body; the failure that
  // ended the body before, if any.
  errors::Error BeginBody();
  // One read of up to `want` bytes of a body of declared length by `read`, counted; an early
  // end of input or a time-out is an error, and stays the body's answer.
  template <typename Read>
  errors::Result<std::size_t> ReadDirect(std::size_t want, Read&& read);

  // ---- connection_response.cpp: the answer (and Response above)
  // Answers a request that cannot be handled at all, before closing.
  void WriteError(int status, std::string_view detail = {});

  void Enter(ConnWatch::Phase phase) {
    if (ConnWatch* w = conn_->watch()) w->Enter(phase);
  }
  bool TimedOut() const {
    ConnWatch* w = conn_->watch();
    return w != nullptr && w->TimedOut();
  }

  std::unique_ptr<Conn> conn_;
  std::shared_ptr<const HttpHandler> handler_;
  ConnStream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  Request request_;
  Response response_;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  // A body of known length is read straight into the handler's buffer rather than through the
  // parser, which would copy every byte once more; this counts what is left of it.
  std::optional<std::uint64_t> direct_remaining_;
  errors::Error read_error_;
  std::string remote_addr_;
  bool started_ = false;
  Poller::Slot slot_;
  // Parked for its farewell: the next wake reads away late input instead of serving.
  bool lingering_ = false;
  bool peer_done_ = false;
  std::chrono::steady_clock::time_point linger_until_{};
};

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_CONNECTION_H_

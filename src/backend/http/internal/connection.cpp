#include "backend/http/internal/connection.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/http/internal/body_source.h"
#include "backend/http/internal/conn_stream.h"
#include "backend/http/internal/poller.h"
#include "backend/http/internal/websocket.h"
#include "backend/http/request.h"
#include "backend/http/text.h"
#include "backend/log/log.h"
#include "backend/mime/mime.h"

namespace dirvane::http::internal {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

// Bodies up to this size are held back so the answer can carry a Content-Length.
constexpr std::size_t kResponseBufferLimit = 32 * 1024;
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// How much of a body the handler left unread is consumed to keep the connection.
constexpr std::size_t kMaxPostHandlerDrain = 256 * 1024;
// A read buffer grown beyond this (by a streamed body) is given back before the connection
// parks, so thousands of idle connections do not each keep a large one.
constexpr std::size_t kParkedBufferLimit = 16 * 1024;
constexpr std::size_t kHeadReadSize = 1024;

const errors::Error& ErrBodyNotAllowed() {
  static const errors::Error err =
      errors::Error::Message("http: request method or response status code does not allow body");
  return err;
}

// A client that stopped sending its body.
const errors::Error& ErrReadTimeout() {
  static const errors::Error err = errors::Error::Message("read: i/o timeout");
  return err;
}

const errors::Error& ErrContentLength() {
  static const errors::Error err =
      errors::Error::Message("http: wrote more than the declared Content-Length");
  return err;
}

// The IMF-fixdate of now, formatted once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached = -1;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return {buf, len};
}

void AppendNumber(std::string& out, std::int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  AppendNumber(out, status);
  out.push_back(' ');
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out.append("status code ");
    AppendNumber(out, status);
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '\r' || c == '\n' || c == ':' || c == ' ' || c == '\t';
  });
}

// Field values cannot carry line breaks; they would let a value forge further fields.
void AppendField(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append(": ");
  std::size_t start = out.size();
  out.append(value);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out.append("\r\n");
}

std::optional<std::int64_t> ParseContentLength(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), n);
  if (res.ec != std::errc() || res.ptr != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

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
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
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
  bool lingering_ = false;
  bool peer_done_ = false;
  std::chrono::steady_clock::time_point linger_until_{};
};

void Connection::Response::Reset(int version, bool keep_alive, bool head_request) {
  header_.Clear();
  head_.clear();
  body_.clear();
  status_ = 0;
  version_ = version;
  keep_alive_ = keep_alive;
  head_request_ = head_request;
  active_ = true;
  committed_ = head_sent_ = streaming_ = chunked_ = close_after_ = upgraded_ = false;
  has_type_ = has_date_ = has_connection_ = false;
  declared_length_ = -1;
  written_ = 0;
  error_ = {};
}

void Connection::Response::WriteHeader(int status) {
  if (committed_) return;
  if (status < 100 || status > 999) status = 500;
  if (status >= 100 && status < 200 && status != 101) {
    // Informational answers go out at once and leave the final status open.
    if (version_ < 11 || !error_.ok()) return;
    std::string interim;
    AppendStatusLine(interim, status);
    for (const auto& [key, value] : header_) {
      if (ValidFieldName(key)) AppendField(interim, key, value);
    }
    interim.append("\r\n");
    if (errors::Error err = c_->conn_->Write({interim}); !err.ok()) (void)Fail(err);
    return;
  }
  status_ = status;
  committed_ = true;
  // The header block is fixed now, so later changes to the map do not reach the client.
  AppendStatusLine(head_, status);
  for (const auto& [key, value] : header_) {
    if (!ValidFieldName(key)) continue;
    if (EqualFold(key, "Content-Length")) {
      std::optional<std::int64_t> n = ParseContentLength(value);
      if (!n) continue;
      declared_length_ = *n;
    } else if (EqualFold(key, "Transfer-Encoding")) {
      continue;  // framing is the server's business
    } else if (EqualFold(key, "Content-Type")) {
      has_type_ = true;
    } else if (EqualFold(key, "Date")) {
      has_date_ = true;
    } else if (EqualFold(key, "Connection")) {
      has_connection_ = true;
      if (HasToken(value, "close")) close_after_ = true;
    }
    AppendField(head_, key, value);
  }
}

void Connection::Response::AppendServerFields(std::string& out, std::string_view sniff_data,
                                              std::optional<std::int64_t> length, bool chunked) {
  if (!has_date_) {
    out.append("Date: ");
    out.append(HttpDate());
    out.append("\r\n");
  }
  if (!has_type_ && BodyAllowed() && !sniff_data.empty()) {
    out.append("Content-Type: ");
    out.append(mime::DetectContentType(sniff_data));
    out.append("\r\n");
  }
  if (length) {
    out.append("Content-Length: ");
    AppendNumber(out, *length);
    out.append("\r\n");
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  if (!has_connection_) {
    if (WantsClose()) {
      if (version_ >= 11) out.append("Connection: close\r\n");
    } else if (version_ < 11) {
      out.append("Connection: keep-alive\r\n");
    }
  }
  out.append("\r\n");
}

errors::Error Connection::Response::WriteBody(std::string_view prefix, std::string_view data) {
  if (head_request_ || data.empty()) {
    if (prefix.empty()) return {};
    if (errors::Error err = c_->conn_->Write({prefix}); !err.ok()) return Fail(err);
    return {};
  }
  errors::Error err;
  if (chunked_) {
    char size_line[24];
    auto res = std::to_chars(size_line, size_line + 16, data.size(), 16);
    *res.ptr++ = '\r';
    *res.ptr++ = '\n';
    err = c_->conn_->Write(
        {prefix, std::string_view(size_line, static_cast<std::size_t>(res.ptr - size_line)), data,
         "\r\n"});
  } else {
    err = c_->conn_->Write({prefix, data});
  }
  if (!err.ok()) return Fail(err);
  return {};
}

errors::Error Connection::Response::StartStreaming(std::string_view sniff_data) {
  if (!c_->SettleBody()) close_after_ = true;
  bool chunked = false;
  if (declared_length_ < 0 && BodyAllowed() && !head_request_) {
    // HTTP/1.0 has no chunked framing: the end of the body is the end of the connection.
    if (version_ >= 11) {
      chunked = true;
    } else {
      close_after_ = true;
    }
  }
  AppendServerFields(head_, sniff_data.empty() ? std::string_view(body_) : sniff_data, std::nullopt,
                     chunked);
  head_sent_ = true;
  streaming_ = true;
  chunked_ = chunked;
  std::string pending = std::move(body_);
  body_.clear();
  return WriteBody(head_, pending);
}

errors::Error Connection::Response::Write(std::string_view data) {
  if (!committed_) WriteHeader(200);
  if (!error_.ok()) return error_;
  if (!BodyAllowed()) return ErrBodyNotAllowed();
  if (data.empty()) return {};
  auto size = static_cast<std::int64_t>(data.size());
  if (declared_length_ >= 0 && written_ + size > declared_length_) return ErrContentLength();
  written_ += size;
  if (streaming_) return WriteBody({}, data);
  body_.append(data);
  if (body_.size() > kResponseBufferLimit) return StartStreaming({});
  return {};
}

errors::Error Connection::Response::Flush() {
  if (!committed_) WriteHeader(200);
  if (!error_.ok()) return error_;
  if (!streaming_) return StartStreaming({});
  return {};
}

errors::Error Connection::Response::SendFile(int fd, std::int64_t offset, std::int64_t length) {
  if (!committed_) WriteHeader(200);
  if (!error_.ok()) return error_;
  if (!BodyAllowed()) return ErrBodyNotAllowed();
  if (length <= 0) return {};
  if (declared_length_ >= 0 && written_ + length > declared_length_) return ErrContentLength();
  // A small file read into the answer's buffer leaves with the head in one write, where
  // sending it on its own would cost a write for the head and a sendfile for the bytes.
  if (!streaming_ && !head_request_ &&
      body_.size() + static_cast<std::size_t>(length) <= kResponseBufferLimit) {
    std::string data(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::pread(fd, data.data() + got, data.size() - got,
                          static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(errors::Error::FromErrno("read"));
      if (n == 0) return Fail(errors::Error::Message("unexpected EOF"));
      got += static_cast<std::size_t>(n);
    }
    return Write(data);
  }
  if (!streaming_) {
    std::string sniff;
    if (!has_type_ && body_.empty()) {
      sniff.resize(static_cast<std::size_t>(std::min<std::int64_t>(mime::kSniffLen, length)));
      ssize_t n = ::pread(fd, sniff.data(), sniff.size(), offset);
      if (n < 0) return errors::Error::FromErrno("read");
      sniff.resize(static_cast<std::size_t>(n));
    }
    DV_RETURN_IF_ERROR(StartStreaming(sniff));
  }
  written_ += length;
  if (head_request_) return {};
  if (chunked_) {
    char size_line[24];
    auto res = std::to_chars(size_line, size_line + 16, length, 16);
    *res.ptr++ = '\r';
    *res.ptr++ = '\n';
    std::string_view line(size_line, static_cast<std::size_t>(res.ptr - size_line));
    if (errors::Error err = c_->conn_->Write({line}); !err.ok()) return Fail(err);
    if (errors::Error err = c_->conn_->SendFile(fd, offset, length); !err.ok()) return Fail(err);
    if (errors::Error err = c_->conn_->Write({"\r\n"}); !err.ok()) return Fail(err);
    return {};
  }
  if (errors::Error err = c_->conn_->SendFile(fd, offset, length); !err.ok()) return Fail(err);
  return {};
}

errors::Result<std::unique_ptr<WebSocket>> Connection::Response::UpgradeWebSocket(
    const Request& request, const WebSocketOptions& options) {
  if (committed_ || !error_.ok()) {
    return errors::Error::Message("websocket: response already written");
  }
  std::string leftover(static_cast<const char*>(c_->buffer_.data().data()), c_->buffer_.size());
  c_->buffer_.consume(c_->buffer_.size());
  c_->Enter(ConnWatch::Phase::kUpgraded);
  Upgrade up = AcceptWebSocket(c_->conn_.get(), std::move(leftover), request, options);
  if (up.answered) {
    committed_ = head_sent_ = upgraded_ = true;
    close_after_ = true;
  }
  if (!up.err.ok()) {
    (void)Fail(up.err);
    return up.err;
  }
  (void)Fail(errors::Error::Message("http: connection taken over by a websocket"));
  return std::move(up.socket);
}

void Connection::Response::Finish() {
  if (upgraded_) {
    active_ = false;
    return;
  }
  if (!committed_) WriteHeader(200);
  active_ = false;
  if (!error_.ok()) return;
  if (streaming_) {
    if (chunked_ && !head_request_) {
      if (errors::Error err = c_->conn_->Write({"0\r\n\r\n"}); !err.ok()) (void)Fail(err);
    }
    // A body shorter than announced leaves the client waiting for bytes that never come.
    if (declared_length_ >= 0 && written_ < declared_length_ && !head_request_) {
      close_after_ = true;
    }
    return;
  }
  if (!c_->SettleBody()) close_after_ = true;
  std::optional<std::int64_t> length;
  if (declared_length_ < 0) {
    if (BodyAllowed() && !(head_request_ && body_.empty())) {
      length = static_cast<std::int64_t>(body_.size());
    }
  } else if (!head_request_ && written_ < declared_length_) {
    close_after_ = true;
  }
  AppendServerFields(head_, body_, length, false);
  head_sent_ = true;
  errors::Error err =
      c_->conn_->Write({head_, head_request_ ? std::string_view() : std::string_view(body_)});
  // Kept as the response's failure, which the connection reads when the handler returns.
  if (!err.ok()) (void)Fail(err);
}

void Connection::Response::Abort() {
  bool answer = active_ && !head_sent_ && !upgraded_ && error_.ok();
  active_ = false;
  close_after_ = true;
  if (answer) c_->WriteError(500);
}

void Connection::WriteError(int status, std::string_view detail) {
  std::string body = std::to_string(status);
  body.push_back(' ');
  body.append(StatusText(status));
  if (!detail.empty()) {
    body.append(": ");
    body.append(detail);
  }
  body.push_back('\n');
  std::string head;
  AppendStatusLine(head, status);
  head.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  AppendNumber(head, static_cast<std::int64_t>(body.size()));
  head.append("\r\n\r\n");
  (void)conn_->Write({head, body});
}

// How much room the read buffer gets while a body streams in.
constexpr std::size_t kBodyReadSize = 1024 * 1024;

errors::Error Connection::BeginBody() {
  if (!read_error_.ok()) return read_error_;
  if (expect_continue_ && !sent_continue_) {
    sent_continue_ = true;
    if (!response_.HeadSent()) {
      if (errors::Error err = conn_->Write({"HTTP/1.1 100 Continue\r\n\r\n"}); !err.ok()) {
        read_error_ = err;
        return err;
      }
    }
  }
  return {};
}

template <typename Read>
errors::Result<std::size_t> Connection::ReadDirect(std::size_t want, Read&& read) {
  errors::Result<std::size_t> result = read(want);
  if (TimedOut()) {
    read_error_ = ErrReadTimeout();
    return read_error_;
  }
  if (!result.ok()) {
    read_error_ = result.error();
    return read_error_;
  }
  if (*result == 0) {
    read_error_ = errors::Error::Message("unexpected EOF");
    return read_error_;
  }
  *direct_remaining_ -= *result;
  return *result;
}

errors::Result<std::size_t> Connection::SpliceBody(int pipe_fd, std::size_t n) {
  if (!parser_ || parser_->is_done() || n == 0) return std::size_t{0};
  if (!direct_remaining_) return errors::Error::Host(EINVAL, "splice");
  if (*direct_remaining_ == 0) return std::size_t{0};
  DV_RETURN_IF_ERROR(BeginBody());
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *direct_remaining_));
  if (buffer_.size() > 0) {
    // Bytes that arrived with the headers come first, written into the pipe: it is empty, so a
    // write of no more than it holds takes them all without waiting.
    return ReadDirect(want, [&](std::size_t m) -> errors::Result<std::size_t> {
      ssize_t put;
      do {
        put = ::write(pipe_fd, buffer_.data().data(), std::min(m, buffer_.size()));
      } while (put < 0 && errno == EINTR);
      if (put < 0) return errors::Error::Host(errno, "splice");
      buffer_.consume(static_cast<std::size_t>(put));
      return static_cast<std::size_t>(put);
    });
  }
  return ReadDirect(want, [&](std::size_t m) { return conn_->SpliceTo(pipe_fd, m); });
}

errors::Result<std::size_t> Connection::ReadBody(char* buf, std::size_t n) {
  if (!parser_ || parser_->is_done() || n == 0) return std::size_t{0};
  if (direct_remaining_ && *direct_remaining_ == 0) return std::size_t{0};
  DV_RETURN_IF_ERROR(BeginBody());
  if (direct_remaining_) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *direct_remaining_));
    if (buffer_.size() > 0) {
      // Bytes that arrived with the headers come first.
      std::size_t got = std::min(want, buffer_.size());
      std::memcpy(buf, buffer_.data().data(), got);
      buffer_.consume(got);
      *direct_remaining_ -= got;
      return got;
    }
    return ReadDirect(want, [&](std::size_t m) { return conn_->ReadSome(buf, m); });
  }
  // The parser reads through buffer_, and Beast sizes each read by the room left in it; after
  // the headers that room is small, so without this a large body arrives in ~1 KiB reads.
  if (buffer_.capacity() - buffer_.size() < kBodyReadSize) {
    buffer_.reserve(buffer_.size() + kBodyReadSize);
  }
  bhttp::buffer_body::value_type& body = parser_->get().body();
  while (true) {
    body.data = buf;
    body.size = n;
    body.more = true;
    beast::error_code ec;
    bhttp::read_some(stream_, buffer_, *parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = n - body.size;
    if (ec) {
      if (TimedOut()) {
        read_error_ = ErrReadTimeout();
      } else if (stream_.failed()) {
        read_error_ = stream_.error();
      } else if (ec == net::error::eof || ec == bhttp::error::partial_message) {
        read_error_ = errors::Error::Message("unexpected EOF");
      } else {
        read_error_ = errors::Error::Message("http: invalid request body: " + ec.message());
      }
      if (got > 0) return got;
      return read_error_;
    }
    if (got > 0 || parser_->is_done()) return got;
  }
}

bool Connection::SettleBody() {
  if (!parser_ || parser_->is_done()) return true;
  if (direct_remaining_ && *direct_remaining_ == 0) return true;
  if (!read_error_.ok()) return false;
  // The client waits for our go-ahead; whatever follows on the wire may be its body sent
  // after a timeout or its next request, so the connection cannot be reused.
  if (expect_continue_ && !sent_continue_) return false;
  char scratch[16 * 1024];
  std::size_t drained = 0;
  while (drained <= kMaxPostHandlerDrain) {
    errors::Result<std::size_t> n = ReadBody(scratch, sizeof scratch);
    if (!n.ok()) return false;
    if (*n == 0) return true;
    drained += *n;
  }
  return false;
}

Connection::Next Connection::ServeOne() {
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(boost::none);
  beast::error_code ec;
  // Beast reads as much as the buffer has room for, and at least 512 bytes: a head carrying a
  // token is larger than that, and would take two reads.
  if (buffer_.capacity() - buffer_.size() < kHeadReadSize) {
    buffer_.reserve(buffer_.size() + kHeadReadSize);
  }
  bhttp::read_header(stream_, buffer_, *parser_, ec);
  if (ec) {
    if (TimedOut()) {
      // A client that began a request hears why it ends; an idle one is just closed.
      ConnWatch* w = conn_->watch();
      if (w->phase() == ConnWatch::Phase::kHead) WriteError(408);
      return Next::kClose;
    }
    if (stream_.failed() || ec == bhttp::error::end_of_stream || ec == net::error::eof ||
        ec == bhttp::error::partial_message) {
      // The client closed its side (or the connection failed): nothing more can arrive.
      peer_done_ = true;
      return Next::kClose;
    }
    WriteError(ec == bhttp::error::header_limit ? 431 : 400);
    return Next::kClose;
  }

  Enter(ConnWatch::Phase::kRequest);
  auto& msg = parser_->get();
  request_.Reset();
  request_.method_.assign(msg.method_string().data(), msg.method_string().size());
  request_.version_ = static_cast<int>(msg.version());
  for (const auto& field : msg) {
    request_.headers_.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                          std::string_view(field.value().data(), field.value().size()));
  }
  request_.remote_addr_ = remote_addr_;
  if (!request_.ParseTarget(std::string_view(msg.target().data(), msg.target().size())).ok()) {
    WriteError(400);
    return Next::kClose;
  }
  if (request_.host_.empty()) {
    std::vector<std::string_view> hosts = request_.headers_.Values("Host");
    if ((hosts.empty() && request_.version_ >= 11) || hosts.size() > 1) {
      WriteError(400, hosts.empty() ? "missing required Host header" : "too many Host headers");
      return Next::kClose;
    }
    if (!hosts.empty()) request_.host_.assign(hosts.front());
  }
  direct_remaining_.reset();
  if (msg.chunked()) {
    request_.content_length_ = -1;
  } else {
    request_.content_length_ = static_cast<std::int64_t>(parser_->content_length().value_or(0));
    if (!parser_->is_done()) direct_remaining_ = parser_->content_length().value_or(0);
  }
  expect_continue_ = sent_continue_ = false;
  read_error_ = {};
  std::string_view expect = request_.Header("Expect");
  if (EqualFold(expect, "100-continue")) {
    expect_continue_ = request_.version_ >= 11 && !parser_->is_done();
  } else if (!expect.empty()) {
    WriteError(417);
    return Next::kClose;
  }
  request_.body_ = this;

  response_.Reset(request_.version_, msg.keep_alive(), request_.method_ == "HEAD");
  (*handler_)(response_, request_);
  response_.Finish();
  if (!SettleBody()) return Next::kClose;
  return response_.WantsClose() ? Next::kClose : Next::kContinue;
}

void Connection::Run() {
  if (!started_) {
    started_ = true;
    if (errors::Error err = conn_->Start(); !err.ok()) {
      // A client that never finished its handshake in time, or was closed to make room, is no
      // news worth a log line.
      ConnWatch* w = conn_->watch();
      if (w == nullptr || !(w->TimedOut() || w->Evicted())) {
        log::Print("http: TLS handshake error from " + conn_->RemoteAddr() + ": " + err.message());
      }
      End();
      return;
    }
    remote_addr_ = conn_->RemoteAddr();
  }
  while (true) {
    Next next = Next::kClose;
    try {
      next = ServeOne();
    } catch (const std::exception& e) {
      log::Print("http: panic serving " + remote_addr_ + ": " + e.what());
      response_.Abort();
    } catch (...) {
      log::Print("http: panic serving " + remote_addr_ + ": unknown exception");
      response_.Abort();
    }
    if (next == Next::kClose) break;
    // A pipelined request already read is due a fixed time from now; otherwise the next one is
    // waited for as long as a connection may idle, and then due a fixed time after its first
    // byte. (The first request's head is due a fixed time after accept.)
    if (buffer_.size() > 0) {
      Enter(ConnWatch::Phase::kHead);
      continue;
    }
    Enter(ConnWatch::Phase::kIdle);
    if (Park()) return;
  }
  End();
}

bool Connection::Park() {
  if (!conn_->CanPark() || conn_->Handle() < 0) return false;
  // What the last request held is of no use to the next one; an idle connection keeps only
  // what it cannot do without.
  parser_.reset();
  if (buffer_.capacity() > kParkedBufferLimit && buffer_.size() == 0) buffer_.shrink_to_fit();
  if (ConnWatch* w = conn_->watch()) w->Park();
  return Poller::Get().Park(conn_->Handle(), this, &slot_).ok();
}

void Connection::Start() {
  if (!started_ && Park()) return;
  try {
    std::thread([this] { Run(); }).detach();
  } catch (const std::system_error& e) {
    log::Print(std::string("http: cannot serve a connection: ") + e.what());
    End();
  }
}

void Connection::End() {
  // Clients may take their time to close their side; the wait for them holds no worker. A
  // connection closed to make room was idle and is shut both ways already: nothing of it is
  // left to protect, and its descriptor is wanted back at once.
  ConnWatch* watch = conn_->watch();
  // Nor is there anything to wait for from a client that closed its side.
  if (!peer_done_ && !(watch != nullptr && watch->Evicted()) && conn_->CanPark() &&
      conn_->StartFarewell()) {
    lingering_ = true;
    linger_until_ = std::chrono::steady_clock::now() + kFarewellLinger;
    if (watch != nullptr) watch->Linger(kFarewellLinger);
    if (Poller::Get().Park(conn_->Handle(), this, &slot_).ok()) return;
  }
  Finish();
}

void Connection::Linger() {
  if (!conn_->DiscardInput() && std::chrono::steady_clock::now() < linger_until_ &&
      Poller::Get().Park(conn_->Handle(), this, &slot_).ok()) {
    return;
  }
  Finish();
}

void Connection::Finish() {
  Poller::Get().Forget(conn_->Handle(), &slot_);
  conn_->Close();
  delete this;
}

void StartConnection(std::unique_ptr<Conn> conn, std::shared_ptr<const HttpHandler> handler) {
  // Nothing may escape: the connection is gone at this point.
  try {
    (new Connection(std::move(conn), std::move(handler)))->Start();
  } catch (...) {
  }
}

}  // namespace dirvane::http::internal

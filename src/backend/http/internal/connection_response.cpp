/*
 * Builds and sends the server's answer to one HTTP/1.x request. The first final status fixes the
 * header block in head_, and body bytes then gather in body_ until the answer finishes or outgrows
 * the buffer. An answer that stays small leaves in one write with a computed Content-Length; a
 * larger or flushed one switches to streaming, chunked when no length was declared and the client
 * speaks HTTP/1.1. Reset must come before each request and Finish or Abort after it. Failures are
 * kept in error_, which turns later writes away, and close_after_ gathers the reasons for ending
 * the connection.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "backend/http/internal/connection.h"
#include "backend/http/internal/websocket.h"
#include "backend/http/text.h"
#include "backend/mime/mime.h"
#include "backend/strings/strings.h"

namespace dirvane::http::internal {
namespace {

// Bodies up to this size are held back so the answer can carry a Content-Length.
constexpr std::size_t kResponseBufferLimit = 32 * 1024;

const errors::Error& ErrBodyNotAllowed() {
  static const errors::Error err =
      errors::Error::Message("http: request method or response status code does not allow body");
  return err;
}

const errors::Error& ErrContentLength() {
  static const errors::Error err =
      errors::Error::Message("http: wrote more than the declared Content-Length");
  return err;
}

// The IMF-fixdate of now, formatted once per second per thread.
std::string_view HttpDate() {
  // The starting -1 differs from the current time, so the first call on a thread formats. The
  // returned view points into this thread's string and holds until a later call here reformats it.
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    text = strings::FormatHttpDate(now);
    cached = now;
  }
  return text;
}

void AppendNumber(std::string& out, std::int64_t n) {
  // An int64 needs at most 19 digits and a sign, so 24 bytes always suffice and the conversion
  // result needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  AppendNumber(out, status);
  out.push_back(' ');
  std::string_view text = StatusText(status);
  // A status without a known text still gets a reason: 799 would give "HTTP/1.1 799 status code
  // 799".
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
  // Marks where the value begins, so the replacement leaves the name alone. Each line break
  // character becomes one space, which keeps the length unchanged.
  std::size_t start = out.size();
  out.append(value);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out.append("\r\n");
}

// The whole trimmed text must be a non-negative number that fits: "42" gives 42, while "42x",
// "-1", "+5", an empty value or an overflow give nothing.
std::optional<std::int64_t> ParseContentLength(std::string_view v) {
  v = strings::TrimOws(v);
  if (v.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), n);
  if (res.ec != std::errc() || res.ptr != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view item : SplitList(list)) {
    if (EqualFold(item, token)) return true;
  }
  return false;
}

}  // namespace

// One response object serves request after request, so every trace of the last one goes here. A
// declared length of -1 means none was declared, since 0 is a real length.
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
  // Keeps the status line at three digits: 1000 or 42 goes out as 500.
  if (status < 100 || status > 999) status = 500;
  if (status >= 100 && status < 200 && status != 101) {
    // Informational answers go out at once and leave the final status open.
    if (version_ < 11 || !error_.ok()) return;
    // Built apart from head_, which must stay empty for the final status. The header map is not
    // cleared, so the same fields go out again with the final answer unless the handler removes
    // them.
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
      // An unreadable length is dropped from the head and declared_length_ stays -1, so the server
      // picks the framing itself.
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

// Ends the head with its blank line, so nothing may be added to it afterwards. Callers settle the
// request body first, because that can set close_after_ and so change the Connection field.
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
    // Only the departure from each version's default is announced: HTTP/1.1 stays open unless told
    // otherwise, HTTP/1.0 closes unless told otherwise.
    if (WantsClose()) {
      if (version_ >= 11) out.append("Connection: close\r\n");
    } else if (version_ < 11) {
      out.append("Connection: keep-alive\r\n");
    }
  }
  out.append("\r\n");
}

errors::Error Connection::Response::WriteBody(std::string_view prefix, std::string_view data) {
  // Empty data must not reach the chunked branch: its size line would be "0", which ends the body.
  // For HEAD only the prefix, the head, goes out.
  if (head_request_ || data.empty()) {
    if (prefix.empty()) return {};
    if (errors::Error err = c_->conn_->Write({prefix}); !err.ok()) return Fail(err);
    return {};
  }
  errors::Error err;
  if (chunked_) {
    // Sixteen hex digits hold any 64-bit size, and the rest leaves room for the line break. 5000
    // bytes give "1388" and CRLF.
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
  // No length is passed, because a declared one is already in head_ from WriteHeader. Sniffing
  // looks at body_ here, before it is moved away below.
  AppendServerFields(head_, sniff_data.empty() ? std::string_view(body_) : sniff_data, std::nullopt,
                     chunked);
  // Set before the write, so that even after a failed one Abort does not send a second head.
  // WriteBody also needs chunked_ to frame the pending bytes.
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
  // A piece that would overrun is refused whole. With 10 declared and 8 written, 3 more bytes fail
  // and written_ stays 8.
  if (declared_length_ >= 0 && written_ + size > declared_length_) return ErrContentLength();
  written_ += size;
  if (streaming_) return WriteBody({}, data);
  // HEAD answers are buffered too, so Finish can state the length a GET would have had.
  body_.append(data);
  // Exactly 32 KiB is still held back; one more byte starts streaming, and the whole buffer
  // becomes the first piece.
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
      // An interrupted read is retried, and a short one continues at offset plus got. Reaching the
      // end of the file early fails the response.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(errors::Error::FromErrno("read"));
      if (n == 0) return Fail(errors::Error::Message("unexpected EOF"));
      got += static_cast<std::size_t>(n);
    }
    // Write does the counting, so written_ must not be raised here. The sum was checked against
    // the limit, so these bytes stay buffered.
    return Write(data);
  }
  if (!streaming_) {
    std::string sniff;
    // Sniffs the start of the range when the handler gave no type. If bytes are already buffered,
    // StartStreaming judges by those, as they come first.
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
    // The whole range travels as a single chunk: size line, file bytes, line break. 204700 bytes
    // are announced as "31f9c".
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
  // Bytes read beyond the request already belong to the websocket, so they are copied out before
  // the buffer is emptied.
  std::string leftover(static_cast<const char*>(c_->buffer_.data().data()), c_->buffer_.size());
  c_->buffer_.consume(c_->buffer_.size());
  c_->Enter(ConnWatch::Phase::kUpgraded);
  Upgrade up = AcceptWebSocket(c_->conn_.get(), std::move(leftover), request, options);
  if (up.answered) {
    // With these set, neither Finish nor Abort writes another head on a connection that has had
    // its answer.
    committed_ = head_sent_ = upgraded_ = true;
    close_after_ = true;
  }
  if (!up.err.ok()) {
    (void)Fail(up.err);
    return up.err;
  }
  (void)Fail(errors::Error::Message("http: connection taken over by a websocket"));
  // The failure recorded just above makes later Write, Flush and SendFile calls return an error
  // instead of mixing HTTP bytes into the websocket's stream.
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
    // The zero-size chunk ends the body; a HEAD answer has no body to end.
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
    // A HEAD handler that wrote nothing may have skipped the body on purpose, so no length is
    // claimed rather than a false 0.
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
  // Worked out before the flags change. A 500 is possible only while no head has gone out and the
  // connection has not failed; otherwise closing is the only signal left.
  bool answer = active_ && !head_sent_ && !upgraded_ && error_.ok();
  active_ = false;
  close_after_ = true;
  if (answer) c_->WriteError(500);
}

// Writes straight to the connection, past any buffered response. The body for 408 without detail
// is "408 Request Timeout" and a newline, 20 bytes.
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

}  // namespace dirvane::http::internal

#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>

#include "backend/http/internal/connection.h"

namespace dirvane::http::internal {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

// How much of a body the handler left unread is consumed to keep the connection.
constexpr std::size_t kMaxPostHandlerDrain = 256 * 1024;

// How much room the read buffer gets while a body streams in.
constexpr std::size_t kBodyReadSize = 1024 * 1024;

// A client that stopped sending its body.
const errors::Error& ErrReadTimeout() {
  static const errors::Error err = errors::Error::Message("read: i/o timeout");
  return err;
}

}  // namespace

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

}  // namespace dirvane::http::internal

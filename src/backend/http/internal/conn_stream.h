// Beast's synchronous stream concepts over a Conn, for the request parser and the websocket
// stream alike. Bytes read ahead of the stream (past a request head) come first; the
// connection's own error is kept so it can be reported in its words rather than as a generic
// code.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_CONN_STREAM_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_CONN_STREAM_H_

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "backend/errors/errors.h"
#include "backend/http/internal/conn.h"

namespace dirvane::http::internal {

class ConnStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // `ioc` gives the executor that asynchronous users of the stream ask for; the synchronous
  // request parser never does, and may pass none.
  explicit ConnStream(Conn* conn, std::string pending = {}, boost::asio::io_context* ioc = nullptr)
      : conn_(conn), pending_(std::move(pending)), ioc_(ioc) {}

  executor_type get_executor() noexcept { return ioc_->get_executor(); }

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    namespace net = boost::asio;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      ec = {};
      if (pending_offset_ < pending_.size()) {
        std::size_t n = std::min(b.size(), pending_.size() - pending_offset_);
        std::memcpy(b.data(), pending_.data() + pending_offset_, n);
        pending_offset_ += n;
        return n;
      }
      errors::Result<std::size_t> n = conn_->ReadSome(static_cast<char*>(b.data()), b.size());
      if (!n.ok()) {
        error_ = n.error();
        ec = make_error_code(boost::system::errc::io_error);
        return 0;
      }
      if (*n == 0) ec = net::error::eof;
      return *n;
    }
    ec = {};
    return 0;
  }

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
    namespace net = boost::asio;
    std::string_view parts[16];
    std::size_t count = 0;
    std::size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < std::size(parts); ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      parts[count++] = std::string_view(static_cast<const char*>(b.data()), b.size());
      total += b.size();
    }
    ec = {};
    if (count == 0) return 0;
    if (errors::Error err = conn_->WriteAll(parts, count); !err.ok()) {
      error_ = err;
      ec = make_error_code(boost::system::errc::io_error);
      return 0;
    }
    return total;
  }

  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  Conn* conn() const { return conn_; }
  bool HasPending() const { return pending_offset_ < pending_.size(); }
  // Whether a read or write of the connection itself failed, and how.
  bool failed() const { return !error_.ok(); }
  const errors::Error& error() const { return error_; }

 private:
  Conn* conn_;
  std::string pending_;
  std::size_t pending_offset_ = 0;
  boost::asio::io_context* ioc_;
  errors::Error error_;
};

// What the websocket stream calls to end its transport: nothing to do here, since the
// connection's owner closes it.
inline void teardown(boost::beast::role_type, ConnStream&, boost::beast::error_code& ec) {
  ec = {};
}

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_CONN_STREAM_H_

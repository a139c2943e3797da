// An incoming HTTP request as handlers see it: the request line, the decoded path the router
// matches, the query, headers, cookies, the peer's address, route variables and the body as a
// stream that is read on demand, never buffered whole by the server.
#ifndef DIRVANE_BACKEND_HTTP_REQUEST_H_
#define DIRVANE_BACKEND_HTTP_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/http/header.h"

namespace dirvane::http {

namespace internal {
class BodySource;
class Connection;
}  // namespace internal

class Request {
 public:
  Request() = default;

  // A request with no body for `target` (origin form: path and optional query). Fails as the
  // server would answer 400: on an escape that cannot be decoded.
  static errors::Result<Request> Make(std::string_view method, std::string_view target);

  const std::string& Method() const { return method_; }
  // The request target exactly as it stood in the request line.
  const std::string& Target() const { return target_; }
  // The path, percent-decoded once.
  const std::string& Path() const { return path_; }
  // The path in the encoded form it was received in.
  const std::string& RawPath() const { return raw_path_; }
  // Replaces the path seen by later handlers (prefix stripping).
  void SetPath(std::string path, std::string raw_path);

  // The query without "?", still encoded.
  const std::string& RawQuery() const { return raw_query_; }
  // The first value of `key`, form-decoded ("+" is a space); "" when absent. Pairs whose
  // escapes cannot be decoded are ignored.
  std::string Query(std::string_view key) const;
  // Whether `key` occurs in the query at all.
  bool HasQuery(std::string_view key) const;

  const HeaderMap& Headers() const { return headers_; }
  HeaderMap& Headers() { return headers_; }
  std::string_view Header(std::string_view key) const { return headers_.Get(key); }
  // The value of the first cookie called `name` (surrounding quotes removed).
  std::optional<std::string> Cookie(std::string_view name) const;

  // The Host header (or the host of an absolute request target).
  const std::string& Host() const { return host_; }
  // The peer as "ip:port" ("[::1]:port" for IPv6); "@" for a peer on a Unix socket.
  const std::string& RemoteAddr() const { return remote_addr_; }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }
  // The declared body length; -1 when unknown (chunked).
  std::int64_t ContentLength() const { return content_length_; }

  // A route variable ("id", "size", "path"); "" when the route has none of that name.
  std::string_view Var(std::string_view name) const;
  void SetVar(std::string_view name, std::string_view value);

  // Reads up to `n` body bytes into `buf`; 0 at the end of the body. A request that asked
  // for "Expect: 100-continue" gets its interim response on the first read.
  errors::Result<std::size_t> ReadBody(char* buf, std::size_t n);
  // Whether the body can be moved by SpliceBody: a body of declared length on a plain socket.
  bool CanSpliceBody() const;
  // Moves up to `n` body bytes into the pipe `pipe_fd`, which must be empty, the socket's
  // bytes without copying them through the process; 0 at the end of the body. Only when
  // CanSpliceBody; mixing it with ReadBody on one body is allowed.
  errors::Result<std::size_t> SpliceBody(int pipe_fd, std::size_t n);
  // Reads the rest of the body; fails when it is longer than `limit` bytes.
  errors::Result<std::string> ReadAllBody(std::size_t limit);

  // Whether the client has closed its side of the connection, so nobody will read the answer
  // (a client that only shut its sending side looks the same). Never blocks; safe to ask from
  // another thread while the handler runs. False for a request made without a connection.
  bool PeerGone() const;

 private:
  friend class internal::Connection;

  // Splits and decodes a request target into path, raw path and raw query.
  errors::Error ParseTarget(std::string_view target);
  void Reset();

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::string host_;
  std::string remote_addr_;
  HeaderMap headers_;
  std::vector<std::pair<std::string, std::string>> vars_;
  int version_ = 11;
  std::int64_t content_length_ = 0;
  internal::BodySource* body_ = nullptr;
};

}  // namespace dirvane::http

#endif  // DIRVANE_BACKEND_HTTP_REQUEST_H_

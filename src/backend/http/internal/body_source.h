// Where a request's body comes from: the connection that received it.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_BODY_SOURCE_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_BODY_SOURCE_H_

#include <cerrno>
#include <cstddef>

#include "backend/errors/errors.h"

namespace dirvane::http::internal {

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `n` bytes of the body; 0 at its end.
  virtual errors::Result<std::size_t> ReadBody(char* buf, std::size_t n) = 0;
  // Whether SpliceBody can move the body.
  virtual bool CanSplice() const { return false; }
  // Up to `n` bytes of the body moved into the empty pipe `pipe_fd`; 0 at its end.
  virtual errors::Result<std::size_t> SpliceBody(int /*pipe_fd*/, std::size_t /*n*/) {
    return errors::Error::Host(EINVAL, "splice");
  }
  // Whether the client has closed its side of the connection.
  virtual bool PeerGone() const { return false; }
};

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_BODY_SOURCE_H_

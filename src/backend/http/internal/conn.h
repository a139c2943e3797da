// One accepted connection, whatever carries it (TCP, TLS or a Unix socket), as the HTTP
// connection code uses it: blocking reads and writes, and file transfer.
#ifndef DIRVANE_BACKEND_HTTP_INTERNAL_CONN_H_
#define DIRVANE_BACKEND_HTTP_INTERNAL_CONN_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "backend/errors/errors.h"
#include "backend/http/internal/conn_table.h"
#include "backend/http/internal/timing.h"

namespace dirvane::http::internal {

class Conn {
 public:
  virtual ~Conn() = default;

  // Runs what must happen before the first byte (the TLS handshake).
  virtual errors::Error Start() { return {}; }
  // Up to `n` bytes; 0 when the peer closed its side.
  virtual errors::Result<std::size_t> ReadSome(char* buf, std::size_t n) = 0;
  // Whether SpliceTo works on this carrier: the bytes on the wire are the bytes read.
  virtual bool CanSplice() const { return false; }
  // Moves up to `n` bytes into the pipe `pipe_fd` without copying them; 0 when the peer
  // closed its side.
  virtual errors::Result<std::size_t> SpliceTo(int /*pipe_fd*/, std::size_t /*n*/) {
    return errors::Error::Host(EINVAL, "splice");
  }
  // Writes `count` pieces completely, in order, with as few system calls as it can.
  virtual errors::Error WriteAll(const std::string_view* parts, std::size_t count) = 0;
  // Writes `length` bytes of `fd` from `offset` on.
  virtual errors::Error SendFile(int fd, std::int64_t offset, std::int64_t length) = 0;
  // Whether the peer has closed its side (or the connection failed), found without reading or
  // waiting; false when the carrier cannot tell.
  virtual bool PeerClosed() { return false; }
  // Whether the connection may wait for its next request parked in the poller, without a
  // thread: true when input it holds can only be in the socket, where polling sees it.
  virtual bool CanPark() const { return false; }
  // The socket's descriptor, for polling it for input; -1 when there is none.
  virtual int Handle() const { return -1; }
  // The peer's address ("ip:port", "[ip6]:port", or "@" on a Unix socket).
  virtual std::string RemoteAddr() const = 0;
  errors::Error Write(std::initializer_list<std::string_view> parts) {
    return WriteAll(parts.begin(), parts.size());
  }

  // Ends the connection (for TLS, after telling the peer), lingering as kFarewellLinger says
  // unless StartFarewell began that already.
  virtual void Close() = 0;
  // Shuts the sending side for a farewell whose lingering the caller runs without blocking:
  // DiscardInput whenever input arrives, until it says the peer is done or the time is up,
  // then Close. False when the carrier has no such farewell and Close does everything.
  virtual bool StartFarewell() { return false; }
  // Reads away what the peer sent, without waiting; true once it closed its side, failed, or
  // sent more than is worth reading.
  virtual bool DiscardInput() { return true; }

  // The deadlines the connection keeps; null when nothing watches it.
  ConnWatch* watch() const { return watch_.get(); }
  void SetWatch(std::unique_ptr<ConnWatch> watch) { watch_ = std::move(watch); }

 protected:
  // Implementations call this before their descriptor is closed, so the watchdog never shuts
  // a descriptor number that was meanwhile given to something else.
  void DetachWatch() {
    if (watch_) watch_->Detach();
  }

 private:
  std::unique_ptr<ConnWatch> watch_;
};

}  // namespace dirvane::http::internal

#endif  // DIRVANE_BACKEND_HTTP_INTERNAL_CONN_H_

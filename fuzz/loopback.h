// What the fuzz targets that go through a real connection share: a listener on a Unix socket
// in a temporary directory, serving a handler on a thread of its own for the life of the
// process, and a client that sends one input and reads the answer until the server closes.
#ifndef DIRVANE_FUZZ_LOOPBACK_H_
#define DIRVANE_FUZZ_LOOPBACK_H_

#include <chrono>
#include <string>
#include <string_view>

#include "backend/http/response.h"
#include "backend/http/server.h"

namespace dirvane::fuzz {

// A fresh directory below /tmp, removed when the process exits.
std::string MakeTempDir(std::string_view name);

// Starts serving `handler` on a Unix socket in `dir` and gives the socket's path. Runs until
// the process exits.
std::string ServeUnix(const std::string& dir, http::HttpHandler handler,
                      const http::ServerOptions& options);

// Connects to `socket_path`, sends `bytes` while reading whatever comes back, shuts its
// sending side, and reads until the server closes. A server that neither answers nor closes
// within `limit` is a hang, reported as a finding (abort).
std::string Exchange(const std::string& socket_path, std::string_view bytes,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace dirvane::fuzz

#endif  // DIRVANE_FUZZ_LOOPBACK_H_

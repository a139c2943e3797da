/*
 * Gives fuzz targets a real HTTP server to talk to over a Unix socket inside the process. A target
 * makes a temporary directory, starts a server on a socket in it, then sends raw bytes to the
 * returned path and gets back the raw answer. Setup failures abort, as does an exchange that
 * outlasts its limit, so a hanging server shows up as a finding. Servers run on background threads
 * until the process ends, and the directories are removed at normal exit.
 */
#include "loopback.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_check.h"

namespace dirvane::fuzz {

namespace {

std::mutex dirs_mu;
// Created on first use and never freed, so the list is still there when the exit handler walks it.
// Guarded by `dirs_mu`.
std::vector<std::string>* dirs = nullptr;

void RemoveDirs() {
  std::lock_guard lock(dirs_mu);
  if (dirs == nullptr) return;
  for (const std::string& d : *dirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

}  // namespace

std::string MakeTempDir(std::string_view name) {
  std::string pattern = "/tmp/dirvane-fuzz-" + std::string(name) + "-XXXXXX";
  // `mkdtemp` replaces the X characters in place, so `pattern` holds the real path from here on.
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  std::lock_guard lock(dirs_mu);
  if (dirs == nullptr) {
    dirs = new std::vector<std::string>;
    // Registered only when the list is created, so cleanup runs once however many directories are
    // made.
    std::atexit(RemoveDirs);
  }
  dirs->push_back(pattern);
  return pattern;
}

std::string ServeUnix(const std::string& dir, http::HttpHandler handler,
                      const http::ServerOptions& options) {
  // A client that hangs up while the server writes must not end the process.
  signal(SIGPIPE, SIG_IGN);
  const std::string path = dir + "/http.sock";
  auto listener = http::Listener::ListenUnix(path, 0600);
  if (!listener.ok()) {
    std::fprintf(stderr, "listen: %s\n", listener.error().message().c_str());
    std::abort();
  }
  std::shared_ptr<http::Listener> l = std::move(listener).value();
  // Options are set before the serving thread starts, so it never sees them change.
  l->SetOptions(options);
  auto shared = std::make_shared<const http::HttpHandler>(std::move(handler));
  // The listener serves until the process exits.
  static std::vector<std::thread>* threads = new std::vector<std::thread>;
  // The lambda's copies of both shared pointers keep the listener and handler alive after this
  // function returns. The vector is never destroyed, because destroying a joinable `std::thread`
  // would terminate the process.
  threads->emplace_back([l, shared] { (void)l->Serve(shared); });
  return path;
}

// Sends and receives in one non-blocking loop, so neither side can stall on a full buffer while
// the other waits. Returns everything read until the server closes or resets the connection, which
// may be an empty string.
std::string Exchange(const std::string& socket_path, std::string_view bytes,
                     std::chrono::milliseconds limit) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so the zeroed address keeps a terminating null after the copied path.
  FUZZ_CHECK(socket_path.size() < sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    std::abort();
  }
  FUZZ_CHECK(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string answer;
  std::size_t sent = 0;
  bool write_open = true;
  for (;;) {
    // Closing the sending half tells the server that no more input comes, while the answer can
    // still be read. Empty input gets here on the first pass.
    if (write_open && sent == bytes.size()) {
      shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The limit covers the whole exchange, not each wait: after 300 of 1000 ms, `poll` gets at
    // most 700.
    if (left.count() <= 0) {
      std::fprintf(stderr, "the server neither answered nor closed within %lld ms\n",
                   static_cast<long long>(limit.count()));
      std::abort();
    }
    if (poll(&p, 1, static_cast<int>(left.count())) < 0) {
      FUZZ_CHECK(errno == EINTR);
      continue;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
        // Reading goes on before any more is sent, so data that has arrived is drained first.
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // closed or reset
    }
    if (write_open && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The server closed before taking everything; read what it said.
        write_open = false;
      }
    }
  }
  close(fd);
  // DIRVANE_FUZZ_ECHO=1 shows the status line of every answer, to see where inputs go.
  if (const char* echo = std::getenv("DIRVANE_FUZZ_ECHO"); echo != nullptr && *echo == '1') {
    std::fprintf(stderr, "  -> %s\n", answer.substr(0, answer.find('\r')).c_str());
  }
  return answer;
}

}  // namespace dirvane::fuzz

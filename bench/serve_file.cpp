// Serves one file to every request through the same file-response code the download endpoint
// uses, for bench/download.sh. Prints the listening address on the first line of standard
// output, then serves until killed.
// Usage: dv_bench_serve_file FILE [ADDRESS [PORT]]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/http/serve_content.h"
#include "backend/http/server.h"
#include "backend/log/log.h"

namespace {

using namespace dirvane;

void ServeFile(const std::string& path, http::ResponseWriter& w, http::Request& r) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    w.WriteHeader(500);
    return;
  }
  auto mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  errors::Error err = http::ServeContent(
      w, r, path, mod_time, fd, static_cast<std::uint64_t>(st.st_size), "application/octet-stream");
  if (!err.ok()) log::Print("serve " + path + ": " + err.message());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ADDRESS [PORT]]\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  std::string address = argc > 2 ? argv[2] : "127.0.0.1";
  std::string port = argc > 3 ? argv[3] : "0";
  auto listener = http::Listener::ListenTCP(address, port);
  if (!listener.ok()) log::Fatal(listener.error().message());
  std::printf("%s\n", (*listener)->Address().c_str());
  std::fflush(stdout);
  auto handler = std::make_shared<const http::HttpHandler>(
      [path](http::ResponseWriter& w, http::Request& r) { ServeFile(path, w, r); });
  log::Fatal((*listener)->Serve(handler).message());
}

// Range and conditional request headers on the file-response path. The first byte picks the
// method, whether the bytes come from memory or a file descriptor, and the ETag; the second the
// size; the rest are header lines "Name: value". Whatever the headers, the answer is one of
// the statuses a file server gives, and the bytes it sends are exactly the bytes it claims:
// the whole content for 200, the range in "Content-Range" for 206 (in every part of a
// multipart answer), and "bytes */<size>" on 416.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/http/serve_content.h"
#include "fuzz_check.h"

namespace {

using dirvane::errors::Error;
using dirvane::http::HeaderMap;

constexpr std::size_t kMaxSize = 2000;

// An answer kept in memory, the way the connection's writer would send it.
class MemoryWriter : public dirvane::http::ResponseWriter {
 public:
  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
    return {};
  }
  bool HeaderWritten() const override { return status_ != 0; }
  Error Flush() override {
    WriteHeader(200);
    return {};
  }
  Error SendFile(int fd, std::int64_t offset, std::int64_t length) override {
    WriteHeader(200);
    FUZZ_CHECK(offset >= 0 && length >= 0);
    std::string buf(static_cast<std::size_t>(length), '\0');
    ssize_t n = pread(fd, buf.data(), buf.size(), offset);
    FUZZ_CHECK(n == length);
    body_.append(buf);
    return {};
  }

  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  HeaderMap header_;
  int status_ = 0;
  std::string body_;
};

const std::string& Content() {
  static const std::string* content = [] {
    auto* s = new std::string;
    for (std::size_t i = 0; i < kMaxSize; ++i) s->push_back(static_cast<char>('a' + (i * 7) % 26));
    return s;
  }();
  return *content;
}

int ContentFd() {
  static const int fd = [] {
    int f = memfd_create("content", 0);
    FUZZ_CHECK(f >= 0);
    FUZZ_CHECK(write(f, Content().data(), Content().size()) == static_cast<ssize_t>(kMaxSize));
    return f;
  }();
  return fd;
}

// "bytes a-b/n" into its numbers.
bool ParseContentRange(std::string_view v, std::uint64_t* a, std::uint64_t* b, std::uint64_t* n) {
  unsigned long long x, y, z;
  std::string s(v);
  int used = 0;
  if (std::sscanf(s.c_str(), "bytes %llu-%llu/%llu%n", &x, &y, &z, &used) != 3) return false;
  if (static_cast<std::size_t>(used) != s.size()) return false;
  *a = x;
  *b = y;
  *n = z;
  return true;
}

// A HEAD answer carries the headers of the GET answer and no bytes.
void CheckRange(std::string_view content_range, std::string_view bytes, std::string_view content,
                bool head) {
  std::uint64_t a, b, n;
  FUZZ_CHECK(ParseContentRange(content_range, &a, &b, &n));
  FUZZ_CHECK(n == content.size());
  FUZZ_CHECK(a <= b && b < n);
  if (head) {
    FUZZ_CHECK(bytes.empty());
  } else {
    FUZZ_CHECK(bytes == content.substr(a, b - a + 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  const std::string method = kMethods[data[0] & 3];
  const bool from_fd = (data[0] & 4) != 0;
  const bool with_etag = (data[0] & 8) != 0;
  const std::size_t content_size = (static_cast<std::size_t>(data[1]) * 37) % (kMaxSize + 1);
  const std::string_view content = std::string_view(Content()).substr(0, content_size);

  auto req = dirvane::http::Request::Make(method, "/file.bin");
  FUZZ_CHECK(req.ok());
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req->Headers().Add(line.substr(0, colon), value);
  }

  MemoryWriter w;
  if (with_etag) w.Header().Set("Etag", "\"v1\"");
  // 2023-11-14 22:13:20 UTC, and a fraction that the second precision of HTTP dates drops.
  const auto mod_time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                        std::chrono::milliseconds(250);
  Error err = from_fd ? dirvane::http::ServeContent(w, *req, "file.bin", mod_time, ContentFd(),
                                                    content.size(), "")
                      : dirvane::http::ServeContent(w, *req, "file.bin", mod_time, content, "");
  FUZZ_CHECK(err.ok());

  const HeaderMap& h = w.Header();
  const bool head = method == "HEAD";
  switch (w.status()) {
    case 200:
      FUZZ_CHECK(h.Get("Content-Length") == std::to_string(content.size()));
      if (!head) FUZZ_CHECK(w.body() == content);
      break;
    case 206: {
      FUZZ_CHECK(method == "GET" || head);
      if (!head) FUZZ_CHECK(h.Get("Content-Length") == std::to_string(w.body().size()));
      std::string_view type = h.Get("Content-Type");
      if (type.rfind("multipart/byteranges; boundary=", 0) != 0) {
        CheckRange(h.Get("Content-Range"), w.body(), content, head);
        break;
      }
      if (head) break;
      std::string_view body = w.body();
      std::size_t parts = 0;
      for (std::size_t at = body.find("Content-Range: "); at != std::string_view::npos;
           at = body.find("Content-Range: ", at + 1)) {
        std::size_t eol = body.find("\r\n\r\n", at);
        FUZZ_CHECK(eol != std::string_view::npos);
        std::string_view field = body.substr(at + 15, eol - at - 15);
        std::uint64_t a, b, n;
        FUZZ_CHECK(ParseContentRange(field, &a, &b, &n));
        FUZZ_CHECK(n == content.size() && a <= b && b < n);
        FUZZ_CHECK(body.substr(eol + 4, b - a + 1) == content.substr(a, b - a + 1));
        ++parts;
      }
      FUZZ_CHECK(parts >= 2);
      break;
    }
    case 304:
      FUZZ_CHECK(method == "GET" || head);
      FUZZ_CHECK(w.body().empty());
      break;
    case 412:
      break;
    case 416:
      FUZZ_CHECK(h.Get("Content-Range") == "bytes */" + std::to_string(content.size()));
      break;
    default:
      FUZZ_CHECK(false);
  }
  return 0;
}

// Test-only input streams: a one-way stream that hands out a few bytes per read and cannot
// seek, as a pipe or socket would.
#ifndef DIRVANE_BACKEND_IMG_INTERNAL_TEST_STREAMS_H_
#define DIRVANE_BACKEND_IMG_INTERNAL_TEST_STREAMS_H_

#include <algorithm>
#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>
#include <utility>

namespace dirvane::img::internal {

class OneWayBuf : public std::streambuf {
 public:
  OneWayBuf(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}

 protected:
  int_type underflow() override {
    if (pos_ >= data_.size()) return traits_type::eof();
    const std::size_t n = std::min(chunk_, data_.size() - pos_);
    char* p = data_.data() + pos_;
    setg(p, p, p + n);
    pos_ += n;
    return traits_type::to_int_type(*p);
  }
  // Reads go through underflow one chunk at a time, never around it.
  std::streamsize xsgetn(char* s, std::streamsize count) override {
    std::streamsize done = 0;
    while (done < count) {
      if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof())) break;
      const std::streamsize n = std::min<std::streamsize>(count - done, egptr() - gptr());
      std::copy(gptr(), gptr() + n, s + done);
      gbump(static_cast<int>(n));
      done += n;
    }
    return done;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

class OneWayStream : public std::istream {
 public:
  explicit OneWayStream(std::string data, std::size_t chunk = 1000)
      : std::istream(nullptr), buf_(std::move(data), chunk) {
    rdbuf(&buf_);
  }

 private:
  OneWayBuf buf_;
};

}  // namespace dirvane::img::internal

#endif  // DIRVANE_BACKEND_IMG_INTERNAL_TEST_STREAMS_H_

// Reading an image's header from a stream that is read only once: every byte taken from the
// stream is kept, and later readers start again from the first byte.
#ifndef DIRVANE_BACKEND_IMG_INTERNAL_HEADER_H_
#define DIRVANE_BACKEND_IMG_INTERNAL_HEADER_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/img/enums.h"

namespace dirvane::img::internal {

// A non-seekable input whose beginning can be looked at more than once.
class ReplayInput {
 public:
  explicit ReplayInput(std::istream& in) : in_(in) {}
  ReplayInput(const ReplayInput&) = delete;
  ReplayInput& operator=(const ReplayInput&) = delete;

  // Reads from the stream until at least `n` bytes are kept or the stream ends; true when `n`
  // bytes are available.
  bool Fill(std::size_t n);
  // The bytes taken from the stream so far.
  std::string_view kept() const { return kept_; }
  // True once reading the stream failed (rather than ended).
  bool failed() const { return failed_; }

  // Sequential reading from the first byte: the kept bytes, then the rest of the stream. Returns
  // the number of bytes copied, 0 at the end, -1 on a read error. Kept bytes are released once
  // replayed, so only the beginning ever sits in memory twice.
  std::int64_t Read(void* buffer, std::size_t length);
  // The whole input from the first byte, read to its end.
  errors::Result<std::string> ReadAll();

 private:
  std::istream& in_;
  std::string kept_;
  std::size_t replayed_ = 0;
  bool replay_started_ = false;
  bool eof_ = false;
  bool failed_ = false;
};

struct Header {
  Format format;
  std::int64_t width;
  std::int64_t height;
  // JPEG only: progressive with Huffman coding, and the number of colour components.
  bool progressive = false;
  int components = 0;
};

// Names the format (JPEG, PNG, GIF, TIFF or BMP) and the declared size of the image at the
// start of `in`, reading no further than the header. The error is the reader's own complaint
// ("image: unknown format", "jpeg: header is cut short", ...).
errors::Result<Header> ReadHeader(ReplayInput& in);

}  // namespace dirvane::img::internal

#endif  // DIRVANE_BACKEND_IMG_INTERNAL_HEADER_H_

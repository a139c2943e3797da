// The Snappy framing writer, round trip: the input (repeated up to 40 times to cross chunk
// boundaries) is written in pieces of a size the first bytes choose, and the framed output is
// read back by the rules of the framing format with the Snappy library itself: the stream
// identifier first, then chunks of at most 64 KiB of data, each with the masked CRC-32C of its
// bytes, which together are the input again.
#include <snappy.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/archive/internal/block_pipeline.h"
#include "backend/archive/internal/streams.h"
#include "fuzz_check.h"

namespace {

namespace internal = dirvane::archive::internal;

std::uint32_t Le(std::string_view s, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

std::string Unframe(std::string_view framed) {
  constexpr std::string_view kIdentifier("\xff\x06\x00\x00sNaPpY", 10);
  FUZZ_CHECK(framed.substr(0, kIdentifier.size()) == kIdentifier);
  std::string out;
  std::size_t at = kIdentifier.size();
  while (at < framed.size()) {
    FUZZ_CHECK(framed.size() - at >= 4);
    const unsigned type = static_cast<unsigned char>(framed[at]);
    const std::size_t length = Le(framed, at + 1, 3);
    at += 4;
    FUZZ_CHECK(framed.size() - at >= length && length >= 4);
    const std::uint32_t crc = Le(framed, at, 4);
    std::string_view payload = framed.substr(at + 4, length - 4);
    at += length;
    std::string chunk;
    if (type == 0x00) {
      FUZZ_CHECK(snappy::Uncompress(payload.data(), payload.size(), &chunk));
    } else {
      FUZZ_CHECK(type == 0x01);
      chunk.assign(payload);
    }
    FUZZ_CHECK(!chunk.empty() && chunk.size() <= 65536);
    FUZZ_CHECK(internal::Crc32c(chunk) == internal::Crc32cTable(chunk));
    FUZZ_CHECK(internal::MaskCrc(internal::Crc32c(chunk)) == crc);
    out += chunk;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t piece = 1 + (data[0] | (static_cast<std::size_t>(data[1]) << 8)) * 3 % 140000;
  const std::size_t repeat = 1 + data[2] % 40;
  std::string input;
  for (std::size_t i = 0; i < repeat; ++i)
    input.append(reinterpret_cast<const char*>(data) + 3, size - 3);

  static internal::WorkerPool* pool = new internal::WorkerPool(2);
  std::string framed;
  auto stream = internal::NewSnappyStream(
      [&framed](std::string_view bytes) -> dirvane::errors::Error {
        framed.append(bytes);
        return {};
      },
      *pool);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    FUZZ_CHECK(stream->Write(std::string_view(input).substr(at, piece)).ok());
  }
  FUZZ_CHECK(stream->Close().ok());
  FUZZ_CHECK(Unframe(framed) == input);
  return 0;
}

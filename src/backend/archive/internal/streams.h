// The byte streams an archive's container bytes pass through on their way to the caller's
// sink: a buffering pass-through, gzip compressed in parallel blocks into one ordinary gzip
// member, and the Snappy framing format.
#ifndef DIRVANE_BACKEND_ARCHIVE_INTERNAL_STREAMS_H_
#define DIRVANE_BACKEND_ARCHIVE_INTERNAL_STREAMS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/archive/internal/block_pipeline.h"
#include "backend/errors/errors.h"

namespace dirvane::archive::internal {

using SinkFunction = std::function<errors::Error(std::string_view)>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual errors::Error Write(std::string_view bytes) = 0;
  // Writes whatever the stream still holds and its trailer, if it has one.
  virtual errors::Error Close() = 0;
};

// Collects small writes into sink calls of about `capacity` bytes; large writes go straight
// through.
std::unique_ptr<ByteStream> NewBufferedStream(SinkFunction sink, std::size_t capacity);

// Deflates `input` at the default level onto the end of `output` as the next stretch of a raw
// deflate stream, the dictionary primed with `history` (the stream's previous 32 KiB, or
// nothing at its start); input that LooksIncompressible goes into stored blocks. The stretch
// ends on a byte boundary with an empty stored block, so that the next stretch's bytes may
// follow, or, with `finish`, ends the stream. Each thread keeps a deflate state of its own.
errors::Error DeflateRaw(std::string_view input, std::string_view history, bool finish,
                         std::string* output);

// Whether every 16 KiB of `data` has the byte statistics of random bytes (compressed or
// encrypted data), in which deflate finds nothing worth the search; false for less than 16 KiB.
bool LooksIncompressible(std::string_view data);

// gzip (RFC 1952) at the default deflate level. Blocks are deflated independently on the pool,
// each primed with the previous block's last 32 KiB and ended on a byte boundary, so their
// concatenation is one deflate stream; the CRC is combined from the blocks' CRCs.
std::unique_ptr<ByteStream> NewGzipStream(SinkFunction sink, WorkerPool& pool);

// The Snappy framing format: the stream identifier, then chunks of at most 64 KiB of input,
// each compressed (or kept as it is when compression does not pay) and carrying the masked
// CRC-32C of its uncompressed bytes.
std::unique_ptr<ByteStream> NewSnappyStream(SinkFunction sink, WorkerPool& pool);

// CRC-32C (Castagnoli) of `data`, with the processor's CRC instruction where there is one.
std::uint32_t Crc32c(std::string_view data);
// The same by table lookup, for processors without the instruction.
std::uint32_t Crc32cTable(std::string_view data);
// The Snappy framing format's masked form of a CRC-32C.
std::uint32_t MaskCrc(std::uint32_t crc);

}  // namespace dirvane::archive::internal

#endif  // DIRVANE_BACKEND_ARCHIVE_INTERNAL_STREAMS_H_

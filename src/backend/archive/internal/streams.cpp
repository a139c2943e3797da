#include "backend/archive/internal/streams.h"

#include <snappy.h>
#include <zlib.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace dirvane::archive::internal {
namespace {

void AppendLe(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

class BufferedStream : public ByteStream {
 public:
  BufferedStream(SinkFunction sink, std::size_t capacity)
      : sink_(std::move(sink)), capacity_(capacity) {
    buffer_.reserve(capacity_);
  }

  errors::Error Write(std::string_view bytes) override {
    if (buffer_.empty() && bytes.size() >= capacity_) return sink_(bytes);
    buffer_.append(bytes);
    if (buffer_.size() >= capacity_) return Flush();
    return {};
  }

  errors::Error Close() override { return Flush(); }

 private:
  errors::Error Flush() {
    if (buffer_.empty()) return {};
    errors::Error err = sink_(buffer_);
    buffer_.clear();
    return err;
  }

  SinkFunction sink_;
  std::size_t capacity_;
  std::string buffer_;
};

// gzip member header: deflate, no flags, no time stamp, default level, Unix.
constexpr char kGzipHeader[] = {'\x1f', '\x8b', '\x08', '\x00', '\x00',
                                '\x00', '\x00', '\x00', '\x00', '\x03'};
// Big enough for good compression, small enough that a handful of cores each get work early.
constexpr std::size_t kGzipBlockSize = 128 * 1024;
constexpr std::size_t kDeflateWindow = 32 * 1024;

// A raw deflate stream per worker thread, reset for every block instead of being set up anew.
struct RawDeflater {
  RawDeflater() {
    std::memset(&z, 0, sizeof z);
    ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~RawDeflater() {
    if (ok) deflateEnd(&z);
  }
  z_stream z;
  bool ok = false;
  int level = Z_DEFAULT_COMPRESSION;
};

// The piece of input judged at a time, and the order-0 entropy (bits per byte) above which a
// piece counts as incompressible. Random bytes of this length measure about 7.99.
constexpr std::size_t kJudgedPiece = 16 * 1024;
constexpr double kIncompressibleBits = 7.95;

void DeflateBlock(Block& b) {
  if (b.index == 0) b.output.assign(kGzipHeader, sizeof kGzipHeader);
  if (auto err = DeflateRaw(b.input, b.history, b.last, &b.output)) {
    b.error = errors::Error::Message("gzip: " + err.message());
    return;
  }
  b.check = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(b.input.data()), static_cast<uInt>(b.input.size())));
}

class GzipStream : public ByteStream {
 public:
  GzipStream(SinkFunction sink, WorkerPool& pool)
      : sink_(std::move(sink)),
        crc_(static_cast<std::uint32_t>(crc32(0, nullptr, 0))),
        pipeline_({.block_size = kGzipBlockSize,
                   .history_size = kDeflateWindow,
                   .encode = DeflateBlock,
                   .emit = [this](Block& b) { return Emit(b); }},
                  pool) {}

  errors::Error Write(std::string_view bytes) override { return pipeline_.Write(bytes); }
  errors::Error Close() override { return pipeline_.Finish(); }

 private:
  errors::Error Emit(Block& b) {
    crc_ = static_cast<std::uint32_t>(
        crc32_combine(crc_, b.check, static_cast<z_off_t>(b.input.size())));
    size_ += b.input.size();
    if (b.last) {
      AppendLe(b.output, crc_, 4);
      AppendLe(b.output, static_cast<std::uint32_t>(size_ & 0xffffffffu), 4);  // size mod 2^32
    }
    return sink_(b.output);
  }

  SinkFunction sink_;
  std::uint32_t crc_;
  std::uint64_t size_ = 0;
  BlockPipeline pipeline_;  // last: its tasks must be gone before the members above
};

constexpr char kSnappyStreamIdentifier[] = {'\xff', '\x06', '\x00', '\x00', 's',
                                            'N',    'a',    'P',    'p',    'Y'};
constexpr std::size_t kSnappyChunkInput = 64 * 1024;
constexpr std::size_t kSnappyBlockSize = 4 * kSnappyChunkInput;
constexpr char kSnappyCompressedChunk = '\x00';
constexpr char kSnappyUncompressedChunk = '\x01';

void SnappyBlock(Block& b) {
  thread_local std::string scratch;
  scratch.resize(snappy::MaxCompressedLength(kSnappyChunkInput));
  if (b.index == 0) b.output.assign(kSnappyStreamIdentifier, sizeof kSnappyStreamIdentifier);
  std::string_view in = b.input;
  while (!in.empty()) {
    std::string_view piece = in.substr(0, kSnappyChunkInput);
    in.remove_prefix(piece.size());
    std::size_t compressed_size = 0;
    snappy::RawCompress(piece.data(), piece.size(), scratch.data(), &compressed_size);
    // Kept as it is unless compression saves at least an eighth, as the format's reference
    // encoders do: decoding then costs nothing for data that does not shrink.
    bool compressed = compressed_size < piece.size() - piece.size() / 8;
    std::string_view payload =
        compressed ? std::string_view(scratch.data(), compressed_size) : piece;
    b.output.push_back(compressed ? kSnappyCompressedChunk : kSnappyUncompressedChunk);
    AppendLe(b.output, static_cast<std::uint32_t>(4 + payload.size()), 3);
    AppendLe(b.output, MaskCrc(Crc32c(piece)), 4);
    b.output.append(payload);
  }
}

class SnappyStream : public ByteStream {
 public:
  SnappyStream(SinkFunction sink, WorkerPool& pool)
      : sink_(std::move(sink)),
        pipeline_(
            {.block_size = kSnappyBlockSize,
             .history_size = 0,
             .encode = SnappyBlock,
             .emit =
                 [this](Block& b) { return b.output.empty() ? errors::Error() : sink_(b.output); }},
            pool) {}

  errors::Error Write(std::string_view bytes) override { return pipeline_.Write(bytes); }
  errors::Error Close() override { return pipeline_.Finish(); }

 private:
  SinkFunction sink_;
  BlockPipeline pipeline_;  // last: its tasks must be gone before the sink
};

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t Crc32cInstruction(std::string_view data) {
  const char* p = data.data();
  std::size_t n = data.size();
  std::uint64_t crc = 0xffffffffu;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    crc = _mm_crc32_u64(crc, word);
  }
  auto crc32 = static_cast<std::uint32_t>(crc);
  for (; n > 0; ++p, --n) crc32 = _mm_crc32_u8(crc32, static_cast<unsigned char>(*p));
  return ~crc32;
}
#endif

}  // namespace

bool LooksIncompressible(std::string_view data) {
  if (data.size() < kJudgedPiece) return false;
  for (std::size_t at = 0; at + kJudgedPiece / 4 <= data.size(); at += kJudgedPiece) {
    const std::string_view piece = data.substr(at, kJudgedPiece);
    // Four tables, so that runs of one byte value do not wait on one counter.
    std::uint32_t counts[4][256] = {};
    std::size_t i = 0;
    for (; i + 4 <= piece.size(); i += 4) {
      for (int k = 0; k < 4; ++k) ++counts[k][static_cast<unsigned char>(piece[i + k])];
    }
    for (; i < piece.size(); ++i) ++counts[0][static_cast<unsigned char>(piece[i])];
    double bits = 0;
    const double total = static_cast<double>(piece.size());
    for (int v = 0; v < 256; ++v) {
      const std::uint32_t c = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
      if (c == 0) continue;
      const double p = c / total;
      bits -= p * std::log2(p);
    }
    if (bits < kIncompressibleBits) return false;
  }
  return true;
}

errors::Error DeflateRaw(std::string_view input, std::string_view history, bool finish,
                         std::string* output) {
  thread_local RawDeflater d;
  if (!d.ok) return errors::Error::Message("cannot set up deflate");
  z_stream& z = d.z;
  deflateReset(&z);
  // Compressed media and encrypted bytes give deflate nothing to find, and it searches them as
  // long as it searches text: such a stretch goes into stored blocks, which is what deflate
  // would end by choosing for it anyway, at the cost of a copy. Set before the first deflate
  // call, a new level starts no block.
  const int level = LooksIncompressible(input) ? Z_NO_COMPRESSION : Z_DEFAULT_COMPRESSION;
  if (level != d.level) {
    if (deflateParams(&z, level, Z_DEFAULT_STRATEGY) != Z_OK) {
      return errors::Error::Message("cannot set the deflate level");
    }
    d.level = level;
  }
  if (!history.empty()) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(history.data()),
                         static_cast<uInt>(history.size()));
  }
  std::size_t produced = output->size();
  // Room for the sync marker and, on the last stretch, a trailer the caller may append.
  output->resize(produced + deflateBound(&z, static_cast<uLong>(input.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  // Every stretch but the last ends with an empty stored block, which leaves the deflate
  // stream on a byte boundary without ending it; the next stretch's bytes simply follow.
  const int flush = finish ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(output->data() + produced);
    z.avail_out = static_cast<uInt>(output->size() - produced);
    int ret = deflate(&z, flush);
    produced = output->size() - z.avail_out;
    if (ret == Z_STREAM_ERROR) {
      output->resize(produced);
      return errors::Error::Message("deflate failed");
    }
    if (finish ? ret == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
    output->resize(output->size() * 2);
  }
  output->resize(produced);
  return {};
}

std::unique_ptr<ByteStream> NewBufferedStream(SinkFunction sink, std::size_t capacity) {
  return std::make_unique<BufferedStream>(std::move(sink), capacity);
}

std::unique_ptr<ByteStream> NewGzipStream(SinkFunction sink, WorkerPool& pool) {
  return std::make_unique<GzipStream>(std::move(sink), pool);
}

std::unique_ptr<ByteStream> NewSnappyStream(SinkFunction sink, WorkerPool& pool) {
  return std::make_unique<SnappyStream>(std::move(sink), pool);
}

std::uint32_t Crc32cTable(std::string_view data) {
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  crc.process_bytes(data.data(), data.size());
  return crc.checksum();
}

std::uint32_t Crc32c(std::string_view data) {
#if defined(__x86_64__)
  static const bool has_instruction = __builtin_cpu_supports("sse4.2");
  if (has_instruction) return Crc32cInstruction(data);
#endif
  return Crc32cTable(data);
}

std::uint32_t MaskCrc(std::uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

}  // namespace dirvane::archive::internal

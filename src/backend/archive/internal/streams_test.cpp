/*
 * Checks the archive byte streams by decoding what they write with other code: zlib's inflate for
 * gzip and raw deflate, a hand-written chunk walk and an external decoder for Snappy framing.
 * Inputs come from seeded generators, so sizes, ratios and chunk kinds repeat from run to run. The
 * stream tests gather sink calls into a string and read it only after Close, since a stream may
 * hold bytes back until then. The gzip and Snappy streams here run on the one shared worker pool.
 */
#include "backend/archive/internal/streams.h"

#include <gtest/gtest.h>
#include <snappy.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "backend/archive/internal/testing.h"

namespace dirvane::archive::internal {
namespace {

using testutil::RandomBytes;
using testutil::TextBytes;

// Published check values pin down both implementations; comparing the two with each other then
// covers lengths and alignments that have no published value.
TEST(ArchiveCrc32cTest, MatchesKnownValuesByInstructionAndByTable) {
  std::string ascending, descending;
  for (int i = 0; i < 32; ++i) {
    ascending.push_back(static_cast<char>(i));
    descending.push_back(static_cast<char>(31 - i));
  }
  struct Case {
    std::string data;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0},
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xff'), 0x62A8AB43},
      {ascending, 0x46DD794E},
      {descending, 0x113FDB5C},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32c(c.data), c.crc) << c.data.size();
    EXPECT_EQ(Crc32cTable(c.data), c.crc) << c.data.size();
  }
  // Every length's tail handling, and alignments other than eight.
  std::string data = RandomBytes(4099, 11);
  // The largest case, start 7 with length 4092, ends exactly at the buffer's 4099 bytes, so substr
  // never shortens a piece.
  for (std::size_t start : {0, 1, 3, 7}) {
    for (std::size_t len : {0, 1, 7, 8, 9, 63, 4092}) {
      std::string_view piece = std::string_view(data).substr(start, len);
      EXPECT_EQ(Crc32c(piece), Crc32cTable(piece)) << start << "+" << len;
    }
  }
  // Masking rotates the CRC right by 15 bits and adds a constant. Zero therefore gives the
  // constant itself, and 0x8000, whose only set bit rotates down to bit 0, gives the constant plus
  // one.
  EXPECT_EQ(MaskCrc(0), 0xa282ead8u);
  EXPECT_EQ(MaskCrc(0x00008000), 0xa282ead9u);
}

// Inflates a complete gzip file; fails unless it is exactly one member with nothing after it.
std::string Gunzip(const std::string& gz) {
  z_stream z{};
  // 15 is the largest window, 32 KiB; adding 16 makes zlib accept only a gzip wrapper and check
  // its CRC and length trailer.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int ret = Z_OK;
  // Each pass hands inflate the whole buffer again. Truncated input also ends the loop: once
  // inflate can make no progress it returns Z_BUF_ERROR, which the check below rejects.
  while (ret == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    ret = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(ret, Z_STREAM_END) << z.msg;
  // inflate stops at the end of the first member, so a second member would be left here as unread
  // input.
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&z);
  return out;
}

struct Collected {
  std::string bytes;
  int calls = 0;
};

// Writes `input` through a stream in pieces of `piece` bytes.
std::string Through(std::unique_ptr<ByteStream> stream, const std::string& input, std::size_t piece,
                    const Collected& collected, int* calls_before_close) {
  // Empty input makes no Write call at all, so that case tests a stream that is only closed.
  for (std::size_t pos = 0; pos < input.size(); pos += piece) {
    EXPECT_TRUE(stream->Write(std::string_view(input).substr(pos, piece)).ok());
  }
  // Taken before Close, so the count leaves out whatever Close itself flushes. `collected` must be
  // the object the stream's sink fills.
  if (calls_before_close != nullptr) *calls_before_close = collected.calls;
  EXPECT_TRUE(stream->Close().ok());
  return collected.bytes;
}

TEST(ArchiveGzipStreamTest, ParallelBlocksFormOneOrdinaryGzipMember) {
  // Longer than the blocks the stream keeps in flight, so some must be handed on before the end.
  const std::string mixed = TextBytes(700 * 1024, 1) + RandomBytes(300 * 1024 + 5, 2) +
                            TextBytes(10 * 1024 * 1024 + 17, 3);
  struct Case {
    const char* label;
    std::string input;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"exactly one block", TextBytes(128 * 1024, 4)},
      {"many blocks", mixed},
  };
  for (const Case& c : cases) {
    Collected collected;
    int before_close = 0;
    std::string gz = Through(NewGzipStream(
                                 [&](std::string_view b) {
                                   collected.bytes.append(b);
                                   ++collected.calls;
                                   return errors::Error();
                                 },
                                 WorkerPool::Shared()),
                             c.input, 7777, collected, &before_close);
    // A gzip member has at least a 10-byte header and an 8-byte trailer.
    ASSERT_GE(gz.size(), 18u) << c.label;
    EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3)) << c.label;
    EXPECT_TRUE(Gunzip(gz) == c.input) << c.label;
    if (c.input.size() > 1024 * 1024) {
      // Output is handed on while input still arrives, not all at the end.
      EXPECT_GT(before_close, 8) << c.label;
      // Priming each block with its predecessor's window keeps the ratio of one deflate run.
      uLongf single = compressBound(static_cast<uLong>(c.input.size()));
      std::string ref(single, '\0');
      // `single` goes in as the buffer's capacity and comes back as the compressed size, which the
      // ratio check below uses.
      ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(ref.data()), &single,
                          reinterpret_cast<const Bytef*>(c.input.data()),
                          static_cast<uLong>(c.input.size()), Z_DEFAULT_COMPRESSION),
                Z_OK);
      EXPECT_LT(static_cast<double>(gz.size()), 1.01 * static_cast<double>(single)) << c.label;
    }
  }
}

TEST(ArchiveDeflateTest, RandomBytesAreStoredAndTheStreamGoesOnCompressing) {
  const std::string text = TextBytes(64 * 1024, 5);
  const std::string noise = RandomBytes(128 * 1024, 6);
  std::string spliced = noise;
  // The text fills 40 to 48 KiB, half of the 16 KiB stretch that starts at 32 KiB. One
  // compressible stretch must be enough to turn the answer to false.
  spliced.replace(40 * 1024, 8 * 1024, text.substr(0, 8 * 1024));
  struct Case {
    const char* label;
    std::string input;
    bool incompressible;
  };
  const Case cases[] = {
      {"random", noise, true},
      {"text", text, false},
      {"random with text inside", spliced, false},
      {"random but short", noise.substr(0, 8 * 1024), false},
      {"one byte value", std::string(64 * 1024, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksIncompressible(c.input), c.incompressible) << c.label;

  // One raw stream: a stored stretch between two compressed ones, each primed with what came
  // before, inflates back to the input.
  std::string raw;
  // The history is empty because this stretch starts the stream, and finish stays false so that
  // more stretches can follow.
  ASSERT_TRUE(DeflateRaw(text, "", false, &raw).ok());
  const std::size_t after_text = raw.size();
  ASSERT_TRUE(
      DeflateRaw(noise, std::string_view(text).substr(text.size() - 32 * 1024), false, &raw).ok());
  // Stored: the bytes themselves and a few bytes of block headers.
  EXPECT_LE(raw.size() - after_text, noise.size() + 64);
  // Stored bytes enter the inflater's window like any others, so the noise's last 32 KiB is the
  // right history here although it was never compressed.
  ASSERT_TRUE(
      DeflateRaw(text, std::string_view(noise).substr(noise.size() - 32 * 1024), true, &raw).ok());
  EXPECT_LT(raw.size() - after_text - noise.size(), text.size() / 2);

  z_stream z{};
  // Negative window bits mean raw deflate, with no header or checksum, so the comparison below is
  // what verifies the content.
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  // The spare byte lets a surplus byte show up as a length mismatch.
  std::string out(2 * text.size() + noise.size() + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << (z.msg ? z.msg : "");
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_TRUE(out == text + noise + text);
}

TEST(ArchiveGzipStreamTest, ConcurrentStreamsShareThePoolWithoutMixingBlocks) {
  constexpr int kStreams = 6;
  std::vector<std::string> inputs, outputs(kStreams);
  // Each stream gets its own seed and length, so a block delivered to the wrong stream changes the
  // result.
  for (int i = 0; i < kStreams; ++i) inputs.push_back(TextBytes((3 << 20) + i * 1001, 20 + i));
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      auto stream = NewGzipStream(
          [&outputs, i](std::string_view b) {
            outputs[i].append(b);
            return errors::Error();
          },
          WorkerPool::Shared());
      for (std::size_t pos = 0; pos < inputs[i].size(); pos += 65536) {
        // An Error converts to true on failure. The thread then just leaves, and its short output
        // fails the check after the join.
        if (stream->Write(std::string_view(inputs[i]).substr(pos, 65536))) return;
      }
      (void)stream->Close();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(Gunzip(outputs[i]) == inputs[i]) << i;
}

TEST(ArchiveSnappyStreamTest, FramesChunksOfAtMost64KiBWithMaskedCrc) {
  const std::string input = TextBytes(200 * 1024 + 3, 5) + RandomBytes(150 * 1024, 6);
  Collected collected;
  std::string framed = Through(NewSnappyStream(
                                   [&](std::string_view b) {
                                     collected.bytes.append(b);
                                     ++collected.calls;
                                     return errors::Error();
                                   },
                                   WorkerPool::Shared()),
                               input, 10000, collected, nullptr);

  ASSERT_GE(framed.size(), 10u);
  // The identifier chunk is type 0xff, a 3-byte little-endian length of 6, then the name. The
  // explicit length 10 keeps the zero bytes in the literal.
  EXPECT_EQ(framed.substr(0, 10), std::string("\xff\x06\x00\x00sNaPpY", 10));
  // Walk the chunks: the text must be compressed, the random bytes kept as they are.
  std::string decoded;
  int compressed = 0, uncompressed = 0;
  std::size_t pos = 10;
  while (pos < framed.size()) {
    // Every data chunk has a 4-byte header and a 4-byte CRC, so fewer than 8 bytes left means a
    // cut-off chunk.
    ASSERT_LE(pos + 8, framed.size());
    auto type = static_cast<unsigned char>(framed[pos]);
    std::size_t len = static_cast<unsigned char>(framed[pos + 1]) |
                      static_cast<unsigned char>(framed[pos + 2]) << 8 |
                      static_cast<unsigned char>(framed[pos + 3]) << 16;
    ASSERT_LE(pos + 4 + len, framed.size());
    std::uint32_t crc = 0;
    for (int i = 0; i < 4; ++i)
      crc |= std::uint32_t{static_cast<unsigned char>(framed[pos + 4 + i])} << (8 * i);
    // The chunk length counts the CRC too, hence 4 less for the payload.
    std::string payload = framed.substr(pos + 8, len - 4);
    std::string data;
    if (type == 0x00) {
      ASSERT_TRUE(snappy::Uncompress(payload.data(), payload.size(), &data));
      ++compressed;
    } else {
      ASSERT_EQ(type, 0x01);
      data = payload;
      ++uncompressed;
    }
    EXPECT_LE(data.size(), 65536u);
    // The CRC covers the uncompressed bytes for both chunk types.
    EXPECT_EQ(MaskCrc(Crc32cTable(data)), crc);
    decoded += data;
    pos += 4 + len;
  }
  EXPECT_TRUE(decoded == input);
  // With full 64 KiB chunks, the 204803 text bytes fill three and leave 8195 for a fourth, which
  // random bytes complete. The remaining 96259 random bytes make two more chunks. The mixed chunk
  // may go either way, so both counts are lower bounds.
  EXPECT_GE(compressed, 3);
  EXPECT_GE(uncompressed, 2);

  // And the independent decoder agrees.
  testutil::TempDir tmp;
  // With an empty path the file names below would point into the root directory.
  ASSERT_FALSE(tmp.path().empty());
  testutil::WriteFile(tmp.path() + "/in.sz", framed);
  auto result = testutil::SnappyDecode(tmp.path() + "/in.sz", tmp.path() + "/out");
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(testutil::ReadFile(tmp.path() + "/out") == input);
}

}  // namespace
}  // namespace dirvane::archive::internal

/*
 * Builds minimal image headers byte by byte and checks what ReadHeader makes of them, then checks
 * that ReplayInput returns the input complete after part of it was looked at. The builders write
 * only as much structure as the parsers walk through, with filler where the content is not
 * examined. One table covers accepted headers, another the exact error texts, and the replay tests
 * use inputs larger than one read-ahead, so that both buffered and unread bytes take part.
 */
#include "backend/img/internal/header.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "backend/img/internal/test_streams.h"

namespace dirvane::img::internal {
namespace {

using namespace std::string_literals;

std::string Be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string Le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string Be32(unsigned v) { return Be16(v >> 16) + Be16(v & 0xFFFF); }
std::string Le32(unsigned v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// The stored length includes its own two bytes, hence the + 2.
std::string JpegSegment(unsigned char marker, const std::string& body) {
  return "\xFF"s + static_cast<char>(marker) + Be16(static_cast<unsigned>(body.size() + 2)) + body;
}
// A progressive frame with three components, whose nine descriptor bytes are filler. Its length
// field reads 17.
std::string JpegFrame(unsigned width, unsigned height) {
  return JpegSegment(0xC2, "\x08"s + Be16(height) + Be16(width) + "\x03" + std::string(9, '\x11'));
}

// The "CRC!" bytes are a placeholder for the checksum, which ReadPng does not verify.
std::string Png(unsigned width, unsigned height) {
  return "\x89PNG\r\n\x1A\n"s + Be32(13) + "IHDR" + Be32(width) + Be32(height) + "\x08\x02\0\0\0"s +
         "CRC!";
}

// The directory offset of 16 is the 8-byte header plus the 8 filler bytes, so a parser that
// assumed the directory follows the header directly would fail.
std::string TiffLittle(unsigned width, unsigned height) {
  // Header, then an unrelated block, then the directory with a SHORT width and LONG height.
  std::string t = "II*\0"s + Le32(16) + std::string(8, 'x');
  t += Le16(3);
  t += Le16(256) + Le16(3) + Le32(1) + Le16(width) + Le16(0);
  t += Le16(257) + Le16(4) + Le32(1) + Le32(height);
  t += Le16(259) + Le16(3) + Le32(1) + Le32(1);
  return t + Le32(0);
}

// Height comes before width here, and the field types are swapped against TiffLittle, so neither
// entry order nor a fixed type can be relied on.
std::string TiffBig(unsigned width, unsigned height) {
  std::string t = "MM\0*"s + Be32(8) + Be16(2);
  t += Be16(257) + Be16(3) + Be32(1) + Be16(height) + Be16(0);
  t += Be16(256) + Be16(4) + Be32(1) + Be32(width);
  return t + Be32(0);
}

// A negative height wraps to its two's complement when cast: -48 is written as 0xFFFFFFD0, and
// ReadBmp turns it back into 48.
std::string Bmp(int width, int height) {
  return "BM"s + Le32(1000) + Le32(0) + Le32(54) + Le32(40) + Le32(static_cast<unsigned>(width)) +
         Le32(static_cast<unsigned>(height)) + Le16(1) + Le16(24) + std::string(24, '\0');
}

TEST(ReadHeaderTest, NamesFormatAndSize) {
  struct Case {
    std::string name;
    std::string bytes;
    Format format;
    std::int64_t width, height;
  };
  // In the second JPEG the extra 0xFF is skipped as fill, the E0 segment of length 4 ends after
  // "ab", and "junk" is passed over byte by byte until the frame's 0xFF.
  const Case cases[] = {
      {"jpeg",
       "\xFF\xD8"s + JpegSegment(0xE0, "JFIF\0"s + std::string(11, '\0')) +
           JpegSegment(0xE1, "Exif\0\0"s + std::string(3000, 'e')) +
           JpegSegment(0xDB, std::string(65, 'q')) + JpegFrame(4000, 3000) + "rest",
       Format::kJpeg, 4000, 3000},
      {"jpeg with fill bytes and stray data",
       "\xFF\xD8\xFF\xFF"s + "\xE0"s + Be16(4) + "ab" + "junk" + JpegFrame(12, 34), Format::kJpeg,
       12, 34},
      {"png", Png(50000, 50000), Format::kPng, 50000, 50000},
      {"gif87a", "GIF87a"s + Le16(640) + Le16(480) + "\xF7\0\0"s, Format::kGif, 640, 480},
      {"gif89a", "GIF89a"s + Le16(1) + Le16(2), Format::kGif, 1, 2},
      {"tiff little-endian", TiffLittle(300, 70000), Format::kTiff, 300, 70000},
      {"tiff big-endian", TiffBig(70000, 200), Format::kTiff, 70000, 200},
      {"bmp", Bmp(64, 48), Format::kBmp, 64, 48},
      {"bmp top-down", Bmp(64, -48), Format::kBmp, 64, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.bytes);
    ReplayInput input(in);
    auto header = ReadHeader(input);
    // ASSERT stops here on failure, since the lines below dereference the result.
    ASSERT_TRUE(header.ok()) << header.error().message();
    EXPECT_EQ(header->format, c.format);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
  }
}

TEST(ReadHeaderTest, Complaints) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // 125 bytes in all: start marker 2, segment 104, frame 19. Cutting at 50 ends inside the
  // segment. Dropping the last 12 leaves 113, while the frame check needs 116, so the width is
  // missing.
  const std::string jpeg = "\xFF\xD8"s + JpegSegment(0xE1, std::string(100, 'e')) + JpegFrame(8, 8);
  const Case cases[] = {
      {"text", "hello, this is not an image\n", "image: unknown format"},
      {"empty", "", "image: unknown format"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image: unknown format"},
      {"jpeg cut in a segment", jpeg.substr(0, 50), "jpeg: header is cut short"},
      {"jpeg cut before the frame size", jpeg.substr(0, jpeg.size() - 12),
       "jpeg: header is cut short"},
      {"jpeg scan before frame", "\xFF\xD8"s + JpegSegment(0xDA, "x"),
       "jpeg: no frame header before the scan"},
      {"jpeg zero height", "\xFF\xD8"s + JpegFrame(8, 0),
       "jpeg: image height given after the scan is not supported"},
      {"png cut", Png(1, 1).substr(0, 20), "png: header is cut short"},
      {"png without IHDR", "\x89PNG\r\n\x1A\n"s + Be32(13) + "IDAT" + std::string(12, '\0'),
       "png: missing IHDR chunk"},
      {"png zero width", Png(0, 5), "png: invalid image size"},
      {"tiff directory beyond the end", "II*\0"s + Le32(4000) + "xxxx",
       "tiff: header is cut short"},
      {"tiff without size", "II*\0"s + Le32(8) + Le16(0) + Le32(0), "tiff: missing image size"},
      {"bmp with old header",
       "BM"s + Le32(0) + Le32(0) + Le32(0) + Le32(20) + std::string(20, '\0'),
       "bmp: unsupported info header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.bytes);
    ReplayInput input(in);
    auto header = ReadHeader(input);
    ASSERT_FALSE(header.ok());
    EXPECT_EQ(header.error().message(), c.message);
  }
}

TEST(ReplayInputTest, ReplaysKeptBytesThenTheRest) {
  std::string data;
  // Neighbouring bytes differ, so lost, repeated or shifted bytes show up in the comparison.
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7));
  OneWayStream in(data, 3);
  ReplayInput input(in);
  ASSERT_TRUE(input.Fill(10));
  EXPECT_EQ(input.kept().substr(0, 10), data.substr(0, 10));
  // The first Fill already kept 65536 bytes; this one adds another 65536, leaving 68928 of the
  // 200000 for Read to take straight from the stream.
  ASSERT_TRUE(input.Fill(70000));

  std::string replayed;
  char chunk[4096];
  for (std::int64_t n; (n = input.Read(chunk, sizeof chunk)) > 0;) replayed.append(chunk, n);
  EXPECT_EQ(replayed, data);
  // The end is sticky: reading again after it still gives 0.
  EXPECT_EQ(input.Read(chunk, sizeof chunk), 0);
}

TEST(ReplayInputTest, ReadAllKeepsTheBeginning) {
  // Longer than the 64 KiB that Fill(2) takes, so ReadAll has to append the remaining 34466 bytes
  // to those already kept.
  const std::string data = "BM" + std::string(100000, 'z');
  std::istringstream in(data);
  ReplayInput input(in);
  ASSERT_TRUE(input.Fill(2));
  auto all = input.ReadAll();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, data);
}

}  // namespace
}  // namespace dirvane::img::internal

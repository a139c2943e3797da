/*
 * Checks how a content type is chosen, from a file's leading bytes and from its extension. A table
 * of samples goes through DetectContentType, with Bytes and Mp3Stream building those that are
 * awkward as literals. The extension tests ask TypeByExtension first, then use ExtensionTable
 * directly, once parsed from text in memory and once loaded from a path that is not there.
 */
#include "backend/mime/mime.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "backend/mime/internal/mime_table.h"

namespace dirvane::mime {
namespace {

// Zero bytes are kept, whereas a plain literal converted to std::string would end at the first
// one.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The 4 header bytes and 413 zeros fill one frame, so the second header starts at offset 417 and
// the whole is 421 bytes. Cut to 420, as one case below does, that header loses its last byte and
// the sample must no longer count as MP3.
std::string Mp3Stream() {
  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, no padding: 417-byte frames.
  std::string frame = Bytes({0xFF, 0xFB, 0x90, 0x00});
  return frame + std::string(413, '\0') + frame;
}

TEST(DetectContentTypeTest, Signatures) {
  struct Case {
    std::string data;
    std::string want;
  };
  const std::string kHtml = "text/html; charset=utf-8";
  const std::string kText = "text/plain; charset=utf-8";
  const std::string kBinary = "application/octet-stream";
  // Literals with a zero byte inside need an explicit length, or the sample would end there. The
  // two long samples pin how far detection looks: a zero after 512 letters must go unseen, while
  // one after 511 is the 512th byte and makes the data binary. MP4 samples open with a big-endian
  // box length: 0x18 is 24, but 0x15 is 21, not a multiple of four, so that one must not match.
  const Case kCases[] = {
      {"", kText},
      {"Hello, world\n", kText},
      {"gr\xC3\xBC\xC3\x9F", kText},
      {"\x1B[1mbold", kText},
      {Bytes({1, 2, 3}), kBinary},
      {std::string(512, 'a') + std::string(1, '\0'), kText},
      {std::string(511, 'a') + std::string(1, '\0'), kBinary},

      // Scriptable types; HTML tags are case-blind, end in space or ">", and may follow
      // whitespace.
      {"<html>", kHtml},
      {"<HTML lang=en>", kHtml},
      {" \t\r\n\f<!doctype html>", kHtml},
      {"<!DOCTYPE HTML>", kHtml},
      {"<a href=x>", kHtml},
      {"<b>bold</b>", kHtml},
      {"<p>", kHtml},
      {"<!-- comment -->", kHtml},
      {"<h1>", kHtml},
      {"<html", kText},
      {"<htmlx>", kText},
      {"<br/>", kText},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\n<?xml", "text/xml; charset=utf-8"},
      {"<?XML", kText},
      {"%PDF-1.7\n", "application/pdf"},
      {" %PDF-1.7", kText},
      {"%!PS-Adobe-3.0", "application/postscript"},

      // Byte order marks.
      {std::string("\xFE\xFF\x00h", 4), "text/plain; charset=utf-16be"},
      {std::string("\xFF\xFEh\x00", 4), "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFtext", kText},
      {"\xFE\xFF", kText},

      // Images.
      {Bytes({0, 0, 1, 0, 1, 0}), "image/x-icon"},
      {Bytes({0, 0, 2, 0, 1, 0}), "image/x-icon"},
      {"BM\x36\x10", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a\x01", "image/gif"},
      {"GIF88a", kText},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},

      // Audio and video.
      {std::string("FORM\x00\x00\x00\x10"
                   "AIFF",
                   12),
       "audio/aiff"},
      {"ID3\x04", "audio/mpeg"},
      {std::string("OggS\x00\x02", 6), "application/ogg"},
      {std::string("MThd\x00\x00\x00\x06\x00\x01", 10), "audio/midi"},
      {std::string("RIFF\x00\x10\x00\x00"
                   "AVI LIST",
                   16),
       "video/avi"},
      {std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
      {std::string("\x00\x00\x00\x18"
                   "ftypisom\x00\x00\x02\x00isommp41",
                   24),
       "video/mp4"},
      {std::string("\x00\x00\x00\x14"
                   "ftypmp42\x00\x00\x00\x00mp42",
                   20),
       "video/mp4"},
      {std::string("\x00\x00\x00\x15"
                   "ftypmp42\x00\x00\x00\x00mp42\x00",
                   21),
       kBinary},
      {std::string("\x00\x00\x00\x18"
                   "ftypisom\x00\x00\x02\x00isomiso2",
                   24),
       kBinary},
      {"\x1A\x45\xDF\xA3\x93\x42\x82\x84webm\x42\x87\x81\x02", "video/webm"},
      {"\x1A\x45\xDF\xA3\x93\x42\x82\x88matroska\x42\x87\x81\x02", kBinary},
      {Mp3Stream(), "audio/mpeg"},
      {Mp3Stream().substr(0, 420), kBinary},

      // Archives.
      {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {"PK\x03\x04\x14", "application/zip"},
      {std::string("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {std::string("Rar \x1A\x07\x00", 7), kBinary},

      // Fonts are not among the types identified for an unknown resource.
      {std::string("\x00\x01\x00\x00\x00", 5), kBinary},
  };
  for (const Case& c : kCases) {
    // At most 24 bytes are shown, so a failure in a 513-byte sample does not flood the log.
    SCOPED_TRACE(::testing::PrintToString(c.data.substr(0, 24)));
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

TEST(TypeByExtensionTest, HostTable) {
  EXPECT_EQ(TypeByExtension(".mp4"), "video/mp4");
  EXPECT_EQ(TypeByExtension(".MP4"), "video/mp4");
  EXPECT_EQ(TypeByExtension(".jpg"), "image/jpeg");
  EXPECT_EQ(TypeByExtension(".pdf"), "application/pdf");
  EXPECT_EQ(TypeByExtension(".txt"), "text/plain; charset=utf-8");
  // Only the prefix is compared, so any audio subtype passes.
  EXPECT_EQ(TypeByExtension(".mp3").substr(0, 6), "audio/");
  EXPECT_EQ(TypeByExtension(""), "");
  EXPECT_EQ(TypeByExtension("."), "");
  EXPECT_EQ(TypeByExtension(".no-such-extension"), "");
}

TEST(ExtensionTableTest, ParseAndFallback) {
  std::istringstream in(
      "# comment line\n"
      "video/mp4\t\tmp4 m4v\n"
      "application/x-sh sh\n"
      "text/x-sh sh # shell scripts\n"
      "audio/x-amr AMR\n"
      "application/x-empty\n");
  internal::ExtensionTable table;
  table.Parse(in);
  EXPECT_EQ(table.Lookup(".m4v"), "video/mp4");
  EXPECT_EQ(table.Lookup(".sh"), "text/x-sh; charset=utf-8");  // the later line wins
  // The input spells this extension in capitals, so finding it both ways shows that case is
  // ignored in the parsed text as well as in the look-up.
  EXPECT_EQ(table.Lookup(".AMR"), "audio/x-amr");
  EXPECT_EQ(table.Lookup(".amr"), "audio/x-amr");
  EXPECT_EQ(table.Lookup(".Mp4"), "video/mp4");
  // Read as data, "# comment line" would be a type "#" with the extensions "comment" and "line".
  EXPECT_EQ(table.Lookup(".comment"), "");

  // With no file to read, the table must still know the common types.
  internal::ExtensionTable fallback = internal::LoadExtensionTable("/nonexistent/mime.types");
  for (const char* ext :
       {".mp4", ".mkv", ".webm", ".mp3", ".flac", ".jpg", ".png", ".svg", ".pdf", ".txt", ".md"}) {
    EXPECT_FALSE(fallback.Lookup(ext).empty()) << ext;
  }
  EXPECT_EQ(fallback.Lookup(".MKV"), "video/x-matroska");
  EXPECT_EQ(fallback.Lookup(".vtt"), "text/vtt; charset=utf-8");
}

}  // namespace
}  // namespace dirvane::mime

/*
 * Recognises an image by its first bytes and pulls the declared size out of the format's own
 * header structure. ReadHeader picks a parser, and that parser asks ReplayInput::Fill for as many
 * bytes as its next field needs before indexing into kept(). Looking ahead never consumes
 * anything, so Read or ReadAll can afterwards hand the same input to a decoder from byte 0. Once
 * Read has been called the kept bytes may be gone, so header parsing and ReadAll have to come
 * first.
 */
#include "backend/img/internal/header.h"

#include <algorithm>
#include <cstring>

namespace dirvane::img::internal {
namespace {

// Reads ahead at least this much, so that the header and the EXIF window usually take one read.
constexpr std::size_t kReadChunk = 64 * 1024;
// Caps a single growth of the buffer, so a huge request, such as a far TIFF directory offset,
// allocates memory only as the stream actually delivers bytes.
constexpr std::size_t kMaxReadChunk = 1024 * 1024;

// The caller must have filled at + 2 bytes. Going through unsigned char matters where char is
// signed: 0xFF would otherwise widen to a value with all its high bits set.
std::uint32_t Be16(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 8) |
         static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t Be32(std::string_view b, std::size_t at) {
  return (Be16(b, at) << 16) | Be16(b, at + 2);
}
std::uint32_t Le16(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 8) |
         static_cast<unsigned char>(b[at]);
}
std::uint32_t Le32(std::string_view b, std::size_t at) {
  return (Le16(b, at + 2) << 16) | Le16(b, at);
}

errors::Error Fail(std::string_view format, std::string_view what) {
  return errors::Error::Message(std::string(format) + ": " + std::string(what));
}

errors::Error CutShort(ReplayInput& in, std::string_view format) {
  if (in.failed()) return Fail(format, "read error");
  return Fail(format, "header is cut short");
}

errors::Result<Header> Sized(Format format, std::string_view name, std::int64_t width,
                             std::int64_t height) {
  if (width <= 0 || height <= 0) return Fail(name, "invalid image size");
  return Header{format, width, height};
}

// C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) lie inside the frame marker
// range but carry no image size.
bool IsJpegFrameMarker(unsigned char m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

errors::Result<Header> ReadJpeg(ReplayInput& in) {
  std::size_t pos = 2;
  while (true) {
    // Between segments a decoder skips stray bytes up to the next marker; so do we.
    while (true) {
      if (!in.Fill(pos + 1)) return CutShort(in, "jpeg");
      if (static_cast<unsigned char>(in.kept()[pos]) == 0xFF) break;
      ++pos;
    }
    while (true) {  // fill bytes
      if (!in.Fill(pos + 2)) return CutShort(in, "jpeg");
      if (static_cast<unsigned char>(in.kept()[pos + 1]) != 0xFF) break;
      ++pos;
    }
    const auto marker = static_cast<unsigned char>(in.kept()[pos + 1]);
    pos += 2;
    // These markers stand alone, with no length field after them; reading one would misinterpret
    // the bytes of the next marker.
    if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA) return Fail("jpeg", "no frame header before the scan");
    if (!in.Fill(pos + 2)) return CutShort(in, "jpeg");
    const std::size_t length = Be16(in.kept(), pos);
    if (length < 2) return Fail("jpeg", "invalid segment length");
    if (IsJpegFrameMarker(marker)) {
      // Eight bytes reach through the component count: length (2), precision (1), height (2),
      // width (2), components (1).
      if (length < 8) return Fail("jpeg", "invalid frame header");
      if (!in.Fill(pos + 8)) return CutShort(in, "jpeg");
      const std::int64_t height = Be16(in.kept(), pos + 3);
      const std::int64_t width = Be16(in.kept(), pos + 5);
      if (height == 0) return Fail("jpeg", "image height given after the scan is not supported");
      DV_ASSIGN_OR_RETURN(Header header, Sized(Format::kJpeg, "jpeg", width, height));
      header.progressive = marker == 0xC2;
      header.components = static_cast<unsigned char>(in.kept()[pos + 7]);
      return header;
    }
    // The length counts its own two bytes and pos stands on them, so this lands just behind the
    // segment.
    pos += length;
  }
}

errors::Result<Header> ReadPng(ReplayInput& in) {
  if (!in.Fill(24)) return CutShort(in, "png");
  // This view is valid only until the next Fill, which may move the buffer.
  std::string_view b = in.kept();
  if (b.substr(12, 4) != "IHDR") return Fail("png", "missing IHDR chunk");
  const std::uint32_t width = Be32(b, 16), height = Be32(b, 20);
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return Fail("png", "invalid image size");
  return Sized(Format::kPng, "png", width, height);
}

errors::Result<Header> ReadGif(ReplayInput& in) {
  if (!in.Fill(10)) return CutShort(in, "gif");
  return Sized(Format::kGif, "gif", Le16(in.kept(), 6), Le16(in.kept(), 8));
}

errors::Result<Header> ReadBmp(ReplayInput& in) {
  if (!in.Fill(18)) return CutShort(in, "bmp");
  const std::uint32_t info_size = Le32(in.kept(), 14);
  if (info_size == 12) {
    if (!in.Fill(22)) return CutShort(in, "bmp");
    return Sized(Format::kBmp, "bmp", Le16(in.kept(), 18), Le16(in.kept(), 20));
  }
  if (info_size < 40) return Fail("bmp", "unsupported info header");
  if (!in.Fill(26)) return CutShort(in, "bmp");
  const auto width = static_cast<std::int32_t>(Le32(in.kept(), 18));
  // A negative height marks a top-down bitmap.
  const std::int64_t height = static_cast<std::int32_t>(Le32(in.kept(), 22));
  // The height was widened to 64 bits first, so negating even the lowest 32-bit value cannot
  // overflow.
  return Sized(Format::kBmp, "bmp", width, height < 0 ? -height : height);
}

errors::Result<Header> ReadTiff(ReplayInput& in) {
  if (!in.Fill(8)) return CutShort(in, "tiff");
  const bool little = in.kept()[0] == 'I';
  auto u16 = [&](std::size_t at) { return little ? Le16(in.kept(), at) : Be16(in.kept(), at); };
  auto u32 = [&](std::size_t at) { return little ? Le32(in.kept(), at) : Be32(in.kept(), at); };
  const std::size_t ifd = u32(4);
  if (ifd < 8) return Fail("tiff", "invalid directory offset");
  if (!in.Fill(ifd + 2)) return CutShort(in, "tiff");
  const std::size_t entries = u16(ifd);
  if (!in.Fill(ifd + 2 + 12 * entries)) return CutShort(in, "tiff");
  // -1 marks a tag that was not found, which keeps a missing size apart from a stored zero; Sized
  // rejects the latter.
  std::int64_t width = -1, height = -1;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = ifd + 2 + 12 * i;
    const std::uint32_t tag = u16(at), type = u16(at + 2);
    if (tag != 256 && tag != 257) continue;
    std::int64_t value;
    // Type 3 is a 16-bit value, stored in the first two bytes of the four-byte value field in
    // either byte order. Type 4 fills the whole field.
    if (type == 3) {
      value = u16(at + 8);
    } else if (type == 4) {
      value = u32(at + 8);
    } else {
      return Fail("tiff", "invalid image size");
    }
    (tag == 256 ? width : height) = value;
  }
  if (width < 0 || height < 0) return Fail("tiff", "missing image size");
  return Sized(Format::kTiff, "tiff", width, height);
}

bool StartsWith(std::string_view b, std::string_view magic) {
  return b.substr(0, magic.size()) == magic;
}

}  // namespace

bool ReplayInput::Fill(std::size_t n) {
  while (kept_.size() < n && !eof_) {
    const std::size_t old = kept_.size();
    // Asks for what is missing, but between 64 KiB and 1 MiB at a time. With 65536 bytes kept,
    // Fill(70000) lacks 4464 and still requests 65536.
    const std::size_t want = std::max(std::min(n - old, kMaxReadChunk), kReadChunk);
    kept_.resize(old + want);
    in_.read(kept_.data() + old, static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in_.gcount());
    kept_.resize(old + got);
    // istream::read comes back short only at the end or on an error, and bad() tells the two
    // apart. Setting eof_ stops later calls from touching the stream again.
    if (got < want) {
      eof_ = true;
      failed_ = in_.bad();
    }
  }
  return kept_.size() >= n;
}

std::int64_t ReplayInput::Read(void* buffer, std::size_t length) {
  replay_started_ = true;
  if (replayed_ < kept_.size()) {
    const std::size_t n = std::min(length, kept_.size() - replayed_);
    std::memcpy(buffer, kept_.data() + replayed_, n);
    replayed_ += n;
    if (replayed_ == kept_.size()) {
      replayed_ = 0;
      // Swapping with an empty string gives the memory back, which clear() need not do. With both
      // counters at zero, the next call goes on to the stream.
      std::string().swap(kept_);
    }
    return static_cast<std::int64_t>(n);
  }
  // Fill may already have met the end or an error; it is reported only here, after the kept bytes
  // were handed out.
  if (eof_) return failed_ ? -1 : 0;
  in_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(length));
  const auto got = in_.gcount();
  if (static_cast<std::size_t>(got) < length) {
    eof_ = true;
    failed_ = in_.bad();
    // Bytes that arrived before an error are returned first; the following call then yields -1
    // through eof_.
    if (got == 0 && failed_) return -1;
  }
  return got;
}

errors::Result<std::string> ReplayInput::ReadAll() {
  if (replay_started_) return errors::Error::Message("image: input already replayed");
  // The largest size_t can't be reached, so Fill runs until the stream ends and its false result
  // means nothing here.
  Fill(static_cast<std::size_t>(-1));
  if (failed_) return errors::Error::Message("image: read error");
  std::string all;
  all.swap(kept_);
  return all;
}

errors::Result<Header> ReadHeader(ReplayInput& in) {
  // The result is ignored on purpose: a shorter input simply matches fewer signatures, as substr
  // clamps its length.
  in.Fill(12);
  const std::string_view b = in.kept();
  if (StartsWith(b, "\xFF\xD8")) return ReadJpeg(in);
  if (StartsWith(b, "\x89PNG\r\n\x1A\n")) return ReadPng(in);
  if (StartsWith(b, "GIF87a") || StartsWith(b, "GIF89a")) return ReadGif(in);
  if (StartsWith(b, std::string_view("II*\0", 4)) || StartsWith(b, std::string_view("MM\0*", 4))) {
    return ReadTiff(in);
  }
  // "BM", file size, then two reserved words that are zero.
  if (b.size() >= 10 && StartsWith(b, "BM") && b.substr(6, 4) == std::string_view("\0\0\0\0", 4)) {
    return ReadBmp(in);
  }
  if (in.failed()) return errors::Error::Message("image: read error");
  return errors::Error::Message("image: unknown format");
}

}  // namespace dirvane::img::internal

#include "backend/mime/mime.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <utility>

#include "backend/mime/internal/mime_table.h"
#include "backend/strings/strings.h"

namespace dirvane::mime {
namespace internal {

void ExtensionTable::Add(std::string_view ext, std::string_view type) {
  std::string full(type);
  // Text files here are served as UTF-8 unless the table says otherwise.
  if (full.starts_with("text/") && full.find("charset=") == std::string::npos) {
    full.append("; charset=utf-8");
  }
  std::string key(ext);
  if (!key.starts_with(".")) key.insert(key.begin(), '.');
  lower_[strings::Lower(key)] = full;
  exact_[std::move(key)] = std::move(full);
}

void ExtensionTable::Parse(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string type;
    // Skips blank lines and comment lines. A type with no extensions after it gets through but
    // adds nothing.
    if (!(words >> type) || type.starts_with("#")) continue;
    std::string ext;
    while (words >> ext) {
      if (ext.starts_with("#")) break;
      Add(ext, type);
    }
  }
}

std::string ExtensionTable::Lookup(std::string_view ext) const {
  if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(strings::Lower(ext)); it != lower_.end()) return it->second;
  return "";
}

ExtensionTable BuiltinExtensionTable() {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      // Video
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".avi", "video/x-msvideo"},
      {".mpeg", "video/mpeg"},
      {".mpg", "video/mpeg"},
      {".ogv", "video/ogg"},
      {".3gp", "video/3gpp"},
      {".flv", "video/x-flv"},
      {".wmv", "video/x-ms-wmv"},
      // Audio
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".wav", "audio/wav"},
      {".weba", "audio/webm"},
      {".mid", "audio/midi"},
      {".midi", "audio/midi"},
      // Images
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".bmp", "image/bmp"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".avif", "image/avif"},
      {".heic", "image/heic"},
      // Documents
      {".pdf", "application/pdf"},
      // Text
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".csv", "text/csv"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".xml", "text/xml"},
      {".vtt", "text/vtt"},
      {".json", "application/json"},
  };
  ExtensionTable table;
  // Going through Add gives the text/ entries their charset, so ".txt" yields "text/plain;
  // charset=utf-8" while ".json" stays bare.
  for (const auto& [ext, type] : kTypes) table.Add(ext, type);
  return table;
}

ExtensionTable LoadExtensionTable(const std::string& path) {
  std::ifstream in(path);
  if (in) {
    ExtensionTable table;
    table.Parse(in);
    // A file that opens but holds only comments also falls through to the built-in list. The two
    // sources are never merged: one entry in the file is enough to replace the whole list.
    if (!table.empty()) return table;
  }
  return BuiltinExtensionTable();
}

}  // namespace internal

std::string TypeByExtension(std::string_view ext) {
  // Loaded by the first call, and initialised once even if several threads arrive together. Later
  // changes to the file have no effect until the process restarts.
  static const internal::ExtensionTable kTable = internal::LoadExtensionTable("/etc/mime.types");
  if (ext.empty()) return "";
  return kTable.Lookup(ext);
}

// Sniffing follows the MIME Sniffing standard's rules for identifying an unknown MIME type,
// with the scriptable types included (this server labels what browsers will render). Where
// the standard says "text/plain", "text/html" or "text/xml", the charset the bytes imply is
// added, so that a browser decodes the body as it was sniffed.
namespace {

using Bytes = std::string_view;

// char may be signed, in which case a byte of 0xFF would read as -1 and fail comparisons with
// 0xFF; this conversion keeps byte values in 0..255. The index is not checked, so callers test the
// size first.
std::uint8_t At(Bytes data, std::size_t i) { return static_cast<std::uint8_t>(data[i]); }

bool IsWhitespaceByte(std::uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool IsBinaryDataByte(std::uint8_t b) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out as they occur in
  // text. Bytes from 0x80 up are not binary either, so UTF-8 and Latin-1 text pass.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Pattern matching with a mask; `skip_ws` ignores leading whitespace bytes.
bool MatchMasked(Bytes data, Bytes pattern, Bytes mask, bool skip_ws = false) {
  std::size_t s = 0;
  if (skip_ws) {
    while (s < data.size() && IsWhitespaceByte(At(data, s))) ++s;
  }
  // `s` never passes data.size(), so the subtraction cannot wrap around.
  if (data.size() - s < pattern.size()) return false;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    // The mask is applied to the data alone, so a pattern byte must be zero wherever its mask byte
    // is zero or it can never match. The mask must be at least as long as the pattern.
    if ((At(data, s + p) & static_cast<std::uint8_t>(mask[p])) !=
        static_cast<std::uint8_t>(pattern[p])) {
      return false;
    }
  }
  return true;
}

bool MatchExact(Bytes data, Bytes pattern) { return data.starts_with(pattern); }

// An HTML signature: the tag, letters compared without regard to case, after leading
// whitespace, followed by a tag-terminating byte (space or ">").
bool MatchHtml(Bytes data, Bytes tag) {
  std::size_t s = 0;
  while (s < data.size() && IsWhitespaceByte(At(data, s))) ++s;
  // The extra byte is the terminator: data that ends right after "<html" does not match.
  if (data.size() - s < tag.size() + 1) return false;
  for (std::size_t p = 0; p < tag.size(); ++p) {
    std::uint8_t want = static_cast<std::uint8_t>(tag[p]);
    std::uint8_t got = At(data, s + p);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). This happens only where the tag has an
    // upper-case letter, so '<', '!' and digits must match exactly and tags must be written in
    // upper case.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  std::uint8_t end = At(data, s + tag.size());
  return end == 0x20 || end == 0x3E;
}

std::uint32_t BigEndian32(Bytes data, std::size_t at) {
  // Each byte is widened to 32 unsigned bits before the shift, since shifting a promoted int by 24
  // could reach its sign bit. The caller guarantees four bytes from `at`.
  return (std::uint32_t{At(data, at)} << 24) | (std::uint32_t{At(data, at + 1)} << 16) |
         (std::uint32_t{At(data, at + 2)} << 8) | std::uint32_t{At(data, at + 3)};
}

bool MatchMp4(Bytes data) {
  if (data.size() < 12) return false;
  std::uint32_t box_size = BigEndian32(data, 0);
  // The whole box must lie inside the sniffed bytes. Being a multiple of four, it also ends on a
  // brand boundary, so the reads below stay in range. A box of 24 bytes has compatible brands at
  // 16 and 20.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Three letters are compared so that "mp41" and "mp42" both count.
  if (data.substr(8, 3) == "mp4") return true;
  // The compatible brands follow the major brand's version at 12..15.
  for (std::size_t read = 16; read < box_size; read += 4) {
    if (data.substr(read, 3) == "mp4") return true;
  }
  return false;
}

bool MatchWebm(Bytes data) {
  if (data.size() < 4 || !data.starts_with("\x1A\x45\xDF\xA3")) return false;
  std::size_t iter = 4;
  // Searches the start of the EBML header for the DocType element, whose ID is the bytes 0x42
  // 0x82. A DocType other than "webm", such as "matroska", lets the search run on and end in
  // false.
  while (iter < data.size() && iter < 38) {
    if (iter + 1 < data.size() && At(data, iter) == 0x42 && At(data, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= data.size()) return false;
      // The DocType element's size is a variable-length integer; only its length matters.
      std::size_t number_size = 1;
      std::uint8_t mask = 0x80;
      // The position of the first set bit gives the integer's length: 0x84 has its top bit set, so
      // it takes one byte, while 0x40 takes two.
      while (number_size < 8 && (At(data, iter) & mask) == 0) {
        mask >>= 1;
        ++number_size;
      }
      iter += number_size;
      if (iter + 4 > data.size()) return false;
      std::size_t s = iter;
      while (s < data.size() && At(data, s) == 0x00) ++s;
      if (data.substr(s).starts_with("webm")) return true;
    }
    ++iter;
  }
  return false;
}

// An MPEG audio layer III frame header at `s`, and the length of its frame; 0 when there is
// none. The standard's own steps for this test contradict themselves as written (taken
// literally no stream could ever match), so this follows the MPEG audio frame layout that
// they describe: sync bits, layer III, bit rate and sample rate tables per MPEG version.
std::size_t Mp3FrameAt(Bytes data, std::size_t s) {
  if (data.size() < s + 4) return 0;
  std::uint8_t b1 = At(data, s + 1);
  std::uint8_t b2 = At(data, s + 2);
  if (At(data, s) != 0xFF || (b1 & 0xE0) != 0xE0) return 0;
  std::uint8_t version = (b1 & 0x18) >> 3;  // 0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
  std::uint8_t layer = (b1 & 0x06) >> 1;    // 1: layer III
  std::uint8_t bitrate_index = (b2 & 0xF0) >> 4;
  std::uint8_t rate_index = (b2 & 0x0C) >> 2;
  // Besides rejecting reserved values, this keeps the indexes within the tables below, which have
  // 15 bit rates and 3 sample rates. Bit rate index 0 states no rate, so no frame length could be
  // computed from it.
  if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
    return 0;
  }
  static constexpr std::array<std::uint32_t, 15> kMpeg1Rates = {
      0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
      112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr std::array<std::uint32_t, 15> kMpeg2Rates = {
      0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
      64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr std::array<std::uint32_t, 3> kMpeg1Freqs = {44100, 48000, 32000};
  bool mpeg1 = version == 3;
  std::uint32_t bitrate = mpeg1 ? kMpeg1Rates[bitrate_index] : kMpeg2Rates[bitrate_index];
  // MPEG-2 halves the MPEG-1 sample rate and MPEG-2.5 quarters it: 44100 becomes 22050 or 11025.
  std::uint32_t freq = kMpeg1Freqs[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  // A frame holds 1152 samples in MPEG-1 and 576 otherwise; divided by 8 bits that gives 144 and
  // 72. The header FF FB 90 means 128000 bit/s at 44100 Hz, so 144 * 128000 / 44100 = 417 bytes,
  // or 418 with the padding bit.
  std::size_t size = (mpeg1 ? 144 : 72) * static_cast<std::size_t>(bitrate) / freq;
  if ((b2 & 0x02) != 0) ++size;
  return size;
}

// Two consecutive frames make an MP3 stream without an ID3 tag.
bool MatchMp3WithoutId3(Bytes data) {
  std::size_t size = Mp3FrameAt(data, 0);
  // Size 0 means no header was found. The second header has to fit in the data as well, so with
  // 512 bytes the first frame can be at most 508 long.
  if (size < 4 || size > data.size()) return false;
  return Mp3FrameAt(data, size) != 0;
}

std::string_view MatchImage(Bytes data) {
  // Patterns containing zero bytes need an explicit length, because a view built from a plain
  // literal stops at the first zero.
  if (MatchExact(data, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (MatchExact(data, std::string_view("\x00\x00\x02\x00", 4))) return "image/x-icon";
  if (MatchExact(data, "BM")) return "image/bmp";
  if (MatchExact(data, "GIF87a") || MatchExact(data, "GIF89a")) return "image/gif";
  // The four masked bytes hold the RIFF chunk size, which differs from file to file.
  if (MatchMasked(
          data, std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14),
          std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14))) {
    return "image/webp";
  }
  if (MatchExact(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (MatchExact(data, "\xFF\xD8\xFF")) return "image/jpeg";
  return {};
}

std::string_view MatchAudioVideo(Bytes data) {
  static constexpr std::string_view kRiffMask("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF",
                                              12);
  // The literal is split because a hex escape takes in all hex digits that follow: "\x00AIFF"
  // would begin with the single byte 0x0A. The same applies to "AVI " below, but not to "WAVE", as
  // W is no hex digit.
  if (MatchMasked(data,
                  std::string_view("FORM\x00\x00\x00\x00"
                                   "AIFF",
                                   12),
                  kRiffMask)) {
    return "audio/aiff";
  }
  if (MatchExact(data, "ID3")) return "audio/mpeg";
  if (MatchExact(data, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (MatchExact(data, std::string_view("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
  if (MatchMasked(data,
                  std::string_view("RIFF\x00\x00\x00\x00"
                                   "AVI ",
                                   12),
                  kRiffMask)) {
    return "video/avi";
  }
  if (MatchMasked(data, std::string_view("RIFF\x00\x00\x00\x00WAVE", 12), kRiffMask)) {
    return "audio/wave";
  }
  if (MatchMp4(data)) return "video/mp4";
  if (MatchWebm(data)) return "video/webm";
  if (MatchMp3WithoutId3(data)) return "audio/mpeg";
  return {};
}

std::string_view MatchArchive(Bytes data) {
  if (MatchExact(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (MatchExact(data, "PK\x03\x04")) return "application/zip";
  // RAR's own signatures (1.5 to 4.x, and 5); the "Rar " of the standard's table is a typo
  // that no real archive carries.
  if (MatchExact(data, std::string_view("Rar!\x1A\x07\x00", 7))) {
    return "application/x-rar-compressed";
  }
  if (MatchExact(data, std::string_view("Rar!\x1A\x07\x01\x00", 8))) {
    return "application/x-rar-compressed";
  }
  return {};
}

}  // namespace

// The result points at string literals, so it stays valid after the input is gone.
std::string_view DetectContentType(std::string_view first_bytes) {
  Bytes data = first_bytes.substr(0, std::min(first_bytes.size(), kSniffLen));

  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  // The order of the tags does not matter: "<B" cannot claim "<body>", because the byte after the
  // tag must be a space or ">".
  for (std::string_view tag : kHtmlTags) {
    if (MatchHtml(data, tag)) return "text/html; charset=utf-8";
  }
  if (MatchMasked(data, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
  if (MatchExact(data, "%PDF-")) return "application/pdf";

  if (MatchExact(data, "%!PS-Adobe-")) return "application/postscript";
  // Byte-order marks must be tested before the binary scan, since ASCII characters in UTF-16
  // contain zero bytes. The masked tail means that at least four bytes are needed for a match.
  static constexpr std::string_view kBomMask16("\xFF\xFF\x00\x00", 4);
  if (MatchMasked(data, std::string_view("\xFE\xFF\x00\x00", 4), kBomMask16)) {
    return "text/plain; charset=utf-16be";
  }
  if (MatchMasked(data, std::string_view("\xFF\xFE\x00\x00", 4), kBomMask16)) {
    return "text/plain; charset=utf-16le";
  }
  if (MatchMasked(data, std::string_view("\xEF\xBB\xBF\x00", 4),
                  std::string_view("\xFF\xFF\xFF\x00", 4))) {
    return "text/plain; charset=utf-8";
  }

  if (std::string_view t = MatchImage(data); !t.empty()) return t;
  if (std::string_view t = MatchAudioVideo(data); !t.empty()) return t;
  if (std::string_view t = MatchArchive(data); !t.empty()) return t;

  for (char c : data) {
    // One control byte is enough: "a", 0x00, "b" gives application/octet-stream.
    if (IsBinaryDataByte(static_cast<std::uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace dirvane::mime

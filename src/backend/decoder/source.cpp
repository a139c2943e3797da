/*
 * Maps a file extension to the kind of decoding it needs by a linear search of a fixed table, and
 * checks that a raw integer is one of those kinds.
 */
#include "backend/decoder/source.h"

#include <array>
#include <string>
#include <utility>

#include "backend/strings/strings.h"

namespace dirvane::decoder {

std::optional<Source> SourceOf(std::string_view extension) {
  // Names must be lower case, as the lowered extension is compared with them. The size must equal
  // the number of rows: a spare slot would have an empty name and match an empty extension.
  static constexpr std::array<std::pair<std::string_view, Source>, 29> kTable = {{
      {"jpg", Source::kRaster}, {"jpeg", Source::kRaster}, {"png", Source::kRaster},
      {"gif", Source::kRaster}, {"tif", Source::kRaster},  {"tiff", Source::kRaster},
      {"bmp", Source::kRaster}, {"heic", Source::kPhoto},  {"heif", Source::kPhoto},
      {"avif", Source::kPhoto}, {"webp", Source::kPhoto},  {"jxl", Source::kPhoto},
      {"svg", Source::kSvg},    {"pdf", Source::kPdf},     {"mp4", Source::kVideo},
      {"m4v", Source::kVideo},  {"mkv", Source::kVideo},   {"webm", Source::kVideo},
      {"mov", Source::kVideo},  {"avi", Source::kVideo},   {"mp3", Source::kAudio},
      {"flac", Source::kAudio}, {"m4a", Source::kAudio},   {"ogg", Source::kAudio},
      {"oga", Source::kAudio},  {"opus", Source::kAudio},  {"ogv", Source::kVideo},
      {"hif", Source::kPhoto},  {"svgz", Source::kSvg},
  }};
  // Drops one dot only: ".JPG" becomes "jpg" and matches, while "" and "." find nothing.
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  const std::string lower = strings::Lower(extension);
  for (const auto& [name, source] : kTable) {
    if (name == lower) return source;
  }
  return std::nullopt;
}

// Relies on the enumerators running from 1 to 6 without gaps; 0, the default in Job, is refused.
bool IsSource(std::uint32_t value) {
  return value >= static_cast<std::uint32_t>(Source::kRaster) &&
         value <= static_cast<std::uint32_t>(Source::kAudio);
}

}  // namespace dirvane::decoder

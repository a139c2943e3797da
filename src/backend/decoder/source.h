// What a file's preview is made from, decided by its extension alone: the decoder a worker
// runs for it. Files of other extensions get no preview made.
#ifndef DIRVANE_BACKEND_DECODER_SOURCE_H_
#define DIRVANE_BACKEND_DECODER_SOURCE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace dirvane::decoder {

enum class Source : std::uint32_t {
  // JPEG, PNG, GIF, TIFF, BMP: the image service's own stream decoders.
  kRaster = 1,
  // HEIC/HEIF, AVIF, WebP, JPEG XL: libvips's loaders, from the descriptor.
  kPhoto = 2,
  // SVG: librsvg through libvips, from memory only.
  kSvg = 3,
  // PDF: the first page, poppler through libvips.
  kPdf = 4,
  // Video containers: a representative frame, libavformat and libavcodec.
  kVideo = 5,
  // Audio files: the cover picture they carry.
  kAudio = 6,
};

// The source of a file with `extension` ("jpg" or ".JPG"), or nothing.
std::optional<Source> SourceOf(std::string_view extension);

// True for the values above; a worker refuses anything else read from its socket.
bool IsSource(std::uint32_t value);

}  // namespace dirvane::decoder

#endif  // DIRVANE_BACKEND_DECODER_SOURCE_H_

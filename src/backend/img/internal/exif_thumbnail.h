// The thumbnail a camera embeds in a JPEG's EXIF data, found without decoding the picture.
#ifndef DIRVANE_BACKEND_IMG_INTERNAL_EXIF_THUMBNAIL_H_
#define DIRVANE_BACKEND_IMG_INTERNAL_EXIF_THUMBNAIL_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dirvane::img::internal {

// How much of the file's beginning is searched.
inline constexpr std::size_t kExifWindow = 65535;

// The bytes of the thumbnail stored in the directory after the root one of the EXIF data at the
// start of `window`, or nothing when there is none. The EXIF (TIFF-structured) header is looked
// for at offset 12 (EXIF segment right after the start-of-image marker), then at offset 30 (an
// 18-byte JFIF segment first).
std::optional<std::string> EmbeddedThumbnail(std::string_view window);

}  // namespace dirvane::img::internal

#endif  // DIRVANE_BACKEND_IMG_INTERNAL_EXIF_THUMBNAIL_H_

#include "backend/img/internal/exif_thumbnail.h"

#include <libexif/exif-data.h>

#include <memory>

namespace dirvane::img::internal {
namespace {

constexpr std::size_t kOffsets[] = {12, 30};

bool IsTiffHeader(std::string_view b) {
  return b.size() >= 8 && (b.substr(0, 4) == std::string_view("II*\0", 4) ||
                           b.substr(0, 4) == std::string_view("MM\0*", 4));
}

struct ExifDataUnref {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};

}  // namespace

std::optional<std::string> EmbeddedThumbnail(std::string_view window) {
  window = window.substr(0, kExifWindow);
  std::string_view tiff;
  for (std::size_t offset : kOffsets) {
    if (offset < window.size() && IsTiffHeader(window.substr(offset))) {
      tiff = window.substr(offset);
      break;
    }
  }
  if (tiff.empty()) return std::nullopt;

  // libexif reads TIFF-structured data only behind the "Exif\0\0" identifier, whatever stands in
  // front of the header in the file; give it exactly that, so the offset chosen above counts.
  std::string data("Exif\0\0", 6);
  data.append(tiff);
  std::unique_ptr<ExifData, ExifDataUnref> exif(exif_data_new());
  if (!exif) return std::nullopt;
  // Only the thumbnail is wanted: no repairs of the tag tables, no maker-note rewriting.
  exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_option(exif.get(), EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
  exif_data_load_data(exif.get(), reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<unsigned int>(data.size()));
  if (exif->data == nullptr || exif->size == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(exif->data), exif->size);
}

}  // namespace dirvane::img::internal

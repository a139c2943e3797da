#include "backend/img/img.h"

#include <cctype>
#include <string>

#include "backend/img/internal/exif_thumbnail.h"
#include "backend/img/internal/geometry.h"
#include "backend/img/internal/header.h"
#include "backend/img/internal/vips_image.h"

namespace dirvane::img {
namespace {

// Gives the slot back on every way out of Resize.
class Slot {
 public:
  explicit Slot(Semaphore& sem) : sem_(sem) {}
  ~Slot() { sem_.Release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  Semaphore& sem_;
};

errors::Error WriteAll(std::ostream& out, std::string_view bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return errors::Error::Message("failed to write the resized image");
  return {};
}

}  // namespace

bool IsUnsupportedFormat(const errors::Error& err) {
  const std::string& text = ErrUnsupportedFormat.message();
  for (const errors::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == errors::Kind::kOther && e->message() == text) return true;
  }
  return false;
}

Option WithFormat(Format format) {
  return [format](resizeConfig& c) { c.format = format; };
}
Option WithMode(ResizeMode mode) {
  return [mode](resizeConfig& c) { c.resizeMode = mode; };
}
Option WithQuality(Quality quality) {
  return [quality](resizeConfig& c) { c.quality = quality; };
}

Service::Service(int workers) : sem(workers) {}

std::unique_ptr<Service> New(int workers) { return std::make_unique<Service>(workers); }

errors::Result<Format> Service::FormatFromExtension(std::string_view extension) const {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  std::string lower(extension);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "jpg" || lower == "jpeg") return Format::kJpeg;
  if (lower == "png") return Format::kPng;
  if (lower == "gif") return Format::kGif;
  if (lower == "tif" || lower == "tiff") return Format::kTiff;
  if (lower == "bmp") return Format::kBmp;
  return ErrUnsupportedFormat;
}

errors::Error Service::Resize(const Context& ctx, std::istream& in, int width, int height,
                              std::ostream& out, const std::vector<Option>& options) {
  DV_RETURN_IF_ERROR(sem.Acquire(ctx));
  Slot slot(sem);

  internal::ReplayInput input(in);
  auto header = internal::ReadHeader(input);
  if (!header.ok()) {
    return errors::Error::Wrap(header.error().message() + ": " + ErrUnsupportedFormat.message(),
                               ErrUnsupportedFormat);
  }

  resizeConfig config;
  config.format = header->format;
  for (const Option& option : options) {
    if (option) option(config);
  }

  if (config.quality == Quality::kLow && header->format == Format::kJpeg) {
    input.Fill(internal::kExifWindow);
    if (auto thumbnail = internal::EmbeddedThumbnail(input.kept())) {
      if (WriteAll(out, *thumbnail).ok()) return {};
    }
  }

  if (width <= 0 || height <= 0) {
    return errors::Error::Message("invalid resize box " + std::to_string(width) + "x" +
                                  std::to_string(height));
  }
  if (internal::ExceedsPixels(header->width, header->height, kMaxPixels)) {
    return errors::Error::Message("image is too large to decode: " + std::to_string(header->width) +
                                  "x" + std::to_string(header->height) + " pixels, more than " +
                                  std::to_string(kMaxPixels));
  }

  auto encoded = internal::Transform(input, *header, {width, height}, config.resizeMode,
                                     config.quality, config.format);
  if (!encoded.ok()) return encoded.error();
  return WriteAll(out, *encoded);
}

}  // namespace dirvane::img

/*
 * Turns one encoded image into a resized, encoded one while holding a semaphore slot. The context
 * overload of Resize takes the slot and passes it to the slot overload, which reads the header,
 * applies the options and then either copies out an embedded thumbnail or runs the transform.
 * Header bytes go through a replaying wrapper because the stream is read only once. The semaphore
 * is the only state calls share; a Slot returns its place on destruction.
 */
#include "backend/img/img.h"

#include <string>
#include <utility>

#include "backend/img/internal/exif_thumbnail.h"
#include "backend/img/internal/geometry.h"
#include "backend/img/internal/header.h"
#include "backend/img/internal/vips_image.h"
#include "backend/strings/strings.h"

namespace dirvane::img {
namespace {

// The flush pushes buffered bytes out, so a failure that shows only then is still reported here.
errors::Error WriteAll(std::ostream& out, std::string_view bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return errors::Error::Message("failed to write the resized image");
  return {};
}

}  // namespace

namespace {

// Walks the cause chain and matches by kind and message text, not identity, so an error wrapped
// with extra detail is still recognised through its cause.
bool Carries(const errors::Error& err, const errors::Error& which) {
  const std::string& text = which.message();
  for (const errors::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == errors::Kind::kOther && e->message() == text) return true;
  }
  return false;
}

}  // namespace

bool IsUnsupportedFormat(const errors::Error& err) { return Carries(err, ErrUnsupportedFormat); }

bool IsTooLarge(const errors::Error& err) { return Carries(err, ErrTooLarge); }

Service::Slot::Slot(Slot&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}

// The slot already held is released before the other is taken over. Without the self-check, a
// self-move would release the place yet keep the pointer, and the destructor would release it
// again.
Service::Slot& Service::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (sem_ != nullptr) sem_->Release();
    sem_ = std::exchange(other.sem_, nullptr);
  }
  return *this;
}

Service::Slot::~Slot() {
  if (sem_ != nullptr) sem_->Release();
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
  // Only one dot goes: ".JPG" becomes "jpg" and matches, while "..jpg" does not.
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  const std::string lower = strings::Lower(extension);
  if (lower == "jpg" || lower == "jpeg") return Format::kJpeg;
  if (lower == "png") return Format::kPng;
  if (lower == "gif") return Format::kGif;
  if (lower == "tif" || lower == "tiff") return Format::kTiff;
  if (lower == "bmp") return Format::kBmp;
  return ErrUnsupportedFormat;
}

errors::Result<Service::Slot> Service::Acquire(const Context& ctx) {
  DV_RETURN_IF_ERROR(sem.Acquire(ctx));
  return Slot(&sem);
}

errors::Error Service::Resize(const Context& ctx, std::istream& in, int width, int height,
                              std::ostream& out, const std::vector<Option>& options) {
  DV_ASSIGN_OR_RETURN(Slot slot, Acquire(ctx));
  return Resize(slot, in, width, height, out, options);
}

errors::Error Service::Resize(const Slot& slot, std::istream& in, int width, int height,
                              std::ostream& out, const std::vector<Option>& options) {
  // An empty slot holds a null pointer, so this also rejects it.
  if (slot.sem_ != &sem) return errors::Error::Message("resize without a slot of this service");

  internal::ReplayInput input(in);
  auto header = internal::ReadHeader(input);
  if (!header.ok()) {
    return errors::Error::Wrap(header.error().message() + ": " + ErrUnsupportedFormat.message(),
                               ErrUnsupportedFormat);
  }

  resizeConfig config;
  // Set before the options run, so WithFormat can override it.
  config.format = header->format;
  for (const Option& option : options) {
    if (option) option(config);
  }

  // Runs before the box and pixel checks, as nothing is decoded on this path.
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
  // For 20,000 x 20,000 the limit divided by the height is 12,500; the width exceeds that, so the
  // image is refused.
  if (internal::ExceedsPixels(header->width, header->height, kMaxPixels)) {
    return errors::Error::Wrap(ErrTooLarge.message() + ": " + std::to_string(header->width) + "x" +
                                   std::to_string(header->height) + " pixels, more than " +
                                   std::to_string(kMaxPixels),
                               ErrTooLarge);
  }

  // The result is complete in memory before writing starts, so a failed transform leaves the
  // output untouched.
  auto encoded = internal::Transform(input, *header, {width, height}, config.resizeMode,
                                     config.quality, config.format);
  if (!encoded.ok()) return encoded.error();
  return WriteAll(out, *encoded);
}

}  // namespace dirvane::img

// The image service: resizes one encoded image per call into a box, fitting or filling it, and
// encodes the result in a chosen format. A counting semaphore bounds how many resizes run at
// once, since decoding photographs takes much memory and processor time. For low-quality JPEG
// thumbnails the camera's embedded EXIF thumbnail is used instead of decoding the picture.
//
// Input is a stream that is read once from the front: the bytes the format detection and the
// thumbnail search look at are kept and replayed to the decoder, so nothing is reopened or
// seeked. Decoding is on libvips, with shrink-on-load for JPEGs, and images that declare more
// than kMaxPixels pixels are refused before any pixel is decoded.
#ifndef DIRVANE_BACKEND_IMG_IMG_H_
#define DIRVANE_BACKEND_IMG_IMG_H_

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/img/context.h"
#include "backend/img/enums.h"
#include "backend/img/semaphore.h"

namespace dirvane::img {

// The most pixels (width × height, as the header declares them) an image may have to be
// decoded. A 50,000 × 50,000 PNG of a few kilobytes would otherwise ask for gigabytes.
inline constexpr std::int64_t kMaxPixels = 250'000'000;

// True when a `width` × `height` picture has more than kMaxPixels pixels; no overflow for any
// sizes.
inline bool ExceedsPixelLimit(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width > kMaxPixels / height;
}

// "unsupported image format". Also carried, wrapped, by the error for an unreadable header;
// test with IsUnsupportedFormat.
inline const errors::Error ErrUnsupportedFormat =
    errors::Error::Message("unsupported image format");

// True when `err` is ErrUnsupportedFormat or wraps it.
bool IsUnsupportedFormat(const errors::Error& err);

// "image is too large to decode": the header declares more than kMaxPixels pixels. Carried,
// wrapped with the dimensions, by Resize; test with IsTooLarge. Callers that can show the
// image some other way (send the file as it is) should, since decoding it is never attempted.
inline const errors::Error ErrTooLarge = errors::Error::Message("image is too large to decode");

// True when `err` is ErrTooLarge or wraps it.
bool IsTooLarge(const errors::Error& err);

// The settings of one Resize call.
struct resizeConfig {
  Format format = Format::kJpeg;
  ResizeMode resizeMode = ResizeMode::kFit;
  Quality quality = Quality::kMedium;
};

// Changes a resizeConfig; options apply in the order given.
using Option = std::function<void(resizeConfig&)>;
Option WithFormat(Format format);
Option WithMode(ResizeMode mode);
Option WithQuality(Quality quality);

class Service {
 public:
  // One of the service's slots, held until it is destroyed (or moved from).
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    bool held() const { return sem_ != nullptr; }

   private:
    friend class Service;
    explicit Slot(Semaphore* sem) : sem_(sem) {}
    Semaphore* sem_ = nullptr;
  };

  // `workers` concurrent resizes (at least 1).
  explicit Service(int workers);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The format a file-name extension names, one leading "." removed and compared without
  // regard to case: jpg/jpeg, png, gif, tif/tiff, bmp. Anything else: ErrUnsupportedFormat.
  // Takes no slot.
  errors::Result<Format> FormatFromExtension(std::string_view extension) const;

  // Decodes `in`, resizes it into a `width` × `height` box and encodes it to `out`. The output
  // format defaults to the input's, the mode to fit, the quality to medium. `ctx` only bounds
  // the wait for a slot. With quality low, a JPEG's embedded EXIF thumbnail is written as it is
  // (box, mode and format not applied) when there is one. On failure nothing has been written,
  // unless writing `out` itself failed part-way.
  errors::Error Resize(const Context& ctx, std::istream& in, int width, int height,
                       std::ostream& out, const std::vector<Option>& options = {});

  // Takes one slot, waiting until one is free or `ctx` ends (then the context's error). A
  // caller that must prepare its input (open a file) takes the slot first, so that callers
  // waiting in line hold nothing but their place, and then resizes with the slot it holds.
  errors::Result<Slot> Acquire(const Context& ctx);
  // As Resize, within a slot the caller holds (a slot of this service; an empty one fails).
  errors::Error Resize(const Slot& slot, std::istream& in, int width, int height, std::ostream& out,
                       const std::vector<Option>& options = {});

 private:
  Semaphore sem;
};

// A service with `workers` slots.
std::unique_ptr<Service> New(int workers);

}  // namespace dirvane::img

#endif  // DIRVANE_BACKEND_IMG_IMG_H_

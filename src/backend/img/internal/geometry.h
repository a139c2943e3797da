// The sizes of a resize, worked out before any pixel is touched.
#ifndef DIRVANE_BACKEND_IMG_INTERNAL_GEOMETRY_H_
#define DIRVANE_BACKEND_IMG_INTERNAL_GEOMETRY_H_

#include <cstdint>

#include "backend/img/enums.h"

namespace dirvane::img::internal {

struct Size {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Plan {
  // The image is passed through at its own size.
  bool unchanged = false;
  // The size the image is resampled to.
  Size scaled;
  // The part of the resampled image that is kept: `result` pixels from (left, top). For fit it
  // is all of it.
  Size result;
  std::int64_t left = 0;
  std::int64_t top = 0;
};

// True when a `width` × `height` image has more than `limit` pixels; no overflow for any sizes.
inline bool ExceedsPixels(std::int64_t width, std::int64_t height, std::int64_t limit) {
  return width > 0 && height > 0 && width > limit / height;
}

// fit: never enlarge; otherwise the box's width (or height) and the other side from the source's
// aspect ratio, truncated. fill: cover the box, then cut the overhang equally from both sides.
// Every side is at least 1. `box` must be positive.
Plan PlanResize(Size image, Size box, ResizeMode mode);

// The largest shrink-on-load factor among 8, 4 and 2 that keeps the decoded image at least
// `margin` times the resampled size, for either orientation of the stored image (the EXIF
// orientation is not known before decoding); 1 when none does.
int ShrinkOnLoad(Size image, Size box, ResizeMode mode, int margin);

}  // namespace dirvane::img::internal

#endif  // DIRVANE_BACKEND_IMG_INTERNAL_GEOMETRY_H_

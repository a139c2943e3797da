// Decoding, resampling and encoding on libvips.
#ifndef DIRVANE_BACKEND_IMG_INTERNAL_VIPS_IMAGE_H_
#define DIRVANE_BACKEND_IMG_INTERNAL_VIPS_IMAGE_H_

#include <string>

#include "backend/errors/errors.h"
#include "backend/img/enums.h"
#include "backend/img/internal/geometry.h"
#include "backend/img/internal/header.h"

namespace dirvane::img::internal {

// Starts libvips once per process, whichever thread asks first. Its operation cache is
// switched off (each call owns its images) and, unless VIPS_CONCURRENCY says otherwise, each
// pipeline runs on one worker thread: the service's slots are the concurrency bound.
errors::Error InitVips();

// Decodes the image described by `header` from the first byte of `in` (JPEGs turned upright by
// their EXIF orientation), resamples it into `box` as `mode` says with the filter of `quality`,
// and returns it encoded as `format`.
errors::Result<std::string> Transform(ReplayInput& in, const Header& header, Size box,
                                      ResizeMode mode, Quality quality, Format format);

}  // namespace dirvane::img::internal

#endif  // DIRVANE_BACKEND_IMG_INTERNAL_VIPS_IMAGE_H_

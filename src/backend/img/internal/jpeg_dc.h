// A progressive JPEG decoded from its first scans only, at an eighth of its size.
//
// A progressive JPEG sends the average of every 8x8 block (the DC coefficients) in its first
// scans and the detail in the many scans after them. At an eighth of the size the detail plays
// no part in the picture, yet a general decoder reads and decodes all of it: most of the
// file, and most of the time.
#ifndef DIRVANE_BACKEND_IMG_INTERNAL_JPEG_DC_H_
#define DIRVANE_BACKEND_IMG_INTERNAL_JPEG_DC_H_

#include <vector>

#include "backend/errors/errors.h"
#include "backend/img/internal/header.h"

namespace dirvane::img::internal {

struct DcImage {
  int width = 0;
  int height = 0;
  int bands = 0;                      // 1 (grey) or 3 (RGB)
  std::vector<unsigned char> pixels;  // rows top to bottom, bands interleaved
  int orientation = 1;                // the EXIF orientation, 1 to 8
};

// Whether DecodeJpegDc takes the image `header` describes: progressive Huffman-coded JPEGs of
// one or three components.
bool DcDecodable(const Header& header);

// Decodes the JPEG at the first byte of `in` from its scans up to the one that completes the
// block averages of every component, reading no further. Each pixel is the average of an 8x8
// block of the stored image (the least significant bit of the averages may still be missing, a
// refinement sent late in the file). A file that ends or breaks before that is an error.
errors::Result<DcImage> DecodeJpegDc(ReplayInput& in);

}  // namespace dirvane::img::internal

#endif  // DIRVANE_BACKEND_IMG_INTERNAL_JPEG_DC_H_

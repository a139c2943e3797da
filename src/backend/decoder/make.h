// One preview made inside a worker: the file behind a descriptor decoded as its job says,
// resampled into the box and encoded.
#ifndef DIRVANE_BACKEND_DECODER_MAKE_H_
#define DIRVANE_BACKEND_DECODER_MAKE_H_

#include <string>

#include "backend/decoder/protocol.h"
#include "backend/errors/errors.h"

namespace dirvane::decoder {

struct Made {
  Outcome outcome = Outcome::kFailed;
  // The encoded preview when made; otherwise the reason.
  std::string bytes;
};

// Starts the decoding libraries (libvips and the modules it loads, libavformat) before the
// worker confines itself, so that nothing they load at start is opened afterwards.
errors::Error StartLibraries();

// Makes the preview `job` asks for from the file open at `fd` (read from its start; the
// descriptor is not closed).
Made MakePreview(int fd, const Job& job);

// The largest SVG read into memory.
inline constexpr std::size_t kMaxSvgBytes = 16u << 20;

}  // namespace dirvane::decoder

#endif  // DIRVANE_BACKEND_DECODER_MAKE_H_

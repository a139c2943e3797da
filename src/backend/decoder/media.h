// Pictures out of audio and video files, on libavformat, libavcodec and libswscale, read
// through the descriptor the worker was handed (no path, no protocol of its own).
#ifndef DIRVANE_BACKEND_DECODER_MEDIA_H_
#define DIRVANE_BACKEND_DECODER_MEDIA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "backend/decoder/protocol.h"
#include "backend/errors/errors.h"

namespace dirvane::decoder {

// Packed 8-bit RGB.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  // Degrees clockwise (0, 90, 180, 270) the frame is turned to be shown upright: phones record
  // upright videos sideways and say so in the stream's display matrix.
  int turn = 0;
};

// The clockwise turn, in quarter turns of 90 degrees, of a display matrix whose rotation
// (counter-clockwise degrees, as av_display_rotation_get gives it) is `ccw`; the nearest
// quarter, 0 for what is not a number.
int TurnOf(double ccw);

// Why a picture could not be had: the outcome the worker answers, and the reason.
struct MediaFailure {
  Outcome outcome = Outcome::kFailed;
  std::string reason;
};

// Mean luma (0-255) below which a frame counts as black: fades in, title cards on black.
inline constexpr double kDarkLuma = 12;
// How many decoded frames are looked at for one that is not black before the brightest seen
// is taken.
inline constexpr int kFramesTried = 48;

// Rec. 601 mean luma of a packed RGB frame; 0 for an empty one.
double MeanLuma(const Frame& frame);

// A frame about a tenth of the way into the first video stream that is not black, scaled
// (never enlarged) so that it still covers a `cover` × `cover` box (`fill`) or fits in it.
// A stream whose header declares more than the pixel limit is refused before anything is
// decoded.
bool VideoFrame(int fd, int cover, bool fill, Frame* out, MediaFailure* why);

// The encoded bytes (JPEG or PNG, as stored) of the cover picture an audio file carries.
bool CoverArt(int fd, std::string* out, MediaFailure* why);

}  // namespace dirvane::decoder

#endif  // DIRVANE_BACKEND_DECODER_MEDIA_H_

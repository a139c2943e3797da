// The image service's three enumerations: output formats, resampling qualities and resize
// modes. Each is an integer with fixed lower-case names that it prints as and parses from.
#ifndef DIRVANE_BACKEND_IMG_ENUMS_H_
#define DIRVANE_BACKEND_IMG_ENUMS_H_

#include <optional>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"

namespace dirvane::img {

enum class Format : int { kJpeg = 0, kPng = 1, kGif = 2, kTiff = 3, kBmp = 4 };
enum class Quality : int { kHigh = 0, kMedium = 1, kLow = 2 };
enum class ResizeMode : int { kFit = 0, kFill = 1 };

// The name of a value ("jpeg"); a number without a name prints as "Format(7)".
std::string String(Format value);
std::string String(Quality value);
std::string String(ResizeMode value);

// Text and database forms: the same as String.
std::string MarshalText(Format value);
std::string MarshalText(Quality value);
std::string MarshalText(ResizeMode value);
std::string Value(Format value);
std::string Value(Quality value);
std::string Value(ResizeMode value);

// Reads an exact lower-case name; anything else fails with "<text> is not a valid Format"
// (Quality, ResizeMode).
errors::Result<Format> ParseFormat(std::string_view name);
errors::Result<Quality> ParseQuality(std::string_view name);
errors::Result<ResizeMode> ParseResizeMode(std::string_view name);

// As the parsers, storing into `out`; `out` is unchanged on failure.
errors::Error UnmarshalText(std::string_view text, Format* out);
errors::Error UnmarshalText(std::string_view text, Quality* out);
errors::Error UnmarshalText(std::string_view text, ResizeMode* out);

// As UnmarshalText; an absent value gives 0.
errors::Error Scan(std::optional<std::string_view> value, Format* out);
errors::Error Scan(std::optional<std::string_view> value, Quality* out);
errors::Error Scan(std::optional<std::string_view> value, ResizeMode* out);

}  // namespace dirvane::img

#endif  // DIRVANE_BACKEND_IMG_ENUMS_H_

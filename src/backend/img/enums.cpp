/*
 * Converts the three enumerations to and from their names through one table per type, in which a
 * name's position is the enum's integer value. The public overloads are thin: printing goes
 * through NameOf, parsing through ParseName, and UnmarshalText adds Store to write the result.
 * Scan handles the absent value itself and hands the rest to UnmarshalText.
 */
#include "backend/img/enums.h"

#include <array>
#include <cstddef>

namespace dirvane::img {
namespace {

// The order must follow the enumerators: moving a name here changes what it parses to and what
// stored text means.
constexpr std::array<std::string_view, 5> kFormatNames = {"jpeg", "png", "gif", "tiff", "bmp"};
constexpr std::array<std::string_view, 3> kQualityNames = {"high", "medium", "low"};
constexpr std::array<std::string_view, 2> kResizeModeNames = {"fit", "fill"};

// The negative test comes before the cast to size_t. A value outside the table keeps its number,
// so 7 prints as "Format(7)".
template <std::size_t N>
std::string NameOf(const std::array<std::string_view, N>& names, std::string_view type, int value) {
  if (value >= 0 && static_cast<std::size_t>(value) < N) return std::string(names[value]);
  return std::string(type) + "(" + std::to_string(value) + ")";
}

// Compares exactly, without trimming or folding case, and the matching index becomes the enum
// value: "gif" is found at 2, which is kGif.
template <typename E, std::size_t N>
errors::Result<E> ParseName(const std::array<std::string_view, N>& names, std::string_view type,
                            std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return errors::Error::Message(std::string(text) + " is not a valid " + std::string(type));
}

// Writes only after a successful parse, which is what leaves the caller's value unchanged on
// failure.
template <typename E>
errors::Error Store(errors::Result<E> parsed, E* out) {
  if (!parsed.ok()) return parsed.error();
  *out = *parsed;
  return {};
}

}  // namespace

std::string String(Format value) { return NameOf(kFormatNames, "Format", static_cast<int>(value)); }
std::string String(Quality value) {
  return NameOf(kQualityNames, "Quality", static_cast<int>(value));
}
std::string String(ResizeMode value) {
  return NameOf(kResizeModeNames, "ResizeMode", static_cast<int>(value));
}

std::string MarshalText(Format value) { return String(value); }
std::string MarshalText(Quality value) { return String(value); }
std::string MarshalText(ResizeMode value) { return String(value); }
std::string Value(Format value) { return String(value); }
std::string Value(Quality value) { return String(value); }
std::string Value(ResizeMode value) { return String(value); }

errors::Result<Format> ParseFormat(std::string_view name) {
  return ParseName<Format>(kFormatNames, "Format", name);
}
errors::Result<Quality> ParseQuality(std::string_view name) {
  return ParseName<Quality>(kQualityNames, "Quality", name);
}
errors::Result<ResizeMode> ParseResizeMode(std::string_view name) {
  return ParseName<ResizeMode>(kResizeModeNames, "ResizeMode", name);
}

errors::Error UnmarshalText(std::string_view text, Format* out) {
  return Store(ParseFormat(text), out);
}
errors::Error UnmarshalText(std::string_view text, Quality* out) {
  return Store(ParseQuality(text), out);
}
errors::Error UnmarshalText(std::string_view text, ResizeMode* out) {
  return Store(ParseResizeMode(text), out);
}

errors::Error Scan(std::optional<std::string_view> value, Format* out) {
  if (!value) {
    *out = Format{};
    return {};
  }
  return UnmarshalText(*value, out);
}
errors::Error Scan(std::optional<std::string_view> value, Quality* out) {
  if (!value) {
    *out = Quality{};
    return {};
  }
  return UnmarshalText(*value, out);
}
errors::Error Scan(std::optional<std::string_view> value, ResizeMode* out) {
  if (!value) {
    *out = ResizeMode{};
    return {};
  }
  return UnmarshalText(*value, out);
}

}  // namespace dirvane::img

/*
 * Converts preview sizes to and from their names and builds cache keys. Names are looked up by the
 * enum's number, so the name table must keep the enum's order. The text forms and the key share
 * String, so renaming a size also changes the keys of its previews.
 */
#include "backend/diskcache/preview.h"

#include <chrono>
#include <cstddef>

#include "backend/strings/strings.h"

namespace dirvane::diskcache {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendNumberHex(std::string& out, std::int64_t value) {
  // Negated as unsigned, so that the most negative value has a magnitude too.
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    out.push_back('-');
    // Two's complement by hand: -4096 gives the magnitude 0x1000 and is written "-1000".
    magnitude = ~magnitude + 1;
  }
  char digits[16];
  std::size_t n = 0;
  // The body runs at least once, so zero gives "0". Digits come out lowest first, at most 16 for
  // 64 bits, and are appended in reverse.
  do {
    digits[n++] = kHex[magnitude & 0xF];
    magnitude >>= 4;
  } while (magnitude != 0);
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

errors::Result<PreviewSize> ParsePreviewSize(std::string_view name) {
  for (std::size_t i = 0; i < PreviewSizeNames.size(); ++i) {
    if (PreviewSizeNames[i] == name) return static_cast<PreviewSize>(i);
  }
  std::string names;
  for (std::string_view n : PreviewSizeNames) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  return errors::Error::Message(std::string(name) + " is not a valid PreviewSize, try [" + names +
                                "]");
}

std::string String(PreviewSize size) {
  const int value = static_cast<int>(size);
  // A cast can put any int into the enum, so both ends are checked before indexing.
  if (value >= 0 && static_cast<std::size_t>(value) < PreviewSizeNames.size()) {
    return std::string(PreviewSizeNames[value]);
  }
  return "PreviewSize(" + std::to_string(value) + ")";
}

std::string MarshalText(PreviewSize size) { return String(size); }
std::string Value(PreviewSize size) { return String(size); }

errors::Error UnmarshalText(std::string_view text, PreviewSize* out) {
  auto parsed = ParsePreviewSize(text);
  if (!parsed.ok()) return parsed.error();
  *out = *parsed;
  return {};
}

errors::Error Scan(std::optional<std::string_view> value, PreviewSize* out) {
  if (!value) {
    *out = PreviewSize{};
    return {};
  }
  return UnmarshalText(*value, out);
}

std::string previewCacheKey(std::string_view real_path,
                            std::chrono::system_clock::time_point mod_time, PreviewSize size) {
  std::string key;
  strings::AppendHex(&key, real_path);
  // Floored, not truncated: -500 ms gives -1, where a duration_cast would give 0.
  AppendNumberHex(key,
                  std::chrono::floor<std::chrono::seconds>(mod_time.time_since_epoch()).count());
  strings::AppendHex(&key, String(size));
  return key;
}

}  // namespace dirvane::diskcache

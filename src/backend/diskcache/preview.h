// The preview sizes and the key under which a preview of a file is cached. The preview
// endpoint fills the cache under these keys and the resource endpoints delete from it, so both
// compute them here.
#ifndef DIRVANE_BACKEND_DISKCACHE_PREVIEW_H_
#define DIRVANE_BACKEND_DISKCACHE_PREVIEW_H_

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"

namespace dirvane::diskcache {

// `kLarge` fills screens whose device pixels outnumber the big preview's.
enum class PreviewSize : int { kThumb = 0, kBig = 1, kLarge = 2 };

inline constexpr std::array<std::string_view, 3> PreviewSizeNames = {"thumb", "big", "large"};

// Reads an exact lower-case name; anything else fails with
// "<text> is not a valid PreviewSize, try [thumb, big, large]".
errors::Result<PreviewSize> ParsePreviewSize(std::string_view name);

// The name; a value without one prints as "PreviewSize(<n>)".
std::string String(PreviewSize size);
std::string MarshalText(PreviewSize size);
std::string Value(PreviewSize size);
// As ParsePreviewSize, storing into `out`; `out` is unchanged on failure.
errors::Error UnmarshalText(std::string_view text, PreviewSize* out);
// As UnmarshalText; an absent value gives 0 (thumb).
errors::Error Scan(std::optional<std::string_view> value, PreviewSize* out);

// The cache key of the preview of `size` of the file at host path `real_path` modified at
// `mod_time`, all in lower-case hexadecimal: the path's bytes, the modification time in whole
// seconds since 1970 (floored, a minus sign first when negative), the size name's bytes.
// /a at 1,700,000,000 s as a thumbnail: "2f61" "6553f100" "7468756d62".
std::string previewCacheKey(std::string_view real_path,
                            std::chrono::system_clock::time_point mod_time, PreviewSize size);

// The same for a file described by its `RealPath()` and `ModTime`.
template <typename File>
requires requires(const File& f) {
  { f.RealPath() } -> std::convertible_to<std::string_view>;
  f.ModTime;
}
std::string previewCacheKey(const File& file, PreviewSize size) {
  return previewCacheKey(file.RealPath(), file.ModTime, size);
}

}  // namespace dirvane::diskcache

#endif  // DIRVANE_BACKEND_DISKCACHE_PREVIEW_H_

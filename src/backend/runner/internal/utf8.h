// UTF-8 decoding for the command-line parsers, which report characters by code point.
#ifndef DIRVANE_BACKEND_RUNNER_INTERNAL_UTF8_H_
#define DIRVANE_BACKEND_RUNNER_INTERNAL_UTF8_H_

#include <cstddef>
#include <string_view>

namespace dirvane::runner::internal {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the character that starts at `s[i]` (i < s.size()) into `*rune` and gives its
// length in bytes. A byte that does not start a valid sequence (overlong forms and
// surrogates included) decodes as kRuneError with length 1.
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune);

}  // namespace dirvane::runner::internal

#endif  // DIRVANE_BACKEND_RUNNER_INTERNAL_UTF8_H_

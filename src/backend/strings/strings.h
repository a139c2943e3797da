// Small text helpers every package needs the same way: trimming, UTF-8 encoding and checking,
// and the date form of HTTP headers. Byte-oriented and locale-free, since file names and
// header values are bytes whose meaning must not change with the process locale.
#ifndef DIRVANE_BACKEND_STRINGS_STRINGS_H_
#define DIRVANE_BACKEND_STRINGS_STRINGS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dirvane::strings {

// The C locale's white space: space, \t, \n, \v, \f, \r.
bool IsSpace(char c);

// `s` without leading and trailing white space (IsSpace).
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// `s` without leading and trailing spaces and tabs: HTTP's optional white space.
std::string_view TrimOws(std::string_view s);

// Appends the UTF-8 encoding of the code point `cp` (which the caller has checked is a Unicode
// scalar value) to `out`.
void AppendUtf8(std::string* out, char32_t cp);

// The length of the well-formed UTF-8 sequence that begins `s` (non-empty), with its code point
// in `*code_point`; 0 when the bytes there are no such sequence.
std::size_t DecodeUtf8(std::string_view s, char32_t* code_point);

// What DecodeRune gives for bytes that are no UTF-8 sequence.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the character that starts at `s[i]` (i < s.size()) into `*rune` and gives its length
// in bytes, as Go's decoder does: a byte that starts no well-formed sequence decodes as
// kRuneError with length 1.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* rune);

// Whether `s` is well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal ill-formed
// subpart, as the WHATWG decoder and most JSON encoders do. Valid input comes back unchanged.
std::string ScrubUtf8(std::string_view s);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the only form HTTP senders may generate.
std::string FormatHttpDate(std::int64_t unix_seconds);

// Any of the three forms HTTP recipients must accept: IMF-fixdate, the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime's ("Sun Nov  6 08:49:37 1994"). The Unix time,
// or nullopt when `text` is none of them.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace dirvane::strings

#endif  // DIRVANE_BACKEND_STRINGS_STRINGS_H_

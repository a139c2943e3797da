// Small text helpers every package needs the same way: trimming, ASCII and Unicode lower case,
// hex, UTF-8 encoding and checking, the date form of HTTP headers and the clock of stored
// instants. Byte-oriented and locale-free, since file names and header values are bytes whose
// meaning must not change with the process locale.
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

// `s` with the ASCII letters lower-cased and every other byte as it is: keys of configuration
// files, names of columns and extensions compare this way whatever the locale.
std::string Lower(std::string_view s);

// Whether `a` and `b` are equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// `s` with every code point replaced by its Unicode simple lower-case mapping (one code point
// for one, as ICU's u_tolower); bytes that are not UTF-8 are kept as they are. Names are
// sorted and searched in this form.
std::string SimpleLower(std::string_view s);
// The same into `*out`, whose storage is reused: a walk lower-cases name after name.
void SimpleLowerInto(std::string_view s, std::string* out);

// The bytes as lower-case hex, two digits a byte.
std::string Hex(std::string_view bytes);
void AppendHex(std::string* out, std::string_view bytes);

// Appends the UTF-8 encoding of the code point `cp` (which the caller has checked is a Unicode
// scalar value) to `out`.
void AppendUtf8(std::string* out, char32_t cp);

// The length of the well-formed UTF-8 sequence that begins `s` (non-empty), with its code point
// in `*code_point`; 0 when the bytes there are no such sequence.
std::size_t DecodeUtf8(std::string_view s, char32_t* code_point);

// The length of the well-formed UTF-8 sequence that begins `s` (non-empty); 0 when there is
// none, with `*ill_formed` set to the length of the maximal ill-formed subpart that begins `s`,
// which ScrubUtf8 replaces by one U+FFFD. Every decoder of this package reads through it.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t* ill_formed);

// What DecodeRune gives for bytes that are no UTF-8 sequence, and its encoding.
inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr std::string_view kRuneErrorUtf8 = "\xEF\xBF\xBD";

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
// RFC 3339 in UTC with whole seconds ("1994-11-06T08:49:37Z"), the form of instants in the
// API's JSON records.
std::string FormatRfc3339(std::int64_t unix_seconds);

// Any of the three forms HTTP recipients must accept: IMF-fixdate, the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime's ("Sun Nov  6 08:49:37 1994"). The Unix time,
// or nullopt when `text` is none of them.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// The system clock in whole Unix seconds. Every instant the server stores or compares in
// seconds (token times, password changes, link expiry) reads this one clock, so two of them
// taken in the same second never disagree by a coarser clock's lag.
std::int64_t NowUnix();

}  // namespace dirvane::strings

#endif  // DIRVANE_BACKEND_STRINGS_STRINGS_H_

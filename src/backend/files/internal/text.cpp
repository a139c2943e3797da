#include "backend/files/internal/text.h"

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>

#include "backend/strings/strings.h"

namespace dirvane::files::internal {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::uint8_t Byte(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Decodes the code point at `i` and answers its length in bytes. A byte that does not begin
// a valid, shortest-form sequence decodes as U+FFFD of length one, so decoding resumes at the
// next byte.
std::size_t DecodeAt(std::string_view s, std::size_t i, char32_t* cp) {
  std::uint8_t b0 = Byte(s, i);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *cp = kReplacement;
    return 1;
  }
  if (s.size() - i <= need) {
    *cp = kReplacement;
    return 1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    std::uint8_t b = Byte(s, i + k);
    std::uint8_t min = k == 1 ? lo : 0x80;
    std::uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      *cp = kReplacement;
      return 1;
    }
    value = (value << 6) | (b & 0x3F);
  }
  *cp = value;
  return need + 1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t DigitRun(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  return n;
}

bool ParseUint64(std::string_view digits, std::uint64_t* out) {
  std::uint64_t v = 0;
  for (char c : digits) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

bool isBinary(std::string_view header) {
  // The code-point count comes first: whether a replacement is near the end depends on it.
  std::size_t total = 0;
  for (std::size_t i = 0; i < header.size();) {
    char32_t cp;
    i += DecodeAt(header, i, &cp);
    ++total;
  }

  std::size_t index = 0;
  std::size_t first_replacement = 0;
  std::size_t replacements = 0;
  for (std::size_t i = 0; i < header.size(); ++index) {
    char32_t cp;
    i += DecodeAt(header, i, &cp);
    if (cp < 9) return true;
    if (cp == kReplacement) {
      if (total > 4 && index < total - 4) return true;
      if (replacements == 0) first_replacement = index;
      ++replacements;
    }
  }
  // Only a run of replacements that reaches the end is forgiven: a multi-byte character
  // cut off by the header's length.
  return replacements > 0 && replacements != total - first_replacement;
}

bool NaturalLess(std::string_view x, std::string_view y) {
  while (true) {
    std::size_t common = 0;
    while (common < x.size() && common < y.size() && x[common] == y[common] &&
           !IsDigit(x[common])) {
      ++common;
    }
    x.remove_prefix(common);
    y.remove_prefix(common);
    if (x.empty()) return !y.empty();

    std::size_t dx = DigitRun(x);
    std::size_t dy = DigitRun(y);
    if (dx == 0 || dy == 0) break;
    std::uint64_t nx, ny;
    if (!ParseUint64(x.substr(0, dx), &nx) || !ParseUint64(y.substr(0, dy), &ny)) break;
    if (nx != ny) return nx < ny;
    if (dx == x.size() || dy == y.size()) break;
    x.remove_prefix(dx);
    y.remove_prefix(dy);
  }
  return x < y;
}

std::string SimpleLowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::uint8_t b = Byte(s, i);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = DecodeAt(s, i, &cp);
    if (cp == kReplacement && n == 1) {
      out.push_back(static_cast<char>(b));
    } else {
      strings::AppendUtf8(&out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    }
    i += n;
  }
  return out;
}

}  // namespace dirvane::files::internal

/*
 * Judges a file's first bytes as text or binary, and orders names so that digit runs compare by
 * value. NaturalLess alternates between skipping equal non-digit text and comparing digit runs,
 * and falls back to comparing the remaining bytes when the numbers cannot decide.
 */
#include "backend/files/internal/text.h"

#include <cstddef>
#include <cstdint>

#include "backend/strings/strings.h"

namespace dirvane::files::internal {
namespace {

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
    // Checked before multiplying, since unsigned overflow would wrap silently: after
    // 1844674407370955161 a 5 still fits, a 6 does not.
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
    i += strings::DecodeRune(header, i, &cp);
    ++total;
  }

  std::size_t index = 0;
  std::size_t first_replacement = 0;
  std::size_t replacements = 0;
  for (std::size_t i = 0; i < header.size(); ++index) {
    char32_t cp;
    i += strings::DecodeRune(header, i, &cp);
    if (cp < 9) return true;
    if (cp == strings::kRuneError) {
      // The total > 4 test keeps the unsigned subtraction from wrapping. For "abcdefgh\xFFz" total
      // is 10 and index 8, not below 6, so the final check decides: 1 replacement against 10 - 8 =
      // 2 means binary.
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
    // Equal numbers are dropped only when both names go on; otherwise the spelling decides, "01"
    // before "1".
    if (dx == x.size() || dy == y.size()) break;
    x.remove_prefix(dx);
    y.remove_prefix(dy);
  }
  return x < y;
}

}  // namespace dirvane::files::internal

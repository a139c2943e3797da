#include <charconv>

#include "backend/cmd/internal/config_formats.h"
#include "backend/strings/strings.h"

namespace dirvane::cmd::internal {

std::string JoinKey(const std::string& prefix, std::string_view key) {
  if (prefix.empty()) return strings::Lower(key);
  return prefix + "." + strings::Lower(key);
}

std::string FormatDouble(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return std::to_string(d);
  return std::string(buf, end);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\v'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

std::string LineError(int line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

std::optional<char32_t> ReadHex(std::string_view s, size_t pos, size_t digits) {
  // Checked up front so the loop can index without bounds checks. "00e9" with four digits gives
  // 0xE9; eight digits just fill the 32 bits of the result.
  if (pos + digits > s.size()) return std::nullopt;
  char32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = s[pos + i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

}  // namespace dirvane::cmd::internal

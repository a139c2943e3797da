#include <vector>

#include "backend/cmd/internal/config_formats.h"
#include "backend/strings/strings.h"

namespace dirvane::cmd::internal {
namespace {

// Splits the text into natural lines, dropping the terminator (\n, \r\n or \r).
std::vector<std::string_view> NaturalLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // "\r\n" counts as one terminator; otherwise an empty line would appear and the line numbers
      // in errors would be off.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Narrower than IsSpace(): \v is ordinary text here, and \r has already ended the line.
bool IsPropertiesSpace(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view TrimPropertiesLeft(std::string_view s) {
  while (!s.empty() && IsPropertiesSpace(s.front())) s.remove_prefix(1);
  return s;
}

bool EndsInContinuation(std::string_view s) {
  // Backslashes pair up from the left, so only an odd number leaves one over to continue the line.
  // Two are an escaped backslash, three are that plus a continuation.
  size_t backslashes = 0;
  while (backslashes < s.size() && s[s.size() - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

errors::Result<std::string> UnescapeProperties(std::string_view s, int line) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        std::optional<char32_t> cp = ReadHex(s, i + 1, 4);
        if (!cp) return errors::Error::Message(LineError(line, "malformed \\uxxxx escape"));
        i += 4;
        if (*cp >= 0xD800 && *cp <= 0xDBFF && i + 2 < s.size() && s[i + 1] == '\\' &&
            s[i + 2] == 'u') {
          std::optional<char32_t> low = ReadHex(s, i + 3, 4);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        if (*cp >= 0xD800 && *cp <= 0xDFFF) *cp = 0xFFFD;  // a lone surrogate
        strings::AppendUtf8(&out, *cp);
        break;
      }
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

errors::Result<Values> ParseProperties(const std::string& text) {
  Values out;
  std::vector<std::string_view> lines = NaturalLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    int first_line = static_cast<int>(n) + 1;
    std::string_view natural = TrimPropertiesLeft(lines[n]);
    if (natural.empty() || natural.front() == '#' || natural.front() == '!') continue;
    std::string logical(natural);
    while (EndsInContinuation(logical)) {
      logical.pop_back();
      if (n + 1 >= lines.size()) break;
      logical.append(TrimPropertiesLeft(lines[++n]));
    }
    std::string_view rest = logical;
    size_t key_end = 0;
    while (key_end < rest.size()) {
      char c = rest[key_end];
      if (c == '\\') {
        key_end += 2;
        continue;
      }
      if (c == '=' || c == ':' || IsPropertiesSpace(c)) break;
      ++key_end;
    }
    key_end = std::min(key_end, rest.size());
    std::string_view raw_key = rest.substr(0, key_end);
    rest = TrimPropertiesLeft(rest.substr(key_end));
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) {
      rest = TrimPropertiesLeft(rest.substr(1));
    }
    DV_ASSIGN_OR_RETURN(std::string key, UnescapeProperties(raw_key, first_line));
    DV_ASSIGN_OR_RETURN(std::string value, UnescapeProperties(rest, first_line));
    out[strings::Lower(key)] = std::move(value);
  }
  return out;
}

}  // namespace dirvane::cmd::internal

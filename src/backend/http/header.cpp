#include "backend/http/header.h"

#include <algorithm>

namespace dirvane::http {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// RFC 9110 token characters.
bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string HeaderMap::CanonicalKey(std::string_view key) {
  std::string out(key);
  if (!std::all_of(out.begin(), out.end(), IsTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

std::string_view HeaderMap::Get(std::string_view key) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, key)) return f.second;
  }
  return {};
}

std::vector<std::string_view> HeaderMap::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.first, key)) out.emplace_back(f.second);
  }
  return out;
}

bool HeaderMap::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [key](const Field& f) { return EqualFold(f.first, key); });
}

void HeaderMap::Set(std::string_view key, std::string_view value) {
  // Keep the position of the first occurrence so a replaced field stays where it was.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [key](const Field& f) { return EqualFold(f.first, key); });
  if (first == fields_.end()) {
    fields_.emplace_back(CanonicalKey(key), std::string(value));
    return;
  }
  first->second.assign(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [key](const Field& f) { return EqualFold(f.first, key); }),
                fields_.end());
}

void HeaderMap::Add(std::string_view key, std::string_view value) {
  fields_.emplace_back(CanonicalKey(key), std::string(value));
}

void HeaderMap::Del(std::string_view key) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [key](const Field& f) { return EqualFold(f.first, key); }),
                fields_.end());
}

}  // namespace dirvane::http

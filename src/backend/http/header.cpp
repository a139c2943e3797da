#include "backend/http/header.h"

#include <algorithm>

#include "backend/strings/strings.h"

namespace dirvane::http {
namespace {

// Tests ASCII ranges only, so the locale has no influence and bytes outside ASCII pass through.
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

// Writes the canonical form of `key` over `out`, reusing its storage.
void AssignCanonical(std::string& out, std::string_view key) {
  out.assign(key);
  if (!std::all_of(out.begin(), out.end(), IsTokenChar)) return;
  bool upper = true;
  // "x-REAL-ip" becomes "X-Real-Ip": each "-" raises the flag for the character after it.
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
}

}  // namespace

std::vector<std::string_view> SplitList(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view member = strings::TrimOws(value.substr(0, comma));
    if (!member.empty()) out.push_back(member);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

std::string HeaderMap::CanonicalKey(std::string_view key) {
  std::string out;
  AssignCanonical(out, key);
  return out;
}

// An absent field and one with an empty value both give ""; Has tells them apart.
std::string_view HeaderMap::Get(std::string_view key) const {
  for (const Field& f : *this) {
    if (EqualFold(f.first, key)) return f.second;
  }
  return {};
}

std::vector<std::string_view> HeaderMap::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const Field& f : *this) {
    if (EqualFold(f.first, key)) out.emplace_back(f.second);
  }
  return out;
}

bool HeaderMap::Has(std::string_view key) const {
  return std::any_of(begin(), end(), [key](const Field& f) { return EqualFold(f.first, key); });
}

void HeaderMap::Append(std::string_view key, std::string_view value) {
  // Growing can move the stored strings, which ends views handed out earlier by Get or Values.
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[size_++];
  AssignCanonical(f.first, key);
  f.second.assign(value);
}

void HeaderMap::Set(std::string_view key, std::string_view value) {
  // The search stops at the live end because spare entries may still hold old names that would
  // match.
  auto live_end = fields_.begin() + static_cast<std::ptrdiff_t>(size_);
  auto matches = [key](const Field& f) { return EqualFold(f.first, key); };
  // Keep the position of the first occurrence so a replaced field stays where it was.
  auto first = std::find_if(fields_.begin(), live_end, matches);
  if (first == live_end) {
    Append(key, value);
    return;
  }
  // With A, B, A, C, setting A rewrites the first entry, then C moves up and size_ drops from 4 to
  // 3.
  first->second.assign(value);
  // Removed fields end up among the spare ones.
  size_ = static_cast<std::size_t>(std::remove_if(first + 1, live_end, matches) - fields_.begin());
}

void HeaderMap::Add(std::string_view key, std::string_view value) { Append(key, value); }

void HeaderMap::Del(std::string_view key) {
  auto live_end = fields_.begin() + static_cast<std::ptrdiff_t>(size_);
  // Survivors keep their order; without a match size_ stays as it was.
  size_ = static_cast<std::size_t>(
      std::remove_if(fields_.begin(), live_end,
                     [key](const Field& f) { return EqualFold(f.first, key); }) -
      fields_.begin());
}

}  // namespace dirvane::http

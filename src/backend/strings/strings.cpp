/*
 * Supplies the byte-level text helpers: trimming, case folding, hex, UTF-8 checking and
 * conversion, and dates in HTTP and RFC 3339 form. Utf8SequenceLength holds the rules for
 * well-formed UTF-8, and the decoder, validator and scrubber build on it, differing in how they
 * treat bad bytes. Date parsing runs a small consuming scanner over each accepted layout, then
 * hands the numbers to one calendar check. Nothing here depends on the process locale, and the
 * functions share only constant tables.
 */
#include "backend/strings/strings.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace dirvane::strings {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// The order matters: FormatHttpDate indexes this table with the weekday number, where Sunday is 0.
// It also passes data() to "%s", which works because each view covers a whole null-terminated
// literal.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the fixed-layout pieces of an HTTP date.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  // Consumes the text only on a match, so a failed try can be followed by another alternative at
  // the same position.
  bool Literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `width` digits.
  bool Number(std::size_t width, int* out) {
    // The digits are removed, and `out` written, only once the full width has been read.
    // ParseHttpDate relies on this when it tries a two-digit day and then a padded one-digit day.
    if (s_.size() < width) return false;
    int n = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      n = n * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(width);
    *out = n;
    return true;
  }
  // One of `names`; its index, or -1.
  template <std::size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) return static_cast<int>(i);
    }
    return -1;
  }
  // HH:MM:SS
  bool Time(int* h, int* m, int* s) {
    // Checks the layout only; ranges are left to ToUnixSeconds. A failure midway leaves the
    // earlier pieces consumed.
    return Number(2, h) && Literal(":") && Number(2, m) && Literal(":") && Number(2, s);
  }
  bool AtEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// `month` counts from 0, as an index into kMonthNames. The numbers come from DateScanner::Number,
// which yields no negatives, so hours, minutes and seconds need only upper bounds.
std::optional<std::int64_t> ToUnixSeconds(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  // Second 60 is let through for leap seconds and runs over into the next minute: 23:59:60 gives
  // the same result as 00:00:00 on the following day.
  if (month < 0 || h > 23 || m > 59 || s > 60) return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Rejects days the month doesn't have, such as 31 April, or 29 February outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  sys_seconds tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
  return tp.time_since_epoch().count();
}

// Bytes from 0x80 up pass through unchanged, so UTF-8 sequences survive.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsSpace(char c) { return kSpace.find(c) != std::string_view::npos && c != '\0'; }

// The trimming functions return a view into the caller's text, which must outlive the result.
std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

// Strips only spaces and tabs, so a line break at either end stays, unlike with TrimSpace.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes the byte count, so different lengths can't be equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string SimpleLower(std::string_view s) {
  std::string out;
  SimpleLowerInto(s, &out);
  return out;
}

// `s` must not view the contents of `*out`, which is cleared before `s` is read. The mapping is
// one code point to one code point, yet the byte length can change: the Kelvin sign U+212A takes
// three bytes and becomes a one-byte "k".
void SimpleLowerInto(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Names are mostly ASCII: a run of it is copied at once and lowered in place.
    std::size_t end = i;
    while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
    if (end > i) {
      const std::size_t from = out->size();
      out->append(s.substr(i, end - i));
      for (std::size_t k = from; k < out->size(); ++k) (*out)[k] = AsciiLower((*out)[k]);
      i = end;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(s.substr(i), &cp);
    if (n == 0) {
      // A byte that starts no well-formed sequence is copied as it is, so names that aren't valid
      // UTF-8 keep their distinct bytes.
      out->push_back(s[i]);
      ++i;
      continue;
    }
    AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    i += n;
  }
}

std::string Hex(std::string_view bytes) {
  std::string out;
  AppendHex(&out, bytes);
  return out;
}

void AppendHex(std::string* out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out->reserve(out->size() + 2 * bytes.size());
  for (char c : bytes) {
    // Without the unsigned cast, a byte such as 0xAF could be negative and the shift would give a
    // bad index. Here it gives 10 and 15, hence "af".
    const auto b = static_cast<unsigned char>(c);
    out->push_back(kDigits[b >> 4]);
    out->push_back(kDigits[b & 0x0F]);
  }
}

// Splits the code point into six-bit groups behind a length-marking lead byte: U+20AC becomes E2
// 82 AC. The value isn't checked, so surrogates and values above U+10FFFF must be kept out by the
// caller.
void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Needs a non-empty `s`. Returns the sequence length, or 0 with `*ill_formed` set to the number of
// bytes to skip; on success `*ill_formed` is left untouched.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t* ill_formed) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall to the last branch along with
  // stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *ill_formed = 1;
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    // The bytes accepted so far form the bad piece: E2 82 followed by "A" reports 2, while E0 80
    // reports 1 because 80 is below the A0 minimum.
    if (i >= s.size() || static_cast<unsigned char>(s[i]) < min ||
        static_cast<unsigned char>(s[i]) > max) {
      *ill_formed = i;
      return 0;
    }
  }
  return need;
}

std::size_t DecodeUtf8(std::string_view s, char32_t* code_point) {
  std::size_t ill_formed = 0;
  const std::size_t n = Utf8SequenceLength(s, &ill_formed);
  if (n == 0) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // The mask strips the length marker from the lead byte, and each following byte adds six bits:
  // E2 82 AC gives 2, then 0x82, then 0x20AC.
  char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  *code_point = cp;
  return n;
}

// `i` must be below s.size(). A bad byte yields kRuneError and a length of 1, so a loop that adds
// the result always moves forward.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* rune) {
  const std::size_t n = DecodeUtf8(s.substr(i), rune);
  if (n != 0) return n;
  *rune = kRuneError;
  return 1;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0, ill_formed = 0;
  while (i < s.size()) {
    // ASCII runs are the common case in names and JSON text.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s.substr(i), &ill_formed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each ill-formed piece becomes one kRuneErrorUtf8, however many bytes it has: a cut-off E2 82
// gives one, but E0 80 80 gives three.
std::string ScrubUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, ill_formed = 0;
  while (i < s.size()) {
    const std::size_t n = Utf8SequenceLength(s.substr(i), &ill_formed);
    if (n == 0) {
      out.append(kRuneErrorUtf8);
      i += ill_formed;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Formatted by hand because strftime follows the locale.
std::string FormatHttpDate(std::int64_t unix_seconds) {
  using namespace std::chrono;
  sys_seconds tp{seconds(unix_seconds)};
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: -1 falls on 31
  // December 1969 at 23:59:59.
  sys_days day = floor<days>(tp);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(tp - day);
  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
      kDayNames[weekday(day).c_encoding()].data(), static_cast<unsigned>(ymd.day()),
      kMonthNames[static_cast<unsigned>(ymd.month()) - 1].data(), static_cast<int>(ymd.year()),
      static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()));
  return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

std::string FormatRfc3339(std::int64_t unix_seconds) {
  using namespace std::chrono;
  sys_seconds tp{seconds(unix_seconds)};
  sys_days day = floor<days>(tp);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(tp - day);
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

// Tries three layouts, for example "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37
// GMT" and "Sun Nov  6 08:49:37 1994". Each gets a fresh scanner, since a failed attempt may have
// consumed part of the text. The weekday must be a known name but isn't compared with the date.
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  int day = 0, month = -1, year = 0, h = 0, m = 0, s = 0;
  {
    DateScanner sc(text);
    if (sc.Name(kDayNames) >= 0 && sc.Literal(", ") && sc.Number(2, &day) && sc.Literal(" ") &&
        (month = sc.Name(kMonthNames)) >= 0 && sc.Literal(" ") && sc.Number(4, &year) &&
        sc.Literal(" ") && sc.Time(&h, &m, &s) && sc.Literal(" GMT") && sc.AtEnd()) {
      return ToUnixSeconds(year, month, day, h, m, s);
    }
  }
  {
    DateScanner sc(text);
    if (sc.Name(kLongDayNames) >= 0 && sc.Literal(", ") && sc.Number(2, &day) && sc.Literal("-") &&
        (month = sc.Name(kMonthNames)) >= 0 && sc.Literal("-") && sc.Number(2, &year) &&
        sc.Literal(" ") && sc.Time(&h, &m, &s) && sc.Literal(" GMT") && sc.AtEnd()) {
      // Two-digit years: the century that puts the date nearest to now.
      year += year < 70 ? 2000 : 1900;
      // The two-digit year turns at 70: 69 has become 2069 and 70 has become 1970.
      return ToUnixSeconds(year, month, day, h, m, s);
    }
  }
  {
    DateScanner sc(text);
    // A one-digit day is padded with a second space. Number(2) fails on " 6" without consuming it,
    // then the space and the single digit are read.
    if (sc.Name(kDayNames) >= 0 && sc.Literal(" ") && (month = sc.Name(kMonthNames)) >= 0 &&
        sc.Literal(" ") && (sc.Number(2, &day) || (sc.Literal(" ") && sc.Number(1, &day))) &&
        sc.Literal(" ") && sc.Time(&h, &m, &s) && sc.Literal(" ") && sc.Number(4, &year) &&
        sc.AtEnd()) {
      return ToUnixSeconds(year, month, day, h, m, s);
    }
  }
  return std::nullopt;
}

// Whole seconds of the wall clock, which can step backwards when the system time is adjusted.
std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace dirvane::strings

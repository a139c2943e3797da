/*
 * Turns FileInfo and Listing values into JSON by two routes that have to agree: ToJson builds a
 * boost::json tree, while ToJsonText and AppendJson write the text straight into a string. Both
 * use the same key order and leave out the same empty fields, so a key added to one must be added
 * to the other at the same place. Both format times through AppendTime, which takes the zone
 * offset from a per-thread cache and works out the date by arithmetic.
 */
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "backend/files/file_info.h"
#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::files {

namespace json = boost::json;

namespace {

// The offset of local time from UTC at `tt`, in seconds. localtime_r takes a process-wide lock
// on every call, and every connection thread formatting a listing's times queues on it. The
// offset changes only at transitions, which fall on quarter hours, so each thread remembers
// the offset of the quarter hours it has seen, for as long as TZ stays what it was. A quarter
// hour whose two ends disagree holds a transition and is asked about every time.
long LocalOffset(std::time_t tt) {
  constexpr std::time_t kQuarter = 15 * 60;
  struct Slot {
    // The minimum marks an empty slot: no time divided by 900 can give it.
    std::time_t quarter = std::numeric_limits<std::time_t>::min();
    long offset = 0;
  };
  // Sixty-four quarter hours span 16 hours; times further apart may share a slot and then replace
  // each other.
  thread_local std::array<Slot, 64> slots;
  thread_local std::optional<std::string> zone;
  const char* env = std::getenv("TZ");
  // Catches TZ being set, unset or changed. `*zone` is read only when both sides are known to hold
  // a value.
  if (zone.has_value() != (env != nullptr) || (env != nullptr && *zone != env)) {
    slots.fill(Slot{});
    zone = env != nullptr ? std::optional<std::string>(env) : std::nullopt;
  }
  auto offset_at = [](std::time_t when) {
    struct tm tm = {};
    localtime_r(&when, &tm);
    return tm.tm_gmtoff;
  };
  // Division rounded down, since plain division would put the seconds on both sides of 1970 into
  // quarter 0. A time of -1 gives quarter -1, which covers -900 to -1.
  const std::time_t quarter = tt / kQuarter - (tt % kQuarter < 0 ? 1 : 0);
  // A negative quarter wraps in the cast, but 64 divides the range of size_t, so -1 simply lands
  // in slot 63. The full quarter number is compared before the slot is believed.
  Slot& slot = slots[static_cast<std::size_t>(quarter) % slots.size()];
  if (slot.quarter == quarter) return slot.offset;
  const long first = offset_at(quarter * kQuarter);
  // Compares the first and last second of the quarter; when they differ nothing is stored, so the
  // slot keeps its earlier content.
  if (offset_at(quarter * kQuarter + kQuarter - 1) != first) return offset_at(tt);
  slot = {quarter, first};
  return first;
}

// The proleptic Gregorian date of a day counted from 1970-01-01 (H. Hinnant's
// civil_from_days).
void CivilFromDays(std::int64_t days, std::int64_t* year, unsigned* month, unsigned* day) {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day comes last and does not
  // shift the months before it.
  days += 719468;
  // An era is 400 years, or 146097 days; the subtraction makes negative days round down. Day 0
  // becomes 719468, which gives era 4 and day-of-era 135080.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365. Day-of-era 135080 gives year 369 of the era
  // and, below, day 306 of the March-based year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on have 153 days, which this line and the day formula use to find month
  // and day without a table. Day 306 gives mp 10 and day 1, so January; January and February
  // belong to the next calendar year, hence 369 + 1600 + 1 = 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<std::int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// Pads with zeros up to `width` but never cuts a longer number: 7 at width 2 is "07", 12345 at
// width 4 stays "12345".
void AppendDigits(std::string& out, std::uint64_t value, int width) {
  char digits[20];
  int n = 0;
  // Runs at least once, so that zero yields a digit; the digits come out last one first.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 20);
  // Appended at once: a listing writes several numbers per entry.
  char text[40];
  int len = 0;
  // Padding stops at 20 and a 64-bit value has at most 20 digits, so `text` cannot overflow.
  for (int i = n; i < width && len < 20; ++i) text[len++] = '0';
  while (n > 0) text[len++] = digits[--n];
  out.append(text, static_cast<std::size_t>(len));
}

}  // namespace

std::string FormatTime(fileutils::TimePoint t) {
  std::string out;
  out.reserve(36);
  AppendTime(out, t);
  return out;
}

void AppendTime(std::string& out, fileutils::TimePoint t) {
  // Floor, not truncation, keeps the nanoseconds from going negative before 1970: -0.75 s splits
  // into second -1 and 250000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  long long nanos = (t - secs).count();
  const auto tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  long offset = LocalOffset(tt);

  const std::int64_t local = static_cast<std::int64_t>(tt) + offset;
  std::int64_t days = local / 86400;
  std::int64_t rest = local % 86400;
  // Division truncates towards zero, so a local time of -1 is first day 0, rest -1, and is put
  // right to day -1, rest 86399, which is 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);

  // The sign is written apart so that the four digits are padded without it: year -5 becomes
  // "-0005".
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  AppendDigits(out, static_cast<std::uint64_t>(year), 4);
  out.push_back('-');
  AppendDigits(out, month, 2);
  out.push_back('-');
  AppendDigits(out, day, 2);
  out.push_back('T');
  AppendDigits(out, static_cast<std::uint64_t>(rest / 3600), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<std::uint64_t>(rest / 60 % 60), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<std::uint64_t>(rest % 60), 2);
  if (nanos != 0) {
    int width = 9;
    // Each dropped zero narrows the field, which keeps the leading zeros right: 120000 ns becomes
    // 12 at width 5, ".00012". The loop ends because nanos is not zero.
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out.push_back('.');
    AppendDigits(out, static_cast<std::uint64_t>(nanos), width);
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    // Made positive before the division, so hours and minutes carry no sign of their own: -19800
    // gives "-05:30".
    if (offset < 0) offset = -offset;
    AppendDigits(out, static_cast<std::uint64_t>(offset / 3600), 2);
    out.push_back(':');
    AppendDigits(out, static_cast<std::uint64_t>(offset / 60 % 60), 2);
  }
}

namespace {

template <typename Int>
void AppendInt(std::string& out, Int value) {
  // Holds the sign and digits of a 64-bit integer, so to_chars has room for the integers passed
  // here.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

template <typename T, typename Fn>
void AppendArray(std::string& out, const std::vector<T>& items, Fn&& append_one) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_one(items[i]);
  }
  out.push_back(']');
}

// `first` belongs to one object and decides on the comma. The key is copied unescaped, so it must
// be plain text with nothing to quote.
void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

}  // namespace

void AppendJson(std::string& out, const FileInfo& info) {
  out.push_back('{');
  bool first = true;
  // The listing's keys go first because ToJson starts from the listing's object and appends the
  // directory's own keys to it.
  if (info.Listing != nullptr) {
    const Listing& listing = *info.Listing;
    AppendKey(out, first, "items");
    AppendArray(out, listing.Items, [&out](const FileInfo& item) { AppendJson(out, item); });
    AppendKey(out, first, "numDirs");
    AppendInt(out, listing.NumDirs);
    AppendKey(out, first, "numFiles");
    AppendInt(out, listing.NumFiles);
    AppendKey(out, first, "sorting");
    out.append(json::serialize(users::ToJson(listing.Sorting)));
  }
  AppendKey(out, first, "path");
  jsoncodec::AppendQuoted(&out, info.Path);
  AppendKey(out, first, "name");
  jsoncodec::AppendQuoted(&out, info.Name);
  AppendKey(out, first, "size");
  AppendInt(out, info.Size);
  AppendKey(out, first, "extension");
  jsoncodec::AppendQuoted(&out, info.Extension);
  AppendKey(out, first, "modified");
  out.push_back('"');
  AppendTime(out, info.ModTime);  // digits and signs only
  out.push_back('"');
  AppendKey(out, first, "mode");
  AppendInt(out, info.Mode);
  AppendKey(out, first, "isDir");
  out.append(info.IsDir ? "true" : "false");
  AppendKey(out, first, "isSymlink");
  out.append(info.IsSymlink ? "true" : "false");
  AppendKey(out, first, "type");
  jsoncodec::AppendQuoted(&out, info.Type);
  if (!info.Subtitles.empty()) {
    AppendKey(out, first, "subtitles");
    AppendArray(out, info.Subtitles,
                [&out](const std::string& name) { jsoncodec::AppendQuoted(&out, name); });
  }
  if (!info.Content.empty()) {
    AppendKey(out, first, "content");
    jsoncodec::AppendQuoted(&out, info.Content);
  }
  if (!info.Checksums.empty()) {
    AppendKey(out, first, "checksums");
    out.push_back('{');
    bool first_sum = true;
    // The map iterates in key order, and ToJson walks the same map, so both routes give the
    // digests in the same order.
    for (const auto& [algo, hex] : info.Checksums) {
      if (!first_sum) out.push_back(',');
      first_sum = false;
      jsoncodec::AppendQuoted(&out, algo);
      out.push_back(':');
      jsoncodec::AppendQuoted(&out, hex);
    }
    out.push_back('}');
  }
  if (!info.Token.empty()) {
    AppendKey(out, first, "token");
    jsoncodec::AppendQuoted(&out, info.Token);
  }
  out.push_back('}');
}

std::string ToJsonText(const FileInfo& info) {
  std::string out;
  // Some 200 bytes per entry of a listing.
  out.reserve(256 + (info.Listing != nullptr ? info.Listing->Items.size() * 224 : 0));
  AppendJson(out, info);
  return out;
}

json::value ToJson(const Listing& listing) {
  json::object o;
  o.reserve(4 + 14);  // and the keys of the directory's own entry, added by the caller
  json::array items;
  items.reserve(listing.Items.size());
  for (const FileInfo& item : listing.Items) items.push_back(ToJson(item));
  o.emplace("items", std::move(items));
  o.emplace("numDirs", listing.NumDirs);
  o.emplace("numFiles", listing.NumFiles);
  o.emplace("sorting", users::ToJson(listing.Sorting));
  return o;
}

json::value ToJson(const FileInfo& info) {
  json::object o;
  if (info.Listing != nullptr) {
    // Takes over the listing's object instead of nesting it, so a directory's listing and own
    // fields share one level.
    o = std::move(ToJson(*info.Listing).as_object());
  } else {
    // Room for every key at once: growing the table key by key costs a listing one
    // allocation after another per entry.
    o.reserve(14);
  }
  o["path"] = info.Path;
  o["name"] = info.Name;
  o["size"] = info.Size;
  o["extension"] = info.Extension;
  o["modified"] = FormatTime(info.ModTime);
  o["mode"] = info.Mode;
  o["isDir"] = info.IsDir;
  o["isSymlink"] = info.IsSymlink;
  o["type"] = info.Type;
  if (!info.Subtitles.empty()) {
    json::array subs;
    for (const std::string& s : info.Subtitles) subs.emplace_back(s);
    o["subtitles"] = std::move(subs);
  }
  if (!info.Content.empty()) o["content"] = info.Content;
  if (!info.Checksums.empty()) {
    json::object sums;
    for (const auto& [algo, hex] : info.Checksums) sums[algo] = hex;
    o["checksums"] = std::move(sums);
  }
  if (!info.Token.empty()) o["token"] = info.Token;
  return o;
}

}  // namespace dirvane::files

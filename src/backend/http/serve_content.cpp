#include "backend/http/serve_content.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/http/header.h"
#include "backend/http/text.h"
#include "backend/mime/mime.h"
#include "backend/strings/strings.h"

namespace dirvane::http {
namespace {

using std::chrono::system_clock;

bool IsOWS(char c) { return c == ' ' || c == '\t'; }

// Past this many ranges a request is not a download manager or a document viewer fetching
// pieces but an attempt to make the answer costly; it gets the whole file instead.
constexpr std::size_t kMaxRanges = 200;

// A date field counts only when it occurs once and parses.
std::optional<std::int64_t> DateField(const Request& r, std::string_view key) {
  std::vector<std::string_view> values = r.Headers().Values(key);
  if (values.size() != 1) return std::nullopt;
  return strings::ParseHttpDate(strings::TrimOws(values.front()));
}

// Field lines of a list field are one list.
std::string ListField(const Request& r, std::string_view key) {
  std::string out;
  for (std::string_view v : r.Headers().Values(key)) {
    if (!out.empty()) out.append(", ");
    out.append(v);
  }
  return out;
}

bool IsETagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

// Takes the entity-tag at the front of `s` (leading whitespace allowed) off it; empty when no
// well-formed tag starts there.
std::string_view ScanETag(std::string_view& s) {
  while (!s.empty() && IsOWS(s.front())) s.remove_prefix(1);
  std::size_t i = s.starts_with("W/") ? 2 : 0;
  if (i >= s.size() || s[i] != '"') return {};
  for (++i; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      std::string_view tag = s.substr(0, i + 1);
      s.remove_prefix(i + 1);
      return tag;
    }
    if (!IsETagChar(c)) return {};
  }
  return {};
}

bool IsWeak(std::string_view tag) { return tag.starts_with("W/"); }

bool StrongMatch(std::string_view a, std::string_view b) {
  return !a.empty() && a == b && !IsWeak(a);
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (IsWeak(a)) a.remove_prefix(2);
  if (IsWeak(b)) b.remove_prefix(2);
  return !a.empty() && a == b;
}

// Whether an entity-tag of the comma-separated `list` matches `etag`. A malformed member ends
// the list: what follows it cannot be read reliably.
bool ListMatches(std::string_view list, std::string_view etag, bool weak) {
  while (true) {
    while (!list.empty() && (IsOWS(list.front()) || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) return false;
    std::string_view tag = ScanETag(list);
    if (tag.empty()) return false;
    if (weak ? WeakMatch(tag, etag) : StrongMatch(tag, etag)) return true;
    while (!list.empty() && IsOWS(list.front())) list.remove_prefix(1);
    if (!list.empty() && list.front() != ',') return false;
  }
}

enum class Cond { kNone, kTrue, kFalse };

Cond CheckIfMatch(const Request& r, std::string_view etag) {
  if (!r.Headers().Has("If-Match")) return Cond::kNone;
  std::string list = ListField(r, "If-Match");
  if (strings::TrimOws(list) == "*") return Cond::kTrue;
  return ListMatches(list, etag, /*weak=*/false) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Request& r, std::optional<std::int64_t> modified) {
  if (!modified) return Cond::kNone;
  std::optional<std::int64_t> date = DateField(r, "If-Unmodified-Since");
  if (!date) return Cond::kNone;
  return *modified <= *date ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const Request& r, std::string_view etag) {
  if (!r.Headers().Has("If-None-Match")) return Cond::kNone;
  std::string list = ListField(r, "If-None-Match");
  if (strings::TrimOws(list) == "*") return Cond::kFalse;
  return ListMatches(list, etag, /*weak=*/true) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfModifiedSince(const Request& r, std::optional<std::int64_t> modified) {
  if (!modified) return Cond::kNone;
  std::optional<std::int64_t> date = DateField(r, "If-Modified-Since");
  if (!date) return Cond::kNone;
  return *modified <= *date ? Cond::kFalse : Cond::kTrue;
}

// Whether the Range of a request carrying If-Range may be honoured: only for the very
// representation the client holds the other part of.
Cond CheckIfRange(const Request& r, std::string_view etag, std::optional<std::int64_t> modified) {
  std::vector<std::string_view> values = r.Headers().Values("If-Range");
  if (values.empty()) return Cond::kNone;
  if (values.size() > 1) return Cond::kFalse;
  std::string_view value = strings::TrimOws(values.front());
  if (value.starts_with("\"") || value.starts_with("W/")) {
    std::string_view tag = ScanETag(value);
    return !tag.empty() && strings::TrimOws(value).empty() && StrongMatch(tag, etag) ? Cond::kTrue
                                                                                     : Cond::kFalse;
  }
  std::optional<std::int64_t> date = strings::ParseHttpDate(value);
  return modified && date && *date == *modified ? Cond::kTrue : Cond::kFalse;
}

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint64_t end() const { return start + length - 1; }  // inclusive
};

enum class RangeOutcome {
  kIgnore,         // answer with the whole file
  kUnsatisfiable,  // 416
  kRanges,
};

struct ParsedRange {
  RangeOutcome outcome = RangeOutcome::kIgnore;
  std::vector<ByteRange> ranges;
};

// A run of decimal digits; values beyond 64 bits saturate, which reads the same way (past the
// end of any file).
bool ParseDigits(std::string_view s, std::uint64_t* out) {
  if (s.empty()) return false;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
  }
  *out = n;
  return true;
}

// Ranges that overlap or touch are merged: the answer then never holds a byte twice, so its
// size stays within the file's however the ranges are written. Disjoint ranges keep the order
// the client asked for.
std::vector<ByteRange> Coalesce(std::vector<ByteRange> ranges) {
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  bool merge = false;
  for (std::size_t i = 1; i < sorted.size() && !merge; ++i) {
    merge = sorted[i].start <= sorted[i - 1].end() + 1;
  }
  if (!merge) return ranges;
  std::vector<ByteRange> out;
  for (const ByteRange& br : sorted) {
    if (!out.empty() && br.start <= out.back().end() + 1) {
      std::uint64_t end = std::max(out.back().end(), br.end());
      out.back().length = end - out.back().start + 1;
    } else {
      out.push_back(br);
    }
  }
  return out;
}

ParsedRange ParseRange(std::string_view header, std::uint64_t size) {
  ParsedRange result;
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos || !EqualFold(strings::TrimOws(header.substr(0, eq)), "bytes")) {
    return result;  // a unit other than bytes means nothing to us
  }
  std::string_view set = header.substr(eq + 1);
  std::vector<ByteRange> ranges;
  std::size_t members = 0;
  bool empty_suffix = false;  // a suffix range of an empty file
  while (true) {
    std::size_t comma = set.find(',');
    std::string_view member = strings::TrimOws(set.substr(0, comma));
    if (!member.empty()) {
      if (++members > kMaxRanges) return result;
      std::size_t dash = member.find('-');
      if (dash == std::string_view::npos) return result;
      std::string_view first_text = member.substr(0, dash);
      std::string_view last_text = member.substr(dash + 1);
      std::uint64_t first = 0, last = 0;
      if (first_text.empty()) {
        if (!ParseDigits(last_text, &last)) return result;
        if (last > 0) {
          if (size == 0) {
            empty_suffix = true;
          } else {
            std::uint64_t n = std::min(last, size);
            ranges.push_back({size - n, n});
          }
        }
      } else {
        if (!ParseDigits(first_text, &first)) return result;
        if (last_text.empty()) {
          last = std::numeric_limits<std::uint64_t>::max();
        } else if (!ParseDigits(last_text, &last) || last < first) {
          return result;
        }
        if (first < size) ranges.push_back({first, std::min(last, size - 1) - first + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (members == 0) return result;
  if (ranges.empty()) {
    // An empty file has no bytes to point at; a suffix of it is the whole (empty) file.
    result.outcome = empty_suffix ? RangeOutcome::kIgnore : RangeOutcome::kUnsatisfiable;
    return result;
  }
  result.outcome = RangeOutcome::kRanges;
  result.ranges = Coalesce(std::move(ranges));
  return result;
}

std::string ContentRange(const ByteRange& br, std::uint64_t size) {
  return "bytes " + std::to_string(br.start) + "-" + std::to_string(br.end()) + "/" +
         std::to_string(size);
}

errors::Result<std::string> MultipartBoundary() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return errors::Error::Message("cannot draw a multipart boundary");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// A short plain-text answer for the statuses that carry no file content.
errors::Error WriteStatusText(ResponseWriter& w, int status) {
  HeaderMap& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Del("Content-Length");
  w.WriteHeader(status);
  std::string body = std::to_string(status);
  body.push_back(' ');
  body.append(StatusText(status));
  body.push_back('\n');
  return w.Write(body);
}

// A 304 carries the validators and caching fields but no representation metadata; the date
// is left out when an ETag already serves as the validator.
void WriteNotModified(ResponseWriter& w) {
  HeaderMap& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Where the bytes of an answer come from: an open file, or bytes already in memory.
struct Body {
  int fd = -1;
  std::string_view bytes;  // when fd < 0

  // Up to `n` bytes from the start, for sniffing the type.
  errors::Result<std::size_t> ReadFront(char* buf, std::size_t n) const {
    if (fd < 0) {
      n = std::min(n, bytes.size());
      std::memcpy(buf, bytes.data(), n);
      return n;
    }
    ssize_t got;
    do {
      got = ::pread(fd, buf, n, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errors::Error::FromErrno("read");
    return static_cast<std::size_t>(got);
  }

  errors::Error Send(ResponseWriter& w, std::uint64_t start, std::uint64_t length) const {
    if (fd < 0) return w.Write(bytes.substr(start, length));
    return w.SendFile(fd, static_cast<std::int64_t>(start), static_cast<std::int64_t>(length));
  }
};

errors::Error WriteMultipart(ResponseWriter& w, bool head, const Body& body, std::uint64_t size,
                             std::string_view content_type, const std::vector<ByteRange>& ranges) {
  errors::Result<std::string> boundary = MultipartBoundary();
  if (!boundary.ok()) {
    (void)WriteStatusText(w, 500);
    return boundary.error();
  }
  // Every part's head is built first: the Content-Length has to be known before the first byte.
  std::vector<std::string> heads;
  heads.reserve(ranges.size());
  std::uint64_t total = 0;
  for (const ByteRange& br : ranges) {
    std::string part = heads.empty() ? "--" : "\r\n--";
    part.append(*boundary);
    part.append("\r\nContent-Type: ");
    part.append(content_type);
    part.append("\r\nContent-Range: ");
    part.append(ContentRange(br, size));
    part.append("\r\n\r\n");
    total += part.size() + br.length;
    heads.push_back(std::move(part));
  }
  std::string closing = "\r\n--" + *boundary + "--\r\n";
  total += closing.size();

  HeaderMap& h = w.Header();
  h.Set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
  h.Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (head) return {};
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    DV_RETURN_IF_ERROR(w.Write(heads[i]));
    DV_RETURN_IF_ERROR(body.Send(w, ranges[i].start, ranges[i].length));
  }
  return w.Write(closing);
}

errors::Error Serve(ResponseWriter& w, Request& r, std::string_view name,
                    system_clock::time_point mod_time, const Body& body, std::uint64_t size,
                    std::string content_type) {
  HeaderMap& h = w.Header();
  // HTTP dates hold whole seconds, so every comparison is made at that precision.
  std::optional<std::int64_t> modified;
  if (mod_time != system_clock::time_point()) {
    modified = std::chrono::floor<std::chrono::seconds>(mod_time.time_since_epoch()).count();
    h.Set("Last-Modified", strings::FormatHttpDate(*modified));
  }
  const std::string etag(h.Get("Etag"));
  const bool head = r.Method() == "HEAD";
  const bool get_or_head = head || r.Method() == "GET";

  Cond cond = CheckIfMatch(r, etag);
  if (cond == Cond::kNone) cond = CheckIfUnmodifiedSince(r, modified);
  if (cond == Cond::kFalse) return WriteStatusText(w, 412);
  switch (CheckIfNoneMatch(r, etag)) {
    case Cond::kFalse:
      if (!get_or_head) return WriteStatusText(w, 412);
      WriteNotModified(w);
      return {};
    case Cond::kNone:
      if (get_or_head && CheckIfModifiedSince(r, modified) == Cond::kFalse) {
        WriteNotModified(w);
        return {};
      }
      break;
    case Cond::kTrue:
      break;
  }

  h.Set("Accept-Ranges", "bytes");
  ParsedRange range;
  std::vector<std::string_view> range_fields = r.Headers().Values("Range");
  // Ranges are defined for GET only; HEAD mirrors what GET would answer.
  if (get_or_head && range_fields.size() == 1 && CheckIfRange(r, etag, modified) != Cond::kFalse) {
    range = ParseRange(range_fields.front(), size);
  }
  if (range.outcome == RangeOutcome::kUnsatisfiable) {
    h.Set("Content-Range", "bytes */" + std::to_string(size));
    return WriteStatusText(w, 416);
  }

  if (content_type.empty()) {
    char sniff[mime::kSniffLen];
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof sniff));
    errors::Result<std::size_t> n = body.ReadFront(sniff, want);
    if (!n.ok()) {
      errors::Error err = errors::Error::FromErrno("read", name);
      (void)WriteStatusText(w, 500);
      return err;
    }
    content_type = mime::DetectContentType(std::string_view(sniff, *n));
  }

  if (range.outcome == RangeOutcome::kRanges && range.ranges.size() > 1) {
    return WriteMultipart(w, head, body, size, content_type, range.ranges);
  }
  h.Set("Content-Type", content_type);
  ByteRange send{0, size};
  int status = 200;
  if (range.outcome == RangeOutcome::kRanges) {
    send = range.ranges.front();
    status = 206;
    h.Set("Content-Range", ContentRange(send, size));
  }
  h.Set("Content-Length", std::to_string(send.length));
  w.WriteHeader(status);
  if (head) return {};
  return body.Send(w, send.start, send.length);
}

}  // namespace

errors::Error ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                           system_clock::time_point mod_time, int fd, std::uint64_t size,
                           std::string content_type) {
  return Serve(w, r, name, mod_time, Body{.fd = fd, .bytes = {}}, size, std::move(content_type));
}

errors::Error ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                           system_clock::time_point mod_time, std::string_view bytes,
                           std::string content_type) {
  return Serve(w, r, name, mod_time, Body{.fd = -1, .bytes = bytes}, bytes.size(),
               std::move(content_type));
}

}  // namespace dirvane::http

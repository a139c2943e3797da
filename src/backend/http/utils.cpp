/*
 * Helpers for HTTP handlers: JSON answers, error-to-status mapping, path prefix stripping, client
 * address lookup and URL escaping. The address lookup rests on one process-wide list of proxy
 * networks, which SetTrustedProxies replaces under an exclusive lock while lookups share it.
 * UnforgeableClientIP and ClientIP both start from the peer's host and consult the forwarding
 * headers only when that peer is trusted, but they read X-Forwarded-For from opposite ends.
 */
#include "backend/http/utils.h"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "backend/auth/auther.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/strings/strings.h"

namespace dirvane::http {
namespace {

struct Network {
  std::array<std::uint8_t, 16> base;
  int bits;  // prefix length
  bool v4;
};

// The ranges a forwarded-for entry must lie outside of to count as the client.
constexpr std::array<Network, 8> kPrivateNetworks = {{
    {{127, 0, 0, 1}, 8, true},
    {{10, 0, 0, 0}, 8, true},
    {{172, 16, 0, 0}, 12, true},
    {{192, 168, 0, 0}, 16, true},
    {{169, 254, 0, 0}, 16, true},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, false},
    {{0xfc}, 7, false},
    {{0xfe, 0x80}, 10, false},
}};

bool PrefixMatches(const std::uint8_t* addr, const std::uint8_t* base, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((addr[i] & mask) != (base[i] & mask)) return false;
  }
  return true;
}

// Bytes are in network order. With v4 set only the first four count; the rest may hold leftovers
// of the IPv6 form.
struct Address {
  std::uint8_t bytes[16];
  bool v4;
};

// `text` as an IP address; IPv4 addresses written in IPv6 form count as IPv4.
std::optional<Address> ParseAddress(std::string_view text) {
  std::string s(text);
  Address a{};
  if (inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.v4 = true;
  } else if (inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes, kMapped, sizeof kMapped) == 0) {
      std::memmove(a.bytes, a.bytes + 12, 4);
      a.v4 = true;
    }
  } else {
    return std::nullopt;
  }
  return a;
}

bool InNetwork(const Address& a, const Network& n) {
  return n.v4 == a.v4 && PrefixMatches(a.bytes, n.base.data(), n.bits);
}

// Whether `text` is an IP address, and if so whether it lies in a private range.
std::optional<bool> IsPrivateAddress(std::string_view text) {
  std::optional<Address> a = ParseAddress(text);
  if (!a) return std::nullopt;
  for (const Network& n : kPrivateNetworks) {
    if (InNetwork(*a, n)) return true;
  }
  return false;
}

// "address" or "address/bits".
std::optional<Network> ParseNetwork(std::string_view text) {
  text = strings::TrimSpace(text);
  const std::size_t slash = text.find('/');
  std::optional<Address> a = ParseAddress(text.substr(0, slash));
  if (!a) return std::nullopt;
  Network n{};
  std::memcpy(n.base.data(), a->bytes, sizeof a->bytes);
  n.v4 = a->v4;
  // A bare address is a network of one host. The same value caps a written prefix, so /33 is
  // refused for IPv4.
  n.bits = a->v4 ? 32 : 128;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // Three digits are enough for 128 and keep the sum below from overflowing.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    int bits = 0;
    for (char c : digits) bits = bits * 10 + (c - '0');
    if (bits > n.bits) return std::nullopt;
    n.bits = bits;
  }
  return n;
}

// The mutex is held shared by IsTrustedProxy and exclusively by SetTrustedProxies. Until the
// latter is called, the list holds just loopback.
struct TrustedProxies {
  std::shared_mutex mu;
  std::vector<Network> networks = {
      {{127, 0, 0, 0}, 8, true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, false},
  };
};

TrustedProxies& Trusted() {
  static TrustedProxies* const kTrusted = new TrustedProxies();  // read by threads at exit
  return *kTrusted;
}

bool IsTrustedProxy(std::string_view text) {
  std::optional<Address> a = ParseAddress(text);
  if (!a) return false;
  TrustedProxies& t = Trusted();
  std::shared_lock lock(t.mu);
  for (const Network& n : t.networks) {
    if (InNetwork(*a, n)) return true;
  }
  return false;
}

// The host part of "host:port" ("[v6]:port" too); "" when it has no port.
std::string HostOf(std::string_view hostport) {
  // The last colon starts the port, so "[::1]:8080" gives "[::1]", and the brackets are then
  // dropped to leave "::1".
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = hostport.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return {};
    return std::string(host.substr(1, host.size() - 2));
  }
  if (host.find(':') != std::string_view::npos) return {};  // an IPv6 address needs brackets
  return std::string(host);
}

}  // namespace

// Returns status 0 and no error once the body is written; a failed write is reported as 500 with
// its error.
HandlerResult renderJSON(ResponseWriter& w, Request&, const boost::json::value& value) {
  std::string body = jsoncodec::SerializeUtf8(value);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // A browser that sniffed a listing of attacker-chosen names as HTML would run it.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (errors::Error err = w.Write(body); !err.ok()) return {500, err};
  return {0, {}};
}

// Each site other than kGeneral settles the status inside the switch, because the same error means
// different things there: a missing item is 401 for kTokenUser but 404 for kTarget. kGeneral goes
// on to the checks below the switch, which run in order and end in 500 when none applies.
int errToStatus(const errors::Error& err, ErrorSite site) {
  if (err.ok()) return 200;
  switch (site) {
    case ErrorSite::kGeneral:
      break;
    case ErrorSite::kChecksum:
      return err.IsExactly(errors::Kind::kInvalidOption) ? 400 : 500;
    case ErrorSite::kTarget:
      return errors::IsNotExist(err) || err.errnum() == ENOENT ? 404 : 500;
    case ErrorSite::kDestination:
      return 400;
    case ErrorSite::kTokenUser:
      return errors::IsNotExist(err) ? 401 : 500;
    case ErrorSite::kLogin:
      return auth::IsErrPermission(err) ? 403 : 500;
    case ErrorSite::kSignup:
      return errors::IsExist(err) ? 409 : 500;
    case ErrorSite::kRequestBody:
      return 400;
  }
  if (err.kind() == errors::Kind::kHost) {
    switch (err.errnum()) {
      case EACCES:
      case EPERM:
        return 403;
      case ENOENT:
        return 404;
      default:
        break;
    }
  }
  if (errors::IsNotExist(err)) return 404;
  if (err.kind() == errors::Kind::kHost && (err.errnum() == EEXIST || err.errnum() == ENOTEMPTY)) {
    return 409;
  }
  if (errors::IsExist(err)) return 409;
  if (err.Is(errors::Kind::kPermissionDenied)) return 403;
  if (err.Is(errors::Kind::kInvalidRequestParams)) return 400;
  if (err.Is(errors::Kind::kRootUserDeletion)) return 403;
  return 500;
}

// Under the prefix "/files", next sees "/files/a b" as "/a b". An empty or "/" prefix needs no
// wrapper, and a request outside the prefix reaches next unchanged.
HttpHandler stripPrefix(std::string prefix, HttpHandler next) {
  if (prefix.empty() || prefix == "/") return next;
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!r.Path().starts_with(prefix)) {
      next(w, r);
      return;
    }
    std::string path = r.Path();
    std::string raw = r.RawPath();
    // The raw path is tested on its own, since its escapes can make it differ from the decoded
    // prefix; it is then passed on whole.
    std::string new_raw = raw.starts_with(prefix) ? raw.substr(prefix.size()) : raw;
    r.SetPath(path.substr(prefix.size()), std::move(new_raw));
    // The caller's view of the request is restored afterwards, as if it had passed a copy.
    struct Restore {
      Request& r;
      std::string path, raw;
      // Being a destructor, this also runs when next throws.
      ~Restore() { r.SetPath(std::move(path), std::move(raw)); }
    } restore{r, std::move(path), std::move(raw)};
    next(w, r);
  };
}

namespace {

// The peer's host without the port; "@" for a Unix-socket peer.
std::string PeerHost(const Request& r) {
  const std::string& remote = r.RemoteAddr();
  // Without a colon there is no port to cut. Returning the text whole lets "@" reach
  // PeerIsTrusted, where HostOf would give an empty string.
  if (remote.find(':') == std::string::npos) return remote;
  return HostOf(remote);
}

// Whether the peer may speak for the client: a trusted proxy, or a local process on the Unix
// socket.
bool PeerIsTrusted(const std::string& peer) { return peer == "@" || IsTrustedProxy(peer); }

}  // namespace

// Replaces the whole list, the loopback defaults included. An entry that does not parse is left
// out and the first such failure is returned, but the entries that did parse still take effect, so
// an error does not mean the old list was kept.
errors::Error SetTrustedProxies(const std::vector<std::string>& networks) {
  std::vector<Network> parsed;
  errors::Error err;
  for (const std::string& text : networks) {
    std::optional<Network> n = ParseNetwork(text);
    if (n) {
      parsed.push_back(*n);
    } else if (err.ok()) {
      err = errors::Error::Message("invalid trusted proxy network: " + text);
    }
  }
  TrustedProxies& t = Trusted();
  // Taken only after parsing, so lookups wait just for the swap.
  std::unique_lock lock(t.mu);
  t.networks = std::move(parsed);
  return err;
}

// Proxies append the address they saw, so the header is read from the right, past trusted proxies,
// to the first other address. In "A, B, P" with P trusted and B not, B is returned and A, which
// the client may have sent itself, is never read. If the list ends or breaks first, X-Real-Ip is
// used when it is an address, otherwise the peer.
std::string UnforgeableClientIP(const Request& r) {
  std::string peer = PeerHost(r);
  if (!PeerIsTrusted(peer)) return peer;
  std::string_view forwarded = r.Header("X-Forwarded-For");
  while (!forwarded.empty()) {
    const std::size_t comma = forwarded.rfind(',');
    const std::string_view entry = strings::TrimSpace(
        comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
    forwarded = comma == std::string_view::npos ? std::string_view() : forwarded.substr(0, comma);
    if (!ParseAddress(entry)) break;  // the chain of proxies is broken here
    if (!IsTrustedProxy(entry)) return std::string(entry);
  }
  std::string_view real_ip = strings::TrimSpace(r.Header("X-Real-Ip"));
  if (ParseAddress(real_ip)) return std::string(real_ip);
  return peer;
}

// Returns the leftmost forwarded address outside the private ranges. In "unknown, P, B" with P
// private and B public, the first entry is no address and the second is private, so B is the
// result.
std::string ClientIP(const Request& r) {
  std::string_view real_ip = r.Header("X-Real-Ip");
  std::string_view forwarded = r.Header("X-Forwarded-For");
  std::string peer = PeerHost(r);
  if ((real_ip.empty() && forwarded.empty()) || !PeerIsTrusted(peer)) return peer;
  while (true) {
    std::size_t comma = forwarded.find(',');
    // An empty header gives an empty entry, which is no address, so a request with only X-Real-Ip
    // leaves the loop at once.
    std::string_view entry = strings::TrimSpace(forwarded.substr(0, comma));
    std::optional<bool> is_private = IsPrivateAddress(entry);
    if (is_private && !*is_private) return std::string(entry);
    if (comma == std::string_view::npos) break;
    forwarded.remove_prefix(comma + 1);
  }
  return std::string(real_ip);
}

// The phrases are string literals, so the returned view stays valid. A code not listed gives an
// empty view.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Turns "a%2Fb+c" into "a/b c": 2 * 16 + 15 is 47, the slash. It makes a single pass, so "%2541"
// gives "%41" and not "A". One bad escape fails the whole call.
errors::Result<std::string> QueryUnescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // An escape cut off by the end of the text counts as bad instead of being read: in "%4", i +
      // 2 equals the size, so both digits become -1.
      int hi = i + 2 < text.size() ? hex(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return errors::Error::Message("invalid URL escape \"" + std::string(text.substr(i, 3)) +
                                      "\"");
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Keeps a name within one path segment: a slash becomes %2F and a space %20. A plus sign is left
// alone, so QueryUnescape, which reads it as a space, does not reverse this.
std::string PathSegmentEscape(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The unsigned loop variable keeps this index within 0 to 15; a negative char would shift to
      // a negative index.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace dirvane::http

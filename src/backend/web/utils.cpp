#include "backend/web/utils.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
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
#include "backend/storage/storage.h"
#include "backend/strings/strings.h"

namespace dirvane::web {
namespace {

// An IPv4 network uses the first four bytes of `base`; the rest play no part, since its prefix is
// at most 32 bits.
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

struct Address {
  std::uint8_t bytes[16];
  bool v4;
};

// `text` as an IP address; IPv4 addresses written in IPv6 form count as IPv4.
std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton needs a terminating NUL, which a slice of a header does not have.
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
  // An empty result, for text that is no address, differs from false, for an address outside these
  // ranges; ClientIP relies on that.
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
  // Without "/bits" the network is the single address.
  n.bits = a->v4 ? 32 : 128;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // At most three digits, so the sum below cannot exceed 999 and needs no overflow check.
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

// None until configured: a header that any client can write names nobody.
// Deliberate: see docs/BEHAVIOUR.md, "No proxy is trusted by default".
struct TrustedProxies {
  std::shared_mutex mu;
  std::vector<Network> networks;
};

TrustedProxies& Trusted() {
  static TrustedProxies* const kTrusted = new TrustedProxies();  // read by threads at exit
  return *kTrusted;
}

bool IsTrustedProxy(std::string_view text) {
  std::optional<Address> a = ParseAddress(text);
  // Text that is no address is not trusted, whatever the list holds.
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
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = hostport.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    // "[::1]:80" is cut at its last colon to "[::1]" and gives "::1". "[::1]" without a port is
    // cut to "[:", which lacks the closing bracket and gives "".
    if (host.back() != ']') return {};
    return std::string(host.substr(1, host.size() - 2));
  }
  if (host.find(':') != std::string_view::npos) return {};  // an IPv6 address needs brackets
  return std::string(host);
}

}  // namespace

HandlerResult renderJSON(http::ResponseWriter& w, http::Request&, const boost::json::value& value) {
  std::string body = jsoncodec::SerializeUtf8(value);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // A browser that sniffed a listing of attacker-chosen names as HTML would run it.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (errors::Error err = w.Write(body); !err.ok()) return Mapped(err, ErrorSite::kServer);
  return {0, {}};
}

namespace {

// `text` in a gzip wrapper, deflated at `level`.
errors::Result<std::string> Gzip(std::string_view text, int level) {
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::Error::Message("gzip: cannot set up deflate");
  }
  // deflateBound gives the largest size the output can take, so a single call with Z_FINISH is
  // enough and no loop is needed.
  std::string out(deflateBound(&z, text.size()), '\0');
  // zlib declares its input pointer non-const here but does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // total_out has to be read before deflateEnd releases the stream, and the stream is released
  // before rc is tested, so a failure does not leak it.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return errors::Error::Message("gzip: deflate failed");
  return out;
}

}  // namespace

// For text that is already serialized. It compresses per request at the fastest level, and if that
// fails the plain text is still sent.
HandlerResult renderJSONText(http::ResponseWriter& w, http::Request& r, std::string text) {
  // Outside strings JSON text is ASCII, so mending the whole text mends exactly the strings.
  if (!strings::IsValidUtf8(text)) text = strings::ScrubUtf8(text);
  RenderedJSON body{std::move(text), {}};
  // A large listing shrinks about tenfold, which a client on a slow line feels far more than
  // the few milliseconds the fastest level costs; a small one goes as it is.
  constexpr std::size_t kCompressFrom = 16 * 1024;
  if (body.json.size() >= kCompressFrom && AcceptsGzip(r.Header("Accept-Encoding"))) {
    if (errors::Result<std::string> gz = Gzip(body.json, Z_BEST_SPEED); gz.ok()) {
      body.gzip = std::move(*gz);
    }
  }
  // Set for large bodies even when they go out plain, because the same URL may answer another
  // client with gzip and a cache must keep the two apart.
  if (body.json.size() >= kCompressFrom) w.Header().Set("Vary", "Accept-Encoding");
  return renderJSON(w, r, body);
}

// Meant for a body that is kept and sent many times, so it spends more on compression than
// renderJSONText does. An empty `gzip` means the body is too small, and renderJSON then sends the
// plain text; a failed compression is returned as an error.
errors::Result<RenderedJSON> RenderJSONAhead(const boost::json::value& value) {
  // Below this, compression saves less than the header it costs is worth.
  constexpr std::size_t kMinCompressed = 1024;
  RenderedJSON out;
  out.json = jsoncodec::SerializeUtf8(value);
  if (out.json.size() < kMinCompressed) return out;
  DV_ASSIGN_OR_RETURN(out.gzip, Gzip(out.json, Z_DEFAULT_COMPRESSION));
  return out;
}

// Walks the comma-separated list until an item names gzip or "*", and that item decides. For "br,
// gzip;q=0.5" the first is skipped, and the 5 in the weight of the second makes it true;
// "gzip;q=0.0" gives false. An empty header, or one naming neither, gives false.
bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    // The rest is cut off before the item is examined, so the `continue` below still moves
    // forward.
    accept_encoding = comma == std::string_view::npos ? "" : accept_encoding.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = strings::TrimSpace(item.substr(0, semi));
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    const bool gzip =
        coding.size() == 4 && std::equal(coding.begin(), coding.end(), "gzip",
                                         [&](char a, char b) { return lower(a) == b; });
    if (!gzip && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = strings::TrimSpace(item.substr(semi + 1));
    // A parameter that is not a weight does not count as a refusal.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return true;
    param.remove_prefix(2);
    // "q=0", "q=0.0", "q=0.000" refuse; any other weight accepts.
    return param.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

HandlerResult renderJSON(http::ResponseWriter& w, http::Request& r, const RenderedJSON& body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  errors::Error err;
  if (body.gzip.empty()) {
    err = w.Write(body.json);
  } else {
    w.Header().Set("Vary", "Accept-Encoding");
    if (AcceptsGzip(r.Header("Accept-Encoding"))) {
      w.Header().Set("Content-Encoding", "gzip");
      err = w.Write(body.gzip);
    } else {
      err = w.Write(body.json);
    }
  }
  if (!err.ok()) return Mapped(err, ErrorSite::kServer);
  return {0, {}};
}

int errToStatus(const errors::Error& err, ErrorSite site) {
  if (err.ok()) return 200;
  // A link out of the view is refused at every site alike, as a path the user may not reach.
  if (errors::IsLinkOutside(err)) return 403;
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
    case ErrorSite::kUserRecord:
      return err.Is(errors::Kind::kInvalidRequestParams) ? 400 : 500;
    case ErrorSite::kServer:
      return 500;
    case ErrorSite::kAsset:
      if (err.kind() == errors::Kind::kHost &&
          (err.errnum() == ENOENT || err.errnum() == ENOTDIR)) {
        return 404;
      }
      break;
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
  if (err.Is(errors::Kind::kTooLarge)) return 413;
  if (err.Is(errors::Kind::kLocked)) return 423;
  return 500;
}

int refusalStatus(Refusal why) {
  switch (why) {
    case Refusal::kMalformed:
      return 400;
    case Refusal::kNoLogin:
      return 401;
    case Refusal::kForbidden:
      return 403;
    case Refusal::kNotFound:
      return 404;
    case Refusal::kNotOffered:
      return 405;
    case Refusal::kExists:
      return 409;
    case Refusal::kPrecondition:
      return 412;
    case Refusal::kWait:
      return 429;
    case Refusal::kNoPreview:
      return 501;
    case Refusal::kNoDownloadRight:
      // Kept for existing clients: see docs/BEHAVIOUR.md, "No download right: 202".
      return 202;
    case Refusal::kOffsetMismatch:
      return 409;
    case Refusal::kGone:
      return 410;
    case Refusal::kTooLarge:
      return 413;
    case Refusal::kUnsupportedType:
      return 415;
    case Refusal::kLocked:
      return 423;
    case Refusal::kTooMany:
      return 429;
    case Refusal::kChecksumMismatch:
      return 460;
  }
  return 500;
}

HandlerResult Refuse(Refusal why, errors::Error err) {
  return {refusalStatus(why), std::move(err)};
}

HandlerResult RefuseWithReason(Refusal why, errors::Error reason) {
  return {refusalStatus(why), std::move(reason), true};
}

HandlerResult Mapped(const errors::Error& err, ErrorSite site) {
  return {errToStatus(err, site), err};
}

HandlerResult MappedWithReason(const errors::Error& err, ErrorSite site) {
  const int status = errToStatus(err, site);
  return {status, err, status == 400};
}

HandlerResult Throttled(http::ResponseWriter& w, std::int64_t wait_seconds) {
  w.Header().Set("Retry-After", std::to_string(wait_seconds));
  return Refuse(Refusal::kWait);
}

HandlerResult Succeeded() { return {200, {}}; }

HandlerResult Created() { return {201, {}}; }

// With the prefix "/app", a request for "/app/x" reaches `next` as "/x". An empty prefix or "/"
// needs no wrapper, so `next` is returned as it is.
http::HttpHandler stripPrefix(std::string prefix, http::HttpHandler next) {
  if (prefix.empty() || prefix == "/") return next;
  return [prefix = std::move(prefix), next = std::move(next)](http::ResponseWriter& w,
                                                              http::Request& r) {
    // A path without the prefix is passed on unchanged, not refused.
    if (!r.Path().starts_with(prefix)) {
      next(w, r);
      return;
    }
    std::string path = r.Path();
    std::string raw = r.RawPath();
    // The raw path may be empty or spell the prefix with escapes; it is then kept whole, as
    // cutting by length would remove the wrong characters.
    std::string new_raw = raw.starts_with(prefix) ? raw.substr(prefix.size()) : raw;
    r.SetPath(path.substr(prefix.size()), std::move(new_raw));
    // The caller's view of the request is restored afterwards, as if it had passed a copy.
    struct Restore {
      http::Request& r;
      std::string path, raw;
      // Being a destructor, it also runs when `next` throws.
      ~Restore() { r.SetPath(std::move(path), std::move(raw)); }
    } restore{r, std::move(path), std::move(raw)};
    next(w, r);
  };
}

namespace {

// The peer's host without the port; "@" for a Unix-socket peer.
std::string PeerHost(const http::Request& r) {
  const std::string& remote = r.RemoteAddr();
  // Returned whole, since HostOf would give "" for a text without a port and the "@" would be
  // lost.
  if (remote.find(':') == std::string::npos) return remote;
  return HostOf(remote);
}

// Whether the peer may speak for the client: a trusted proxy, or a local process on the Unix
// socket.
bool PeerIsTrusted(const std::string& peer) { return peer == "@" || IsTrustedProxy(peer); }

}  // namespace

bool PeerSpeaksForClient(const http::Request& r) { return PeerIsTrusted(PeerHost(r)); }

errors::Error CheckTrustedProxies(const std::vector<std::string>& networks) {
  for (const std::string& text : networks) {
    if (!ParseNetwork(text)) {
      return errors::Error::Wrap("invalid trusted proxy network: " + text,
                                 errors::ErrInvalidRequestParams);
    }
  }
  return {};
}

// Bad entries are skipped, the valid ones still take effect, and the error names the first bad
// one. An empty list leaves just the Unix-socket peer trusted. Parsing comes before the lock, so
// readers wait only for the swap.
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
  std::unique_lock lock(t.mu);
  t.networks = std::move(parsed);
  return err;
}

errors::Error ApplyTrustedProxies(storage::Storage& store) {
  errors::Result<settings::Settings> set = store.Settings->Get();
  if (!set.ok()) return set.error();
  std::vector<std::string> networks = set->TrustedProxies;
  // A proxy that the "proxy" method trusts to name the user, by networks its record stores,
  // may name the client as well. The method cannot change while the server holds the database.
  if (set->AuthMethod == auth::kMethodProxy) {
    if (auto proxy = store.Auth->Get(auth::kMethodProxy); proxy.ok()) {
      if (const auto* p = dynamic_cast<const auth::ProxyAuth*>(proxy->get())) {
        networks.insert(networks.end(), p->TrustedProxies.begin(), p->TrustedProxies.end());
      }
    }
  }
  return SetTrustedProxies(networks);
}

std::string UnforgeableClientIP(const http::Request& r) {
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
  // Reached when the header is empty, breaks off, or names nothing but trusted proxies.
  std::string_view real_ip = strings::TrimSpace(r.Header("X-Real-Ip"));
  if (ParseAddress(real_ip)) return std::string(real_ip);
  return peer;
}

std::string ClientIP(const http::Request& r) {
  std::string_view real_ip = r.Header("X-Real-Ip");
  std::string_view forwarded = r.Header("X-Forwarded-For");
  std::string peer = PeerHost(r);
  if ((real_ip.empty() && forwarded.empty()) || !PeerIsTrusted(peer)) return peer;
  while (true) {
    std::size_t comma = forwarded.find(',');
    std::string_view entry = strings::TrimSpace(forwarded.substr(0, comma));
    std::optional<bool> is_private = IsPrivateAddress(entry);
    if (is_private && !*is_private) return std::string(entry);
    if (comma == std::string_view::npos) break;
    forwarded.remove_prefix(comma + 1);
  }
  return std::string(real_ip);
}

}  // namespace dirvane::web

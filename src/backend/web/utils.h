// Small operations the handlers share: JSON answers, the single mapping from errors to HTTP
// statuses, prefix stripping, the client address used in log lines, and reason phrases.
#ifndef DIRVANE_BACKEND_WEB_UTILS_H_
#define DIRVANE_BACKEND_WEB_UTILS_H_

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/storage/storage.h"
#include "backend/web/data.h"

namespace dirvane::web {

// Writes `value` as JSON with status 200, "application/json; charset=utf-8" and
// "X-Content-Type-Options: nosniff"; gives {0, no error}, or {500, error} when the write fails.
// The text is always valid UTF-8: bytes in strings that are not become U+FFFD.
HandlerResult renderJSON(http::ResponseWriter& w, http::Request& r,
                         const boost::json::value& value);

// renderJSON for text already serialised as JSON.
HandlerResult renderJSONText(http::ResponseWriter& w, http::Request& r, std::string text);

// A JSON answer serialised ahead of time, with its gzip form when that is worth sending.
struct RenderedJSON {
  std::string json;
  std::string gzip;  // empty: always sent as it is
};

// Serialises `value` as renderJSON would, and compresses it when it is large.
errors::Result<RenderedJSON> RenderJSONAhead(const boost::json::value& value);

// Writes a prepared answer with renderJSON's headers: compressed when the client accepts gzip.
HandlerResult renderJSON(http::ResponseWriter& w, http::Request& r, const RenderedJSON& body);

// Whether an "Accept-Encoding" value lists gzip (or "*") with a weight above zero.
bool AcceptsGzip(std::string_view accept_encoding);

// Where an error met the request, for the few places whose answer differs from the general
// mapping.
enum class ErrorSite {
  kGeneral,      // file and store operations
  kChecksum,     // an unsupported algorithm is the client's fault, anything else the server's
  kTarget,       // a path that must exist: missing 404, anything else 500
  kDestination,  // where a copy or move may go: inside its source, or no path to compare, 400
  kTokenUser,    // the user a token names: gone 401, anything else 500
  kLogin,        // a login method's verdict: refused credentials 403, anything else 500
  kSignup,       // saving a new user: a taken name 409, anything else 500
  kRequestBody,  // a body that cannot be read or decoded: 400
  kUserRecord,   // storing a user: a value the store refuses (an invalid rule) 400, else 500
};

// The HTTP status for an error; the only place where errors become statuses. In general: host
// errors count by their own errno (EACCES/EPERM 403, ENOENT 404, EEXIST/ENOTEMPTY 409);
// ErrNotExist and ErrExist only as themselves; the other kinds with a status also when
// wrapped; anything else 500. No error is 200 everywhere.
int errToStatus(const errors::Error& err, ErrorSite site = ErrorSite::kGeneral);

// A handler's answer to a failure of the domain: the status errToStatus gives at `site`, and
// the error for the log.
HandlerResult Mapped(const errors::Error& err, ErrorSite site = ErrorSite::kGeneral);

// `next` with `prefix` removed from the front of the request path (and of the encoded path
// when it starts with it). Paths without the prefix pass unchanged. An empty prefix or "/"
// gives `next` itself.
http::HttpHandler stripPrefix(std::string prefix, http::HttpHandler next);

// The client's address for log lines. The forwarding headers count only when the peer (the
// connection's host) lies in the trusted proxy networks, since anybody else can write them:
// then it is the first public address in X-Forwarded-For, else X-Real-Ip (possibly empty).
// Otherwise, and without either header, it is the peer's host without the port ("@" for a
// Unix-socket peer, which is trusted like a proxy: only local processes reach it).
std::string ClientIP(const http::Request& r);

// The client's address where it must not be chosen by the client (login throttling): the
// peer unless it is a trusted proxy; then the last X-Forwarded-For entry that is not itself a
// trusted proxy (proxies append the address they saw, so entries to its left are the client's
// own words), else X-Real-Ip when it is an address, else the peer.
std::string UnforgeableClientIP(const http::Request& r);

// Replaces the trusted proxy networks, addresses or CIDR prefixes ("127.0.0.0/8", "::1"); there
// are none until set. Entries that do not parse are left out and the first is reported.
errors::Error SetTrustedProxies(const std::vector<std::string>& networks);
// Sets the trusted proxy networks from the stored settings ("trustedProxies"), and, while the
// "proxy" method is in use, the networks its record stores: at start and after every save.
errors::Error ApplyTrustedProxies(storage::Storage& store);
// The first entry of `networks` that is no address or CIDR prefix, as an error wrapping
// ErrInvalidRequestParams.
errors::Error CheckTrustedProxies(const std::vector<std::string>& networks);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_UTILS_H_

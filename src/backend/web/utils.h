// Small operations the handlers share: JSON answers, the single mapping from errors to HTTP
// statuses, prefix stripping, the client address used in log lines, and reason phrases.
#ifndef DIRVANE_BACKEND_WEB_UTILS_H_
#define DIRVANE_BACKEND_WEB_UTILS_H_

#include <boost/json/value.hpp>
#include <cstdint>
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
  // The server's own work: records it reads back for itself, signing, randomness, home folders,
  // rendering an answer. Its failures are the server's, 500 whatever their kind.
  kServer,
  // A front-end file looked up by its path: missing, also below a file, 404; else as in general.
  kAsset,
};

// The HTTP status for an error; the only place where errors become statuses. In general: host
// errors count by their own errno (EACCES/EPERM 403, ENOENT 404, EEXIST/ENOTEMPTY 409);
// ErrNotExist and ErrExist only as themselves; the other kinds with a status also when
// wrapped; anything else 500. No error is 200 everywhere.
int errToStatus(const errors::Error& err, ErrorSite site = ErrorSite::kGeneral);

// Why a handler or a guard refuses a request of its own accord, not because a domain function
// failed. refusalStatus, beside errToStatus, gives each its status.
enum class Refusal {
  kMalformed,        // 400: the request does not carry what the route takes
  kNoLogin,          // 401: no valid token; a share password missing or wrong
  kForbidden,        // 403: a right the user lacks, a path the rules hide, a limit reached
  kNotFound,         // 404: nothing answers to that path
  kNotOffered,       // 405: the route does not do that (sign-up while off, PUT of a directory)
  kExists,           // 409: the target exists and the request did not ask to replace it
  kPrecondition,     // 412: a condition of the request does not hold (an If header, a protocol
                     // version the server does not speak)
  kWait,             // 429: the address must wait first (see Throttled)
  kNoPreview,        // 501: no preview is made of this type of file
  kNoDownloadRight,  // 202: a download without the download right, answered without content
  // The resumable-upload protocol's own answers (web/tus.h).
  kOffsetMismatch,    // 409: a chunk that does not start where the upload stands
  kGone,              // 410: an upload past its expiry
  kTooLarge,          // 413: beyond the largest upload, or a user's unfinished bytes
  kUnsupportedType,   // 415: a chunk that is not application/offset+octet-stream
  kLocked,            // 423: another request is writing that upload
  kTooMany,           // 429: a user's unfinished uploads at their limit
  kChecksumMismatch,  // 460: a chunk whose checksum does not match (it is not kept)
};

int refusalStatus(Refusal why);

// The answer to a refusal; `err`, when set, goes to the log line only.
HandlerResult Refuse(Refusal why, errors::Error err = {});
// A refusal whose body also tells the client `reason`: only for what the client sent and can
// correct, where the message holds nothing but its own input and the reason.
HandlerResult RefuseWithReason(Refusal why, errors::Error reason);
// The answer to the outcome of a domain call at `site`: errToStatus's status (200 when `err` is
// no error) with the error for the log line.
HandlerResult Mapped(const errors::Error& err, ErrorSite site = ErrorSite::kGeneral);
// Mapped, and when the mapping finds the client at fault (400) the body shows the message, as
// RefuseWithReason does.
HandlerResult MappedWithReason(const errors::Error& err, ErrorSite site = ErrorSite::kGeneral);
// 429 with "Retry-After" set to `wait_seconds`.
HandlerResult Throttled(http::ResponseWriter& w, std::int64_t wait_seconds);
// 200 and 201 without a body of the handler's own: the pipeline writes the status line.
HandlerResult Succeeded();
HandlerResult Created();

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

// Whether the connection's peer may speak for the client: a trusted proxy, or a local process
// on the Unix socket.
bool PeerSpeaksForClient(const http::Request& r);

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

// WebDAV's routing and sign-in: the methods are dispatched once the user is known, from an
// X-Auth token as the API takes it or from Basic credentials (dav_auth.cpp).
#include "backend/web/dav.h"

#include <memory>
#include <utility>

#include "backend/dav/href.h"
#include "backend/fileutils/slashpath.h"
#include "backend/http/text.h"
#include "backend/web/auth.h"
#include "backend/web/dav_auth.h"
#include "backend/web/dav_locks.h"
#include "backend/web/dav_methods.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace slashpath = fileutils::slashpath;

constexpr std::string_view kAllow =
    "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK";

HandlerResult Options(http::ResponseWriter& w) {
  w.Header().Set("DAV", "1, 2");
  w.Header().Set("MS-Author-Via", "DAV");
  w.Header().Set("Allow", std::string(kAllow));
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(200);
  // The header is already written, so status 0 keeps the pipeline from answering a second time.
  return {0, {}};
}

HandlerResult Dispatch(http::ResponseWriter& w, http::Request& r, Data& d, dav::LockManager& locks,
                       diskcache::Interface* cache) {
  // Needs a signed-in user, as d.user is read without a test. The right is checked before the
  // method, so a user without it learns nothing about a path.
  if (!d.user->Perm.Webdav) return Refuse(Refusal::kForbidden);
  DavRequest q{w, r, d, locks, cache, slashpath::CleanAbs(r.Path()), d.server->BaseURL + "/dav"};
  const std::string& m = r.Method();
  if (m == "OPTIONS") return Options(w);
  if (m == "PROPFIND") return davPropfind(q);
  if (m == "PROPPATCH") return davProppatch(q);
  if (m == "GET" || m == "HEAD") return davGet(q);
  if (m == "PUT") return davPut(q);
  if (m == "MKCOL") return davMkcol(q);
  if (m == "DELETE") return davDelete(q);
  if (m == "COPY") return davCopyMove(q, false);
  if (m == "MOVE") return davCopyMove(q, true);
  if (m == "LOCK" || m == "UNLOCK") {
    // A hidden path is answered as not found, the same as a missing one, so a lock request does
    // not reveal it.
    if (!DavVisible(d, q.path)) return Refuse(Refusal::kNotFound);
    if (m == "UNLOCK") return davlocks::Unlock(w, r, d, locks, q.path);
    // A failed Stat is no error here: LOCK may name a file that does not exist yet, and its href
    // is then built as for a file.
    auto st = d.user->Fs->Stat(q.path);
    const std::string href = dav::Href(q.mount, q.path, st.ok() && st->IsDir());
    return davlocks::Lock(w, r, d, locks, q.path, href);
  }
  w.Header().Set("Allow", std::string(kAllow));
  return Refuse(Refusal::kNotOffered);
}

}  // namespace

// Both pointers are captured as they are, so what they point to must outlive the handler; locks
// must not be null.
HandleFunc davHandler(dav::LockManager* locks, diskcache::Interface* file_cache) {
  HandleFunc serve = [locks, file_cache](http::ResponseWriter& w, http::Request& r,
                                         Data& d) -> HandlerResult {
    return Dispatch(w, r, d, *locks, file_cache);
  };
  HandleFunc by_token = withUser(serve);
  return [serve, by_token](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
    // Read from each request's settings, so switching WebDAV off also silences OPTIONS without a
    // restart.
    if (!d.settings->WebDAV.Enabled) return Refuse(Refusal::kNotFound);
    // Clients ask what the server offers before they sign in; the answer tells nothing of
    // anybody's files.
    if (r.Method() == "OPTIONS") return Options(w);
    // A token takes precedence over Basic credentials, and a refused token is final: its answer is
    // returned without trying Basic.
    if (!r.Header("X-Auth").empty()) return by_token(w, r, d);
    // Status 0 means SignInBasic has set the user, which serve relies on.
    if (HandlerResult refused = SignInBasic(w, r, d); refused.status != 0) return refused;
    return serve(w, r, d);
  };
}

}  // namespace dirvane::web

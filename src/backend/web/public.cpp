#include "backend/web/public.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/auth/throttle.h"
#include "backend/files/file_info.h"
#include "backend/fileutils/slashpath.h"
#include "backend/share/access.h"
#include "backend/web/guards.h"
#include "backend/web/handlers.h"
#include "backend/web/permissions.h"
#include "backend/web/raw.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace slashpath = fileutils::slashpath;

// Wrong share passwords are counted like wrong logins, per address with the link and per
// address: each guess costs the server a bcrypt check, and a link's password is often short. A
// link's failures from everywhere only slow its answers, so nobody can shut the people it was
// given to out of it. A visitor who sends no password (the page asks for one after such a first
// answer) is not counted. A link gets more free failures than a user name, since everyone it
// was given to may share an address.
// Deliberate: see docs/BEHAVIOUR.md, "Guesses are slowed".
auth::LoginThrottle& SharePasswordThrottle() {
  static auth::LoginThrottle* const kThrottle = [] {
    auth::LoginLimits limits;
    limits.free_failures_per_pair = 10;
    limits.free_failures_per_name = 10;
    return new auth::LoginThrottle(limits);
  }();  // used until exit
  return *kThrottle;
}

// Hashes that name no link are counted per address, so that nobody walks the hash space at
// the server's full speed. Links that exist are never counted, so a visitor who knows one
// cannot clear the count by opening it either. Generous: an expired link or a typing error
// now and then costs nothing.
// Deliberate: see docs/BEHAVIOUR.md, "Guesses are slowed".
auth::LoginThrottle& UnknownHashThrottle() {
  static auth::LoginThrottle* const kThrottle = [] {
    auth::LoginLimits limits;
    limits.free_failures_per_pair = 50;
    limits.free_failures_per_client = 50;
    return new auth::LoginThrottle(limits);
  }();  // used until exit
  return *kThrottle;
}

}  // namespace

HashAndPath ifPathWithName(std::string_view path) {
  HashAndPath out;
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    out.hash = std::string(path);
    out.path = "/";
    return out;
  }
  out.hash = std::string(path.substr(0, slash));
  out.path = slashpath::CleanAbs(path.substr(slash + 1));
  return out;
}

HandleFunc withHashFile(SharedFileHandleFunc fn) {
  return [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
    const HashAndPath target = ifPathWithName(r.Path());
    if (target.hash.empty()) return Refuse(Refusal::kNotFound);
    const std::string client = auth::ThrottleKeyOfAddress(UnforgeableClientIP(r));
    // A lookup is cheap, so it holds no count while it runs: many visitors behind one address
    // may open a link at once.
    if (std::int64_t wait = UnknownHashThrottle().WaitOf(client, client)) {
      return Throttled(w, wait);
    }
    errors::Result<share::Link> link = d.store->Share->GetByHash(target.hash);
    if (!link.ok() && errors::IsNotExist(link.error())) {
      UnknownHashThrottle().CountFailure(client, client);
    }
    if (Decision open = LinkOpen(link); !open.allowed()) return open.refusal();

    const bool guess = !link->PasswordHash.empty() &&
                       !share::TokenMatches(r.Query("token"), link->Token) &&
                       !r.Header("X-SHARE-PASSWORD").empty();
    auth::LoginThrottle::Ticket ticket;
    if (guess) {
      if (std::int64_t wait = SharePasswordThrottle().Admit(UnforgeableClientIP(r),
                                                            "share " + link->Hash, &ticket)) {
        return Throttled(w, wait);
      }
      if (ticket.delay.count() > 0) std::this_thread::sleep_for(ticket.delay);
    }
    Decision password = authenticateShareRequest(r, *link);
    if (guess) {
      if (password.allowed()) {
        SharePasswordThrottle().Succeeded(ticket);
      } else if (password.refusal().err.ok()) {
        SharePasswordThrottle().Refused(ticket);
      } else {
        // A header that does not decode, or a damaged stored hash: no password was tried.
        SharePasswordThrottle().Failed(ticket);
      }
    }
    if (!password.allowed()) return password.refusal();

    errors::Result<users::User> owner = d.store->Users->Get(d.server->Root, link->UserID);
    if (Decision lends = OwnerLendsLink(owner); !lends.allowed()) return lends.refusal();
    d.SetUser(std::move(owner).value());

    // The item as its owner sees it: their rules must let them see it at all.
    files::FileOptions shared;
    shared.Fs = d.user->Fs;
    shared.Path = link->Path;
    shared.Modify = d.user->Perm.Modify;
    shared.ReadHeader = d.server->TypeDetectionByHeader;
    shared.Token = link->Token;
    shared.Checker = &d;
    errors::Result<files::FileInfo> item = files::NewFileInfo(std::move(shared));
    if (!item.ok()) return Mapped(item.error());

    // From here on the view ends at the shared item, and every path it names is judged at its
    // place in the owner's scope.
    const std::string root = slashpath::CleanAbs(link->Path);
    errors::Result<fileutils::BasePathFs> sub = d.user->Fs->Sub(root);
    if (!sub.ok()) return Mapped(sub.error());
    d.share_root = root;

    files::FileOptions inside;
    inside.Fs = std::make_shared<const fileutils::BasePathFs>(std::move(sub).value());
    inside.Path = item->IsDir ? target.path : "";
    inside.Modify = d.user->Perm.Modify;
    inside.Expand = true;
    inside.Token = link->Token;
    inside.Checker = &d;
    errors::Result<files::FileInfo> file = files::NewFileInfo(std::move(inside));
    if (!file.ok()) return Mapped(file.error());
    SharedFile found{std::move(file).value()};
    return fn(w, r, d, found);
  };
}

HandlerResult publicShareHandler(http::ResponseWriter& w, http::Request& r, Data&,
                                 SharedFile& shared) {
  files::FileInfo& file = shared.file;
  if (file.IsDir && file.Listing) {
    file.Listing->Sorting.By = "name";
    file.Listing->Sorting.Asc = false;
    file.ApplySort();
  }
  return renderJSONText(w, r, files::ToJsonText(file));
}

HandlerResult publicDlHandler(http::ResponseWriter& w, http::Request& r, Data& d,
                              SharedFile& shared) {
  if (Decision may = OwnerMayDownload(d.user->Perm); !may.allowed()) return may.refusal();
  return serveRaw(w, r, d, shared.file);
}

HandleFunc publicPreviewHandler(PreviewServices services) {
  if (!services.img_svc) services.img_svc = img::New(1);
  if (!services.file_cache) services.file_cache = diskcache::NewNoOp();
  if (!services.flight) services.flight = std::make_shared<diskcache::SingleFlight>();
  HandleFunc guarded = withHashFile([services](http::ResponseWriter& w, http::Request& r, Data& d,
                                               SharedFile& shared) -> HandlerResult {
    if (Decision may = OwnerMayDownload(d.user->Perm); !may.allowed()) return may.refusal();
    auto size = diskcache::ParsePreviewSize(r.Var("size"));
    if (!size.ok()) return Refuse(Refusal::kMalformed, size.error());
    return previewOfFile(w, r, d, services, shared.file, *size);
  });
  return [guarded = std::move(guarded)](http::ResponseWriter& w, http::Request& r,
                                        Data& d) -> HandlerResult {
    // The size leads the path; the guard reads the link's hash and the path after it.
    const std::string size(r.Var("size"));
    std::string path = r.Path();
    std::string raw = r.RawPath();
    if (!path.starts_with(size + "/")) return Refuse(Refusal::kNotFound);
    std::string rest = path.substr(size.size() + 1);
    std::string raw_rest = raw.starts_with(size + "/") ? raw.substr(size.size() + 1) : rest;
    r.SetPath(std::move(rest), std::move(raw_rest));
    struct Restore {
      http::Request& r;
      std::string path, raw;
      ~Restore() { r.SetPath(std::move(path), std::move(raw)); }
    } restore{r, std::move(path), std::move(raw)};
    return guarded(w, r, d);
  };
}

}  // namespace dirvane::web

#include "backend/web/share.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/jsoncodec/jsoncodec.h"
#include "backend/share/access.h"
#include "backend/strings/strings.h"
#include "backend/users/users.h"
#include "backend/web/auth.h"
#include "backend/web/guards.h"
#include "backend/web/handlers.h"
#include "backend/web/permissions.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace json = boost::json;

// A creation body is three short texts; anything far larger is no creation.
constexpr std::size_t kMaxCreateBody = 1 << 20;

HandlerResult RenderLinks(http::ResponseWriter& w, http::Request& r,
                          const std::vector<share::Link>& links) {
  json::array out;
  out.reserve(links.size());
  for (const share::Link& l : links) out.push_back(LinkToJson(l));
  return renderJSON(w, r, out);
}

// The links of a store read; "does not exist" is none at all.
HandlerResult RenderRead(http::ResponseWriter& w, http::Request& r,
                         errors::Result<std::vector<share::Link>> links) {
  if (!links.ok()) {
    if (errors::IsNotExist(links.error())) return RenderLinks(w, r, {});
    return Mapped(links.error(), ErrorSite::kServer);
  }
  return RenderLinks(w, r, *links);
}

}  // namespace

HandleFunc withPermShare(HandleFunc fn) {
  return withUser(
      [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
        if (Decision may = SharesAllowed(*d.user); !may.allowed()) return may.refusal();
        return fn(w, r, d);
      });
}

json::value LinkToJson(const share::Link& link) {
  json::value v = share::ToJson(link);
  // A value that is not an object gives null here and is returned as it is; erasing an absent key
  // does nothing.
  if (json::object* o = v.if_object()) o->erase("password_hash");
  return v;
}

HandlerResult shareListHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  errors::Result<std::vector<share::Link>> links =
      d.user->Perm.Admin ? d.store->Share->All() : d.store->Share->FindByUserID(d.user->ID);
  // Sorting needs a value to be present, so errors leave here: "does not exist" becomes an empty
  // list, the rest 500.
  if (!links.ok()) return RenderRead(w, r, std::move(links));
  // Groups links by owner, then orders each group by expiry: user 1 with expiry 90 comes before
  // user 2 with expiry 10. Full ties keep the store's order.
  std::stable_sort(links->begin(), links->end(), [](const share::Link& a, const share::Link& b) {
    if (a.UserID != b.UserID) return a.UserID < b.UserID;
    return a.Expire < b.Expire;
  });
  return RenderLinks(w, r, *links);
}

HandlerResult shareGetsHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  // Unlike in the list above, the user's ID is passed for administrators too.
  return RenderRead(w, r, d.store->Share->Gets(r.Path(), d.user->ID));
}

HandlerResult sharePostHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  share::CreateBody body;
  errors::Error decoded;
  if (errors::Result<std::string> text = r.ReadAllBody(kMaxCreateBody); !text.ok()) {
    decoded = text.error();
  } else {
    decoded = jsoncodec::DecodeText(*text, &body);
  }
  if (!decoded.ok()) {
    return Mapped(errors::Error::Wrap("failed to decode body: " + decoded.message(), decoded),
                  ErrorSite::kRequestBody);
  }

  share::Link link;
  errors::Result<std::string> hash = share::NewHash();
  if (!hash.ok()) return Mapped(hash.error(), ErrorSite::kServer);
  link.Hash = std::move(hash).value();
  // Kept for existing clients: see docs/BEHAVIOUR.md, "A link to nothing is made".
  link.Path = r.Path();
  link.UserID = d.user->ID;
  // What the link would hand out must lie inside its owner's scope, as it does at every access.
  // Deliberate: see docs/BEHAVIOUR.md, "Shares of links that lead out".
  if (errors::Result<fileutils::BasePathFs> shared = d.user->Fs->Sub(link.Path);
      !shared.ok() && errors::IsLinkOutside(shared.error())) {
    return Mapped(shared.error());
  }

  errors::Result<std::int64_t> expire =
      share::ExpiryOf(body.Expires, body.Unit, strings::NowUnix());
  // Deliberate: see docs/BEHAVIOUR.md, "Share lifetimes".
  if (!expire.ok()) return Mapped(expire.error(), ErrorSite::kRequestBody);
  link.Expire = *expire;

  if (!body.Password.empty()) {
    errors::Result<std::string> password_hash = users::HashPwd(body.Password);
    if (!password_hash.ok()) {
      // Kept for existing clients: see docs/BEHAVIOUR.md, "Passwords bcrypt cannot hash: 500".
      return Mapped(errors::Error::Wrap(
          "failed to hash password: " + password_hash.error().message(), password_hash.error()));
    }
    link.PasswordHash = std::move(password_hash).value();
    errors::Result<std::string> token = share::NewToken();
    if (!token.ok()) return Mapped(token.error(), ErrorSite::kServer);
    link.Token = std::move(token).value();
  }

  // Links are counted and saved under one lock, so that a burst of creations cannot all find
  // room below the cap.
  static std::mutex* const kCreating = new std::mutex();  // used until exit
  std::lock_guard lock(*kCreating);
  // Deliberate: see docs/BEHAVIOUR.md, "Share links per user".
  if (const std::uint64_t cap = d.settings->MaxSharesPerUser; cap != 0) {
    errors::Result<std::vector<share::Link>> held = d.store->Share->FindByUserID(d.user->ID);
    if (!held.ok() && !errors::IsNotExist(held.error())) {
      return Mapped(held.error(), ErrorSite::kServer);
    }
    if (held.ok() && held->size() >= cap) {
      return RefuseWithReason(Refusal::kForbidden,
                              errors::Error::Message("too many share links: each user may hold " +
                                                     std::to_string(cap) + "; delete some first"));
    }
  }
  if (errors::Error err = d.store->Share->Save(link); !err.ok()) {
    return Mapped(err, ErrorSite::kServer);
  }
  return renderJSON(w, r, LinkToJson(link));
}

namespace {

// The hash a link's path names ("/{hash}", perhaps with a trailing "/").
std::string HashOfPath(std::string hash) {
  if (hash.ends_with('/')) hash.pop_back();
  if (hash.starts_with('/')) hash.erase(0, 1);
  return hash;
}

}  // namespace

HandlerResult shareDeleteHandler(http::ResponseWriter&, http::Request& r, Data& d) {
  const std::string hash = HashOfPath(r.Path());
  if (hash.empty()) return Refuse(Refusal::kMalformed);

  errors::Result<share::Link> link = d.store->Share->GetByHash(hash);
  if (link.ok()) {
    if (Decision may = MayChangeLink(*d.user, *link); !may.allowed()) return may.refusal();
  } else if (!errors::IsNotExist(link.error())) {
    return Mapped(link.error());
  }
  // Kept for existing clients: see docs/BEHAVIOUR.md, "Deleting a link that does not exist: 200".
  return Mapped(d.store->Share->Delete(hash));
}

// Deliberate: see docs/BEHAVIOUR.md, "Share links can be edited".
HandlerResult sharePutHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  const std::string hash = HashOfPath(r.Path());
  if (hash.empty()) return Refuse(Refusal::kMalformed);
  // Judged before the body is read or a password hashed, so a stranger's request costs nothing.
  errors::Result<share::Link> link = d.store->Share->GetByHash(hash);
  if (!link.ok()) return Mapped(link.error());
  if (Decision may = MayChangeLink(*d.user, *link); !may.allowed()) return may.refusal();

  share::EditBody body;
  errors::Error decoded;
  if (errors::Result<std::string> text = r.ReadAllBody(kMaxCreateBody); !text.ok()) {
    decoded = text.error();
  } else {
    decoded = jsoncodec::DecodeText(*text, &body);
  }
  if (!decoded.ok()) {
    return Mapped(errors::Error::Wrap("failed to decode body: " + decoded.message(), decoded),
                  ErrorSite::kRequestBody);
  }
  if (errors::Error err = share::EditLink(body, strings::NowUnix(), &*link); !err.ok()) {
    return MappedWithReason(err);
  }
  if (errors::Error err = d.store->Share->Save(*link); !err.ok()) {
    return Mapped(err, ErrorSite::kServer);
  }
  return renderJSON(w, r, LinkToJson(*link));
}

}  // namespace dirvane::web

#include "backend/web/users.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "backend/fileutils/slashpath.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"
#include "backend/strings/strings.h"
#include "backend/users/username.h"
#include "backend/web/auth.h"
#include "backend/web/handlers.h"
#include "backend/web/permissions.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace json = boost::json;
namespace slashpath = fileutils::slashpath;

// A user record with its rules and commands is a few kilobytes; anything far larger is none.
constexpr std::size_t kMaxUserBody = 1 << 20;

// Every response carries users with this scrubbed: neither passwords nor their hashes leave.
json::value UserToJson(users::User user) {
  // The parameter is taken by value, so a caller that passes a copy keeps its own hash.
  user.Password.clear();
  return users::ToJson(user);
}

// The record a create or change needs; a body without one is refused before anything happens.
errors::Error MissingData() {
  return errors::Error::Wrap("the request carries no user data", errors::ErrInvalidRequestParams);
}

}  // namespace

// Members other than these three do not fail the decoding: a body with an extra "x" is still
// accepted.
errors::Error Decode(const json::value& v, modifyUserRequest* out) {
  return jsoncodec::DecodeObject(v, "http.modifyUserRequest",
                                 {
                                     {"what", jsoncodec::Into(&out->What)},
                                     {"which", jsoncodec::Into(&out->Which)},
                                     {"data", jsoncodec::IntoOptional(&out->Data)},
                                 });
}

errors::Result<UserId> getUserID(const http::Request& r) { return ParseUserID(r.Var("id")); }

errors::Result<UserId> ParseUserID(std::string_view text) {
  UserId id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec == std::errc::result_out_of_range) {
    return errors::Error::Message("strconv.ParseUint: parsing \"" + std::string(text) +
                                  "\": value out of range");
  }
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return errors::Error::Message("strconv.ParseUint: parsing \"" + std::string(text) +
                                  "\": invalid syntax");
  }
  return id;
}

HandleFunc withSelfOrAdmin(UserHandleFunc fn) {
  return withUser(
      [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
        Granted<UserId> id = SelfOrAdmin(*d.user, r.Var("id"));
        if (!id.allowed()) return id.refusal();
        return fn(w, r, d, id.value());
      });
}

errors::Result<modifyUserRequest> getUser(http::Request& r) {
  if (r.ContentLength() == 0) return errors::ErrEmptyRequest;
  DV_ASSIGN_OR_RETURN(std::string body, r.ReadAllBody(kMaxUserBody));
  // A body whose length was not declared as zero can still turn out empty, hence the second test.
  if (body.empty()) return errors::ErrEmptyRequest;
  modifyUserRequest req;
  DV_RETURN_IF_ERROR(jsoncodec::DecodeText(body, &req));
  if (req.What != "user") return errors::ErrInvalidDataType;
  return req;
}

namespace {

// The list as one administrator sees it is the list every administrator sees, and it changes
// only with the user base: it is rendered (and compressed) once per change stamp rather than
// once per request. Each thread keeps a reference to the current rendering so that the common
// case takes no lock.
struct RenderedList {
  // Compared by address, so a list rendered from one store is not served for another.
  const users::Store* store = nullptr;
  std::uint64_t stamp = 0;
  RenderedJSON body;
};

// Sorting by ID makes the order independent of the one the store returns. The result holds the
// plain text and, when it is large enough, a gzip form, so later requests neither serialize nor
// compress.
errors::Result<RenderedJSON> RenderUsers(users::Store& store, const std::string& root) {
  DV_ASSIGN_OR_RETURN(std::vector<users::User> list, store.Gets(root));
  std::stable_sort(list.begin(), list.end(),
                   [](const users::User& a, const users::User& b) { return a.ID < b.ID; });
  json::array out;
  out.reserve(list.size());
  for (users::User& user : list) out.push_back(UserToJson(std::move(user)));
  return RenderJSONAhead(out);
}

// Looks in the thread's own slot, then in the shared one under the lock, and renders when neither
// is current. A store that gives no stamp makes `current` false throughout, so the list is then
// rendered on each call.
errors::Result<std::shared_ptr<const RenderedList>> UsersList(users::Store& store,
                                                              const std::string& root) {
  const std::optional<std::uint64_t> stamp = store.ChangeStamp();
  const auto current = [&](const std::shared_ptr<const RenderedList>& list) {
    return list != nullptr && stamp && list->store == &store && list->stamp == *stamp;
  };
  thread_local std::shared_ptr<const RenderedList> mine;
  if (current(mine)) return mine;

  static std::mutex mu;
  static std::shared_ptr<const RenderedList> shared;
  // Held during rendering as well: threads that miss together wait here, and the later ones can
  // find the finished list instead of building their own.
  std::lock_guard lock(mu);
  if (!current(shared)) {
    // Taken before the users are read, so a change during rendering shows up below. If it is 5
    // here and a save moves the stamp to 6 meanwhile, 6 != 5 and the list goes to this caller
    // without being cached.
    const std::optional<std::uint64_t> keep = store.StampToKeep();
    DV_ASSIGN_OR_RETURN(RenderedJSON body, RenderUsers(store, root));
    auto list = std::make_shared<RenderedList>();
    list->store = &store;
    list->stamp = keep.value_or(0);
    list->body = std::move(body);
    if (!keep || store.ChangeStamp() != keep) {
      return std::shared_ptr<const RenderedList>(std::move(list));
    }
    shared = std::move(list);
  }
  // Replacing the slots does not free a rendering still being written elsewhere; its shared_ptr
  // keeps it alive.
  mine = shared;
  return mine;
}

}  // namespace

HandlerResult usersGetHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  errors::Result<std::shared_ptr<const RenderedList>> list =
      UsersList(*d.store->Users, d.server->Root);
  if (!list.ok()) return Mapped(list.error(), ErrorSite::kServer);
  return renderJSON(w, r, (*list)->body);
}

HandlerResult userGetHandler(http::ResponseWriter& w, http::Request& r, Data& d, UserId id) {
  errors::Result<users::User> user = d.store->Users->Get(d.server->Root, id);
  if (!user.ok()) return Mapped(user.error());
  return renderJSON(w, r, users::ToJson(AsSeenBy(*d.user, std::move(user).value())));
}

HandlerResult userDeleteHandler(http::ResponseWriter&, http::Request&, Data& d, UserId id) {
  // Kept for existing clients: see docs/BEHAVIOUR.md, "Deleting a user who does not exist: 500".
  return Mapped(d.store->Users->Delete(id));
}

HandlerResult userPostHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  errors::Result<modifyUserRequest> req = getUser(r);
  if (!req.ok()) return Mapped(req.error(), ErrorSite::kRequestBody);
  if (!req->Which.empty()) return Refuse(Refusal::kMalformed);
  if (!req->Data) return Mapped(MissingData(), ErrorSite::kRequestBody);
  users::User& user = *req->Data;
  // A creation always makes a new account: an ID in the body would name somebody else's.
  // Deliberate: see docs/BEHAVIOUR.md, "A new account gets a new ID".
  user.ID = 0;
  if (user.Password.empty()) return Mapped(errors::ErrEmptyPassword, ErrorSite::kRequestBody);

  // Deliberate: see docs/BEHAVIOUR.md, "Account names".
  errors::Result<std::string> name = users::CleanUsername(user.Username);
  if (!name.ok()) return MappedWithReason(name.error());
  user.Username = std::move(name).value();
  if (errors::Error err =
          users::CheckPasswordLength(user.Password, d.settings->MinimumPasswordLength);
      !err.ok()) {
    return MappedWithReason(err);
  }

  errors::Result<std::string> hash = users::HashPwd(user.Password);
  // Kept for existing clients: see docs/BEHAVIOUR.md, "Passwords bcrypt cannot hash: 500".
  if (!hash.ok()) return Mapped(hash.error());
  user.Password = std::move(hash).value();

  std::lock_guard lock(NewAccountMutex());
  if (errors::Error err = users::CheckUsernameFree(*d.store->Users, user.Username); !err.ok()) {
    return MappedWithReason(err);
  }
  // The form for a new account starts from the default scope: a scope left as it was, or
  // left empty, is the default's, and gets a home folder of its own when home folders are on.
  // Any other scope is the administrator's choice.
  // Deliberate: see docs/BEHAVIOUR.md, "Home folders of new accounts".
  const bool scope_is_default =
      slashpath::CleanAbs(strings::TrimSpace(user.Scope)) ==
          slashpath::CleanAbs(strings::TrimSpace(d.settings->Defaults.Scope)) ||
      strings::TrimSpace(user.Scope).empty();
  std::vector<std::string> taken;
  if (scope_is_default && d.settings->CreateUserDir) {
    errors::Result<std::vector<std::string>> scopes = settings::TakenScopes(*d.store->Users);
    if (!scopes.ok()) return Mapped(scopes.error(), ErrorSite::kServer);
    taken = std::move(scopes).value();
  }
  errors::Result<std::string> scope =
      d.MakeUserDir(user.Username, user.Scope, d.server->Root, scope_is_default, taken);
  if (!scope.ok()) {
    // The scope given back on failure is empty.
    log::Print("create user: failed to mkdir user home dir: []");
    // Kept for existing clients: see docs/BEHAVIOUR.md, "No home folder for the name: 500".
    return Mapped(scope.error(), ErrorSite::kServer);
  }
  user.Scope = std::move(scope).value();
  log::Print("user: " + user.Username + ", home dir: [" + user.Scope + "].");

  if (errors::Error err = d.store->Users->Save(user); !err.ok()) {
    d.settings->DropNewUserDir(user.Scope, d.server->Root, scope_is_default);
    return MappedWithReason(err, ErrorSite::kUserRecord);
  }
  w.Header().Set("Location", "/settings/users/" + std::to_string(user.ID));
  return Created();
}

HandlerResult userPutHandler(http::ResponseWriter&, http::Request& r, Data& d, UserId id) {
  errors::Result<modifyUserRequest> req = getUser(r);
  if (!req.ok()) return Mapped(req.error(), ErrorSite::kRequestBody);
  if (!req->Data) return Mapped(MissingData(), ErrorSite::kRequestBody);
  users::User& user = *req->Data;
  if (user.ID != id) return Refuse(Refusal::kMalformed);

  std::vector<std::string>& which = req->Which;
  const bool whole_record = which.empty() || (which.size() == 1 && which[0] == "all");
  if (whole_record) {
    which.clear();
  } else {
    for (std::string& entry : which) entry = users::FieldNameOf(entry);
  }
  // Every entry is judged before the password is hashed, so a refused request costs no bcrypt
  // round.
  if (Decision may = MayChangeUser(*d.user, whole_record, which); !may.allowed()) {
    return may.refusal();
  }
  const bool new_password = whole_record
                                ? !user.Password.empty()
                                : std::find(which.begin(), which.end(), "Password") != which.end();
  if (new_password) {
    if (errors::Error err =
            users::CheckPasswordLength(user.Password, d.settings->MinimumPasswordLength);
        !err.ok()) {
      return MappedWithReason(err);
    }
    errors::Result<std::string> hash = users::HashPwd(user.Password);
    // Kept for existing clients: see docs/BEHAVIOUR.md, "Passwords bcrypt cannot hash: 500".
    if (!hash.ok()) return Mapped(hash.error());
    user.Password = std::move(hash).value();
  } else if (whole_record) {
    errors::Result<users::User> stored = d.store->Users->Get(d.server->Root, id);
    if (!stored.ok()) return Mapped(stored.error(), ErrorSite::kServer);
    user.Password = stored->Password;
  }

  // A new name is checked like the name of a new account; a stored name that is kept stays as
  // it is, whatever it looks like.
  std::unique_lock<std::mutex> naming;
  if (whole_record || std::find(which.begin(), which.end(), "Username") != which.end()) {
    errors::Result<users::User> stored = d.store->Users->Get(d.server->Root, id);
    if (!stored.ok()) return Mapped(stored.error(), ErrorSite::kServer);
    if (stored->Username != user.Username) {
      errors::Result<std::string> name = users::CleanUsername(user.Username);
      if (!name.ok()) return MappedWithReason(name.error());
      user.Username = std::move(name).value();
      naming = std::unique_lock(NewAccountMutex());
      if (errors::Error err = users::CheckUsernameFree(*d.store->Users, user.Username, id);
          !err.ok()) {
        return MappedWithReason(err);
      }
    }
  }

  // Kept for existing clients: see docs/BEHAVIOUR.md, "Changing a field that does not exist: 500".
  if (errors::Error err = d.store->Users->Update(user, which); !err.ok()) {
    return MappedWithReason(err, ErrorSite::kUserRecord);
  }
  return Succeeded();
}

}  // namespace dirvane::web

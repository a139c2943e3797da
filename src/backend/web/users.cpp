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
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace json = boost::json;
namespace slashpath = fileutils::slashpath;

// A user record with its rules and commands is a few kilobytes; anything far larger is none.
constexpr std::size_t kMaxUserBody = 1 << 20;

// Every response carries users with this scrubbed: neither passwords nor their hashes leave.
json::value UserToJson(users::User user) {
  user.Password.clear();
  return users::ToJson(user);
}

// The record a create or change needs; a body without one is refused before anything happens.
errors::Error MissingData() {
  return errors::Error::Wrap("the request carries no user data", errors::ErrInvalidRequestParams);
}

bool IsAdmin(const Data& d) { return d.user->Perm.Admin; }

// A record the store would not keep: what the client must correct is shown to it.
HandlerResult StoreRefusal(const errors::Error& err) {
  const int status = errToStatus(err, ErrorSite::kUserRecord);
  return {status, err, status == 400};
}

}  // namespace

errors::Error Decode(const json::value& v, modifyUserRequest* out) {
  return jsoncodec::DecodeObject(v, "http.modifyUserRequest",
                                 {
                                     {"what", jsoncodec::Into(&out->What)},
                                     {"which", jsoncodec::Into(&out->Which)},
                                     {"data", jsoncodec::IntoOptional(&out->Data)},
                                 });
}

errors::Result<std::uint64_t> getUserID(const http::Request& r) {
  const std::string_view text = r.Var("id");
  std::uint64_t id = 0;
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

HandleFunc withSelfOrAdmin(HandleFunc fn) {
  return withUser(
      [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
        errors::Result<std::uint64_t> id = getUserID(r);
        if (!id.ok()) return {500, id.error()};
        if (*id != d.user->ID && !IsAdmin(d)) return {403, {}};
        d.raw = *id;
        return fn(w, r, d);
      });
}

errors::Result<modifyUserRequest> getUser(http::Request& r) {
  if (r.ContentLength() == 0) return errors::ErrEmptyRequest;
  DV_ASSIGN_OR_RETURN(std::string body, r.ReadAllBody(kMaxUserBody));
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
  const users::Store* store = nullptr;
  std::uint64_t stamp = 0;
  RenderedJSON body;
};

errors::Result<RenderedJSON> RenderUsers(users::Store& store, const std::string& root) {
  DV_ASSIGN_OR_RETURN(std::vector<users::User> list, store.Gets(root));
  std::stable_sort(list.begin(), list.end(),
                   [](const users::User& a, const users::User& b) { return a.ID < b.ID; });
  json::array out;
  out.reserve(list.size());
  for (users::User& user : list) out.push_back(UserToJson(std::move(user)));
  return RenderJSONAhead(out);
}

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
  std::lock_guard lock(mu);
  if (!current(shared)) {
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
  mine = shared;
  return mine;
}

}  // namespace

HandlerResult usersGetHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  errors::Result<std::shared_ptr<const RenderedList>> list =
      UsersList(*d.store->Users, d.server->Root);
  if (!list.ok()) return {500, list.error()};
  return renderJSON(w, r, (*list)->body);
}

HandlerResult userGetHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  const auto id = std::any_cast<std::uint64_t>(d.raw);
  errors::Result<users::User> user = d.store->Users->Get(d.server->Root, id);
  if (!user.ok()) {
    if (user.error().IsExactly(errors::Kind::kNotExist)) return {404, user.error()};
    return {500, user.error()};
  }
  if (!IsAdmin(d)) user->Scope.clear();
  return renderJSON(w, r, UserToJson(std::move(user).value()));
}

HandlerResult userDeleteHandler(http::ResponseWriter&, http::Request&, Data& d) {
  const auto id = std::any_cast<std::uint64_t>(d.raw);
  if (errors::Error err = d.store->Users->Delete(id); !err.ok()) return {errToStatus(err), err};
  return {200, {}};
}

HandlerResult userPostHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  errors::Result<modifyUserRequest> req = getUser(r);
  if (!req.ok()) return {400, req.error()};
  if (!req->Which.empty()) return {400, {}};
  if (!req->Data) return {400, MissingData()};
  users::User& user = *req->Data;
  // A creation always makes a new account: an ID in the body would name somebody else's.
  user.ID = 0;
  if (user.Password.empty()) return {400, errors::ErrEmptyPassword};

  errors::Result<std::string> name = users::CleanUsername(user.Username);
  if (!name.ok()) return NameRefused(name.error());
  user.Username = std::move(name).value();

  errors::Result<std::string> hash = users::HashPwd(user.Password);
  if (!hash.ok()) return {500, hash.error()};
  user.Password = std::move(hash).value();

  std::lock_guard lock(NewAccountMutex());
  if (errors::Error err = users::CheckUsernameFree(*d.store->Users, user.Username); !err.ok()) {
    return NameRefused(err);
  }
  // The form for a new account starts from the default scope: a scope left as it was, or
  // left empty, is the default's, and gets a home folder of its own when home folders are on.
  // Any other scope is the administrator's choice.
  const bool scope_is_default =
      slashpath::CleanAbs(strings::TrimSpace(user.Scope)) ==
          slashpath::CleanAbs(strings::TrimSpace(d.settings->Defaults.Scope)) ||
      strings::TrimSpace(user.Scope).empty();
  std::vector<std::string> taken;
  if (scope_is_default && d.settings->CreateUserDir) {
    errors::Result<std::vector<std::string>> scopes = settings::TakenScopes(*d.store->Users);
    if (!scopes.ok()) return {500, scopes.error()};
    taken = std::move(scopes).value();
  }
  errors::Result<std::string> scope =
      d.MakeUserDir(user.Username, user.Scope, d.server->Root, scope_is_default, taken);
  if (!scope.ok()) {
    // The scope given back on failure is empty.
    log::Print("create user: failed to mkdir user home dir: []");
    return {500, scope.error()};
  }
  user.Scope = std::move(scope).value();
  log::Print("user: " + user.Username + ", home dir: [" + user.Scope + "].");

  if (errors::Error err = d.store->Users->Save(user); !err.ok()) {
    d.settings->DropNewUserDir(user.Scope, d.server->Root, scope_is_default);
    return StoreRefusal(err);
  }
  w.Header().Set("Location", "/settings/users/" + std::to_string(user.ID));
  return {201, {}};
}

HandlerResult userPutHandler(http::ResponseWriter&, http::Request& r, Data& d) {
  errors::Result<modifyUserRequest> req = getUser(r);
  if (!req.ok()) return {400, req.error()};
  if (!req->Data) return {400, MissingData()};
  users::User& user = *req->Data;
  const auto id = std::any_cast<std::uint64_t>(d.raw);
  if (user.ID != id) return {400, {}};

  std::vector<std::string>& which = req->Which;
  if (which.empty() || (which.size() == 1 && which[0] == "all")) {
    if (!IsAdmin(d)) return {403, {}};
    if (!user.Password.empty()) {
      errors::Result<std::string> hash = users::HashPwd(user.Password);
      if (!hash.ok()) return {500, hash.error()};
      user.Password = std::move(hash).value();
    } else {
      errors::Result<users::User> stored = d.store->Users->Get(d.server->Root, id);
      if (!stored.ok()) return {500, stored.error()};
      user.Password = stored->Password;
    }
    which.clear();
  } else {
    // Every entry is checked before the password is hashed, so a refused request costs
    // no bcrypt round.
    for (std::string& entry : which) {
      entry = users::FieldNameOf(entry);
      if (IsAdmin(d)) continue;
      if (entry == "Password" && d.user->LockPassword) return {403, {}};
      if (users::IsNonModifiableForNonAdmin(entry)) return {403, {}};
    }
    if (std::find(which.begin(), which.end(), "Password") != which.end()) {
      errors::Result<std::string> hash = users::HashPwd(user.Password);
      if (!hash.ok()) return {500, hash.error()};
      user.Password = std::move(hash).value();
    }
  }

  // A new name is checked like the name of a new account; a stored name that is kept stays as
  // it is, whatever it looks like.
  if (which.empty() || std::find(which.begin(), which.end(), "Username") != which.end()) {
    errors::Result<users::User> stored = d.store->Users->Get(d.server->Root, id);
    if (!stored.ok()) return {500, stored.error()};
    if (stored->Username != user.Username) {
      errors::Result<std::string> name = users::CleanUsername(user.Username);
      if (!name.ok()) return NameRefused(name.error());
      user.Username = std::move(name).value();
      std::lock_guard lock(NewAccountMutex());
      if (errors::Error err = users::CheckUsernameFree(*d.store->Users, user.Username, id);
          !err.ok()) {
        return NameRefused(err);
      }
      if (errors::Error err = d.store->Users->Update(user, which); !err.ok()) {
        return StoreRefusal(err);
      }
      return {200, {}};
    }
  }

  if (errors::Error err = d.store->Users->Update(user, which); !err.ok()) return StoreRefusal(err);
  return {200, {}};
}

}  // namespace dirvane::web

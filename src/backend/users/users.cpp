#include "backend/users/users.h"

#include <boost/json/object.hpp>
#include <chrono>
#include <mutex>
#include <utility>

#include "backend/fileutils/slashpath.h"
#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::users {

namespace json = boost::json;
namespace slashpath = fileutils::slashpath;
using jsoncodec::Into;

namespace {

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The host directory a user's view is rooted at. Cleaning the scope as an absolute path keeps
// a ".." in it from climbing above the base.
std::string ScopeRoot(std::string_view base_scope, std::string_view scope) {
  return slashpath::Join({base_scope, slashpath::CleanAbs(scope)});
}

}  // namespace

const std::vector<std::string>& CheckableFields() {
  static const std::vector<std::string> kFields = {"Username", "Password", "Scope", "ViewMode",
                                                   "Commands", "Sorting",  "Rules"};
  return kFields;
}

errors::Error User::Clean(std::string_view base_scope, const std::vector<std::string>& fields) {
  const std::vector<std::string>& walk = fields.empty() ? CheckableFields() : fields;
  for (const std::string& field : walk) {
    if (field == "Username") {
      if (Username.empty()) return errors::ErrEmptyUsername;
    } else if (field == "Password") {
      if (Password.empty()) return errors::ErrEmptyPassword;
    } else if (field == "ViewMode") {
      if (ViewMode.empty()) ViewMode = "list";
    } else if (field == "Sorting") {
      if (Sorting.By.empty()) Sorting.By = "name";
    }
    // "Commands" and "Rules" are never absent here: an empty list is already the default.
  }
  if (Fs == nullptr)
    Fs = std::make_shared<const fileutils::BasePathFs>(ScopeRoot(base_scope, Scope));
  return {};
}

std::string User::FullPath(std::string_view path) const {
  // A record that was never cleaned has no view yet; its scope alone is then the root, as
  // Clean("") would have made it.
  if (Fs == nullptr) return fileutils::BasePathFs(ScopeRoot("", Scope)).RealPath(path);
  return Fs->RealPath(path);
}

bool User::CanExecute(std::string_view command) const {
  if (!Perm.Execute) return false;
  for (const std::string& pattern : Commands) {
    if (rules::Regexp(pattern).MatchString(command)) return true;
  }
  return false;
}

json::value ToJson(const Permissions& p) {
  json::object o;
  o["admin"] = p.Admin;
  o["execute"] = p.Execute;
  o["create"] = p.Create;
  o["rename"] = p.Rename;
  o["modify"] = p.Modify;
  o["delete"] = p.Delete;
  o["share"] = p.Share;
  o["download"] = p.Download;
  return o;
}

json::value ToJson(const Sorting& s) {
  json::object o;
  o["by"] = s.By;
  o["asc"] = s.Asc;
  return o;
}

json::value ToJson(const User& u) {
  json::object o;
  o["id"] = u.ID;
  o["username"] = u.Username;
  o["password"] = u.Password;
  o["scope"] = u.Scope;
  o["locale"] = u.Locale;
  o["lockPassword"] = u.LockPassword;
  o["viewMode"] = u.ViewMode;
  o["singleClick"] = u.SingleClick;
  o["perm"] = ToJson(u.Perm);
  o["commands"] = jsoncodec::ToArray(u.Commands);
  o["sorting"] = ToJson(u.Sorting);
  o["rules"] = rules::ToJson(u.Rules);
  o["hideDotfiles"] = u.HideDotfiles;
  o["dateFormat"] = u.DateFormat;
  return o;
}

errors::Error Decode(const json::value& v, Permissions* out) {
  return jsoncodec::DecodeObject(v, "users.Permissions",
                                 {
                                     {"admin", Into(&out->Admin)},
                                     {"execute", Into(&out->Execute)},
                                     {"create", Into(&out->Create)},
                                     {"rename", Into(&out->Rename)},
                                     {"modify", Into(&out->Modify)},
                                     {"delete", Into(&out->Delete)},
                                     {"share", Into(&out->Share)},
                                     {"download", Into(&out->Download)},
                                 });
}

errors::Error Decode(const json::value& v, Sorting* out) {
  return jsoncodec::DecodeObject(v, "users.Sorting",
                                 {{"by", Into(&out->By)}, {"asc", Into(&out->Asc)}});
}

errors::Error Decode(const json::value& v, User* out) {
  return jsoncodec::DecodeObject(v, "users.User",
                                 {
                                     {"id", Into(&out->ID)},
                                     {"username", Into(&out->Username)},
                                     {"password", Into(&out->Password)},
                                     {"scope", Into(&out->Scope)},
                                     {"locale", Into(&out->Locale)},
                                     {"lockPassword", Into(&out->LockPassword)},
                                     {"viewMode", Into(&out->ViewMode)},
                                     {"singleClick", Into(&out->SingleClick)},
                                     {"perm", jsoncodec::IntoRecord(&out->Perm)},
                                     {"commands", Into(&out->Commands)},
                                     {"sorting", jsoncodec::IntoRecord(&out->Sorting)},
                                     {"rules", jsoncodec::IntoList(&out->Rules)},
                                     {"hideDotfiles", Into(&out->HideDotfiles)},
                                     {"dateFormat", Into(&out->DateFormat)},
                                 });
}

Storage::Storage(std::shared_ptr<StorageBackend> back) : back_(std::move(back)) {}

errors::Result<User> Storage::Get(std::string_view base_scope, const UserRef& id) {
  if (std::holds_alternative<std::monostate>(id)) return errors::ErrInvalidDataType;
  DV_ASSIGN_OR_RETURN(User user, back_->GetBy(id));
  DV_RETURN_IF_ERROR(user.Clean(base_scope));
  return user;
}

errors::Result<std::vector<User>> Storage::Gets(std::string_view base_scope) {
  DV_ASSIGN_OR_RETURN(std::vector<User> list, back_->Gets());
  for (User& user : list) DV_RETURN_IF_ERROR(user.Clean(base_scope));
  return list;
}

errors::Error Storage::Update(User& user, const std::vector<std::string>& fields) {
  DV_RETURN_IF_ERROR(user.Clean("", fields));
  DV_RETURN_IF_ERROR(back_->Update(user, fields));
  std::unique_lock lock(mu_);
  updated_[user.ID] = NowUnix();
  return {};
}

errors::Error Storage::Save(User& user) {
  DV_RETURN_IF_ERROR(user.Clean(""));
  return back_->Save(user);
}

errors::Error Storage::Delete(const UserRef& id) {
  if (const std::string* name = std::get_if<std::string>(&id)) {
    DV_ASSIGN_OR_RETURN(User user, back_->GetBy(id));
    if (user.ID == 1) return errors::ErrRootUserDeletion;
    return back_->DeleteByUsername(*name);
  }
  if (const std::uint64_t* num = std::get_if<std::uint64_t>(&id)) {
    if (*num == 1) return errors::ErrRootUserDeletion;
    return back_->DeleteByID(*num);
  }
  return errors::ErrInvalidDataType;
}

std::int64_t Storage::LastUpdate(std::uint64_t id) {
  std::shared_lock lock(mu_);
  auto it = updated_.find(id);
  return it == updated_.end() ? 0 : it->second;
}

}  // namespace dirvane::users

/*
 * Validates user records, converts them to and from JSON, and puts a cache in front of the backend
 * that stores them. Storage passes each loaded record through User::Clean, which fills defaults
 * and attaches the file view, before returning or caching it. Cached records count only for one
 * change stamp and one base scope, and each write through Storage drops them. cache_mu_ guards the
 * cache and mu_ the update times, and the two are not held together.
 */
#include "backend/users/users.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <mutex>
#include <utility>

#include "backend/fileutils/slashpath.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/strings/strings.h"

namespace dirvane::users {

namespace json = boost::json;
namespace slashpath = fileutils::slashpath;

namespace {

// The host directory a user's view is rooted at. Cleaning the scope as an absolute path keeps
// a ".." in it from climbing above the base.
std::string ScopeRoot(std::string_view base_scope, std::string_view scope) {
  // For example, scope "../../etc" cleans to "/etc" and so ends up as "etc" below the base.
  return slashpath::Join({base_scope, slashpath::CleanAbs(scope)});
}

}  // namespace

const std::vector<std::string>& CheckableFields() {
  static const std::vector<std::string> kFields = {"Username", "Password", "Scope", "ViewMode",
                                                   "Commands", "Sorting",  "Rules"};
  return kFields;
}

// Checks only the named fields, or all checkable ones when none are named, so an update of one
// field is not refused for an empty password it does not touch. The first failure returns at once
// and leaves Fs as it was. Names without a branch here are ignored.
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
  // A view already present is kept, whatever base_scope is passed. The view depends on the base,
  // which is why the cache is tied to it too.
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
  // Each entry must match the whole program word: searched for anywhere, an entry "git" would
  // allow "/usr/lib/git-core/../../../bin/sh". The entry is checked on its own first, since an
  // invalid one such as "a)|(b" could turn valid inside the anchoring group and match more.
  for (const std::string& pattern : Commands) {
    // An invalid entry allows nothing, and the entries after it still count.
    if (!rules::Regexp(pattern).CompileError().empty()) continue;
    // The group keeps an alternation inside both anchors: "ls|cat" without it would read
    // "^ls|cat$" and also match "lsof".
    if (rules::Regexp("^(?:" + pattern + ")$").MatchString(command)) return true;
  }
  return false;
}

namespace {

using jsoncodec::MakeField;

// The same table serves ToJson and Decode, so an entry added here takes effect in both directions.
constexpr jsoncodec::Field<Permissions> kPermissionFields[] = {
    MakeField<&Permissions::Admin>("admin", "Admin"),
    MakeField<&Permissions::Execute>("execute", "Execute"),
    MakeField<&Permissions::Create>("create", "Create"),
    MakeField<&Permissions::Rename>("rename", "Rename"),
    MakeField<&Permissions::Modify>("modify", "Modify"),
    MakeField<&Permissions::Delete>("delete", "Delete"),
    MakeField<&Permissions::Share>("share", "Share"),
    MakeField<&Permissions::Download>("download", "Download"),
    MakeField<&Permissions::Webdav>("webdav", "Webdav"),
};

constexpr jsoncodec::Field<Sorting> kSortingFields[] = {
    MakeField<&Sorting::By>("by", "By"),
    MakeField<&Sorting::Asc>("asc", "Asc"),
};

}  // namespace

// Fs has no entry because Clean derives it from the scope; a freshly decoded User has no view
// until then. The array is static, so the returned span stays valid.
std::span<const jsoncodec::Field<User>> UserFields() {
  static constexpr jsoncodec::Field<User> kFields[] = {
      MakeField<&User::ID>("id", "ID"),
      MakeField<&User::Username>("username", "Username"),
      MakeField<&User::Password>("password", "Password"),
      MakeField<&User::Scope>("scope", "Scope"),
      MakeField<&User::Locale>("locale", "Locale"),
      MakeField<&User::LockPassword>("lockPassword", "LockPassword"),
      MakeField<&User::ViewMode>("viewMode", "ViewMode"),
      MakeField<&User::SingleClick>("singleClick", "SingleClick"),
      MakeField<&User::Perm>("perm", "Perm"),
      MakeField<&User::Commands>("commands", "Commands"),
      MakeField<&User::Sorting>("sorting", "Sorting"),
      MakeField<&User::Rules>("rules", "Rules"),
      MakeField<&User::HideDotfiles>("hideDotfiles", "HideDotfiles"),
      MakeField<&User::DateFormat>("dateFormat", "DateFormat"),
  };
  return kFields;
}

json::value ToJson(const Permissions& p) {
  return jsoncodec::EncodeFields<Permissions>(p, kPermissionFields);
}

json::value ToJson(const Sorting& s) { return jsoncodec::EncodeFields<Sorting>(s, kSortingFields); }

json::value ToJson(const User& u) { return jsoncodec::EncodeFields(u, UserFields()); }

errors::Error Decode(const json::value& v, Permissions* out) {
  return jsoncodec::DecodeFields<Permissions>(v, "users.Permissions", kPermissionFields, out);
}

errors::Error Decode(const json::value& v, Sorting* out) {
  return jsoncodec::DecodeFields<Sorting>(v, "users.Sorting", kSortingFields, out);
}

errors::Error Decode(const json::value& v, User* out) {
  return jsoncodec::DecodeFields(v, "users.User", UserFields(), out);
}

Storage::Storage(std::shared_ptr<StorageBackend> back) : back_(std::move(back)) {}

// The caller holds cache_mu_, shared or exclusive, for as long as it uses the returned pointer.
// Without a stamp from the backend nothing cached can be shown to be current, so the answer is
// null.
Storage::Cached* Storage::ValidCache(std::optional<std::uint64_t> stamp,
                                     std::string_view base_scope) {
  if (!stamp) return nullptr;
  if (cache_.stamp != *stamp || cache_.base_scope != base_scope) return nullptr;
  return &cache_;
}

// Answers from the cache when it is current, otherwise loads, cleans and perhaps keeps the record.
// The shared lock is released before the backend is asked, so a slow load does not hold up other
// readers.
errors::Result<User> Storage::Get(std::string_view base_scope, const UserRef& id) {
  if (std::holds_alternative<std::monostate>(id)) return errors::ErrInvalidDataType;
  const std::optional<std::uint64_t> stamp = back_->ChangeStamp();
  {
    std::shared_lock lock(cache_mu_);
    if (Cached* cached = ValidCache(stamp, base_scope)) {
      std::optional<std::uint64_t> key;
      if (const std::uint64_t* num = std::get_if<std::uint64_t>(&id)) {
        key = *num;
      } else if (auto it = cached->id_by_name.find(std::get<std::string>(id));
                 it != cached->id_by_name.end()) {
        // A name leads to an id first, so both kinds of lookup share one cached copy.
        key = it->second;
      }
      if (key) {
        if (auto it = cached->by_id.find(*key); it != cached->by_id.end()) return it->second;
      }
    }
  }
  // Taken before the load, so that a write during the load can be noticed afterwards.
  const std::optional<std::uint64_t> keep = back_->StampToKeep();
  DV_ASSIGN_OR_RETURN(User user, back_->GetBy(id));
  DV_RETURN_IF_ERROR(user.Clean(base_scope));
  // Suppose the stamp was 7 before the load and is 8 now: the record may predate that write, and
  // keeping it under 8 would serve old data as current. It is still returned, just not cached.
  if (keep && back_->ChangeStamp() == keep) {
    std::unique_lock lock(cache_mu_);
    Cached& cached = CacheFor(*keep, base_scope);
    // A full cache takes no further records and evicts none; it empties when the stamp or base
    // changes or a write goes through Storage.
    if (cached.by_id.size() < kMaxCached) {
      cached.id_by_name[user.Username] = user.ID;
      cached.by_id.insert_or_assign(user.ID, user);
    }
  }
  return user;
}

// Follows the same steps as Get, but keeps the list as a whole in `all` and does not fill the
// single-record maps.
errors::Result<std::vector<User>> Storage::Gets(std::string_view base_scope) {
  const std::optional<std::uint64_t> stamp = back_->ChangeStamp();
  {
    std::shared_lock lock(cache_mu_);
    if (Cached* cached = ValidCache(stamp, base_scope); cached != nullptr && cached->all) {
      return *cached->all;
    }
  }
  const std::optional<std::uint64_t> keep = back_->StampToKeep();
  DV_ASSIGN_OR_RETURN(std::vector<User> list, back_->Gets());
  // One record that Clean refuses fails the whole call.
  for (User& user : list) DV_RETURN_IF_ERROR(user.Clean(base_scope));
  if (keep && back_->ChangeStamp() == keep) {
    std::unique_lock lock(cache_mu_);
    // A list above the limit is not cached, so each call for it goes to the backend.
    if (list.size() <= kMaxCached) CacheFor(*keep, base_scope).all = list;
  }
  return list;
}

// Needs cache_mu_ held exclusively, as it may replace the cache. Only one stamp and base are kept
// at a time, so callers alternating between two bases empty it on each change.
Storage::Cached& Storage::CacheFor(std::uint64_t stamp, std::string_view base_scope) {
  if (ValidCache(stamp, base_scope) == nullptr) {
    cache_ = Cached();
    cache_.stamp = stamp;
    cache_.base_scope = base_scope;
  }
  return cache_;
}

void Storage::ForgetCached() {
  std::unique_lock lock(cache_mu_);
  cache_ = Cached();
}

errors::Error ValidRules(const User& user) {
  // Refused here rather than in Clean, which also runs on every load: a stored rule that no
  // longer compiles must still load, so that the verdict can refuse everything.
  errors::Error err = rules::Validate(user.Rules);
  return err.ok() ? err : err.WithContext("rules");
}

// An empty `fields` means the whole record. Rules are checked only when they are being written, so
// an old rule that no longer compiles does not block a change of, say, the locale.
errors::Error Storage::Update(User& user, const std::vector<std::string>& fields) {
  if (fields.empty() || std::find(fields.begin(), fields.end(), "Rules") != fields.end()) {
    DV_RETURN_IF_ERROR(ValidRules(user));
  }
  DV_RETURN_IF_ERROR(user.Clean("", fields));
  errors::Error err = back_->Update(user, fields);
  // Done before the error is looked at, so a write that failed partway leaves no cached copy
  // behind either.
  ForgetCached();
  DV_RETURN_IF_ERROR(std::move(err));
  std::unique_lock lock(mu_);
  // Reached only after a successful write, so a failed one does not move the time LastUpdate
  // reports.
  updated_[user.ID] = strings::NowUnix();
  return {};
}

// Leaves updated_ alone: saving a record does not count as an update for LastUpdate.
errors::Error Storage::Save(User& user) {
  DV_RETURN_IF_ERROR(ValidRules(user));
  DV_RETURN_IF_ERROR(user.Clean(""));
  errors::Error err = back_->Save(user);
  ForgetCached();
  return err;
}

// The work sits in DeleteStored so that each of its early returns still passes through
// ForgetCached.
errors::Error Storage::Delete(const UserRef& id) {
  errors::Error err = DeleteStored(id);
  ForgetCached();
  return err;
}

errors::Error Storage::DeleteStored(const UserRef& id) {
  if (const std::string* name = std::get_if<std::string>(&id)) {
    // The protected account is known by its id, 1, so a name has to be resolved first. This asks
    // the backend directly and not the cache.
    DV_ASSIGN_OR_RETURN(User user, back_->GetBy(id));
    if (user.ID == 1) return errors::ErrRootUserDeletion;
    return back_->DeleteByUsername(*name);
  }
  if (const std::uint64_t* num = std::get_if<std::uint64_t>(&id)) {
    if (*num == 1) return errors::ErrRootUserDeletion;
    return back_->DeleteByID(*num);
  }
  // Reached when the reference holds neither a name nor an id.
  return errors::ErrInvalidDataType;
}

std::optional<std::uint64_t> Storage::ChangeStamp() { return back_->ChangeStamp(); }

std::optional<std::uint64_t> Storage::StampToKeep() { return back_->StampToKeep(); }

// Gives Unix seconds, or 0 for a user not updated through this object. The times are held in
// memory only.
std::int64_t Storage::LastUpdate(std::uint64_t id) {
  std::shared_lock lock(mu_);
  auto it = updated_.find(id);
  return it == updated_.end() ? 0 : it->second;
}

// Folds ASCII letters only, so the result does not depend on the locale. Comparing with both end
// iterators makes names of different length unequal, so a mere prefix does not match.
bool IsNonModifiableForNonAdmin(std::string_view name) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::string_view field : NonModifiableFieldsForNonAdmin) {
    if (std::equal(field.begin(), field.end(), name.begin(), name.end(),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      return true;
    }
  }
  return false;
}

// Upper-cases the first letter of each word and leaves the rest: "viewMode" becomes "ViewMode" and
// "a-b" becomes "A-B". Digits and underscores do not end a word, so "date_format" becomes
// "Date_format".
std::string FieldNameOf(std::string_view entry) {
  std::string out(entry);
  bool word_start = true;
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 'a' && b <= 'z') {
      if (word_start) c = static_cast<char>(b - 'a' + 'A');
      word_start = false;
    } else {
      // Bytes of multi-byte characters count as part of a word, as letters do.
      word_start = b < 0x80 && !(b >= 'A' && b <= 'Z') && !(b >= '0' && b <= '9') && b != '_';
    }
  }
  return out;
}

}  // namespace dirvane::users

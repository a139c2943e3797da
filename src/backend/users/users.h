// User accounts: the `User` record with its permissions and sort preference, its validation,
// and the users store facade over a persistence back end.
#ifndef DIRVANE_BACKEND_USERS_USERS_H_
#define DIRVANE_BACKEND_USERS_USERS_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/fileutils/base_fs.h"
#include "backend/jsoncodec/fields.h"
#include "backend/rules/rule.h"

namespace dirvane::users {

struct Permissions {
  bool Admin = false;
  bool Execute = false;
  bool Create = false;
  bool Rename = false;
  bool Modify = false;
  bool Delete = false;
  bool Share = false;
  bool Download = false;
  // Reaching the files over WebDAV; on unless denied, also for records written before it.
  bool Webdav = true;
};

struct Sorting {
  std::string By;
  bool Asc = false;
};

struct User {
  std::uint64_t ID = 0;
  std::string Username;
  std::string Password;
  std::string Scope;
  std::string Locale;
  bool LockPassword = false;
  std::string ViewMode;
  bool SingleClick = false;
  Permissions Perm;
  std::vector<std::string> Commands;
  users::Sorting Sorting;
  // The user's file-system view, built by Clean; never stored. Shared by copies.
  std::shared_ptr<const fileutils::BasePathFs> Fs;
  std::vector<rules::Rule> Rules;
  bool HideDotfiles = false;
  bool DateFormat = false;
  // Unix seconds of the last change of the password hash as the store noted it (or of the
  // removal of an earlier account with this ID); 0 when none was noted. Tokens issued before
  // it are void. Kept beside the record by the store, never in its JSON.
  std::int64_t PasswordChangedAt = 0;

  // Validates and fills defaults for `fields` (all checkable fields when empty), then gives
  // the record a view rooted at `base_scope` joined with the cleaned `Scope` if it has none.
  errors::Error Clean(std::string_view base_scope, const std::vector<std::string>& fields = {});
  // The host path of a path inside the user's scope.
  std::string FullPath(std::string_view path) const;
  // Whether the user may run `command`: the execute permission and a `Commands` entry that,
  // as an unanchored regular expression, matches somewhere in it.
  bool CanExecute(std::string_view command) const;
  const std::vector<rules::Rule>& GetRules() const { return Rules; }
};

// Why the user's rules cannot be stored: the first invalid one ("rules: rule 2: invalid
// expression ..."), as ErrInvalidRequestParams; no error when all are sound. Save, and an
// Update that writes the rules, refuse such a record.
errors::Error ValidRules(const User& user);

// The checkable fields in the order Clean walks them.
const std::vector<std::string>& CheckableFields();

// The user record's fields in their stored order; update-by-field names them by `name`.
std::span<const jsoncodec::Field<User>> UserFields();

boost::json::value ToJson(const Permissions& p);
boost::json::value ToJson(const Sorting& s);
boost::json::value ToJson(const User& u);
errors::Error Decode(const boost::json::value& v, Permissions* out);
errors::Error Decode(const boost::json::value& v, Sorting* out);
errors::Error Decode(const boost::json::value& v, User* out);

// A user named by user name or by ID; the empty alternative stands for a value of any other
// type and is refused with ErrInvalidDataType.
using UserRef = std::variant<std::monostate, std::string, std::uint64_t>;

// Persistence of users (implemented over the database).
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual errors::Result<User> GetBy(const UserRef& id) = 0;
  virtual errors::Result<std::vector<User>> Gets() = 0;
  // Assigns an ID to a user with ID 0, in the caller's record.
  virtual errors::Error Save(User& user) = 0;
  // `fields` names User fields as spelled in the record ("Password", "Perm", ...).
  virtual errors::Error Update(User& user, const std::vector<std::string>& fields) = 0;
  virtual errors::Error DeleteByID(std::uint64_t id) = 0;
  virtual errors::Error DeleteByUsername(const std::string& username) = 0;
  // A number that changes whenever the stored users may have changed, by whatever writer;
  // empty when that cannot be told, and then nothing read may be kept.
  virtual std::optional<std::uint64_t> ChangeStamp() { return std::nullopt; }
  // The stamp under which what is read next may be kept; empty when it may not, as while
  // another process is in the middle of a write, whose commit becomes visible without notice.
  // What was read is kept only if ChangeStamp() still gives this stamp afterwards.
  virtual std::optional<std::uint64_t> StampToKeep() { return std::nullopt; }
};

// The users store as handlers and commands see it.
class Store {
 public:
  virtual ~Store() = default;
  virtual errors::Result<User> Get(std::string_view base_scope, const UserRef& id) = 0;
  virtual errors::Result<std::vector<User>> Gets(std::string_view base_scope) = 0;
  virtual errors::Error Update(User& user, const std::vector<std::string>& fields = {}) = 0;
  virtual errors::Error Save(User& user) = 0;
  virtual errors::Error Delete(const UserRef& id) = 0;
  // Unix seconds of the last successful Update of this process, 0 when none.
  virtual std::int64_t LastUpdate(std::uint64_t id) = 0;
  // As StorageBackend::ChangeStamp: equal stamps mean an unchanged user base, so what was
  // derived from it (a rendered list) may be reused.
  virtual std::optional<std::uint64_t> ChangeStamp() { return std::nullopt; }
  // As StorageBackend::StampToKeep.
  virtual std::optional<std::uint64_t> StampToKeep() { return std::nullopt; }
};

class Storage : public Store {
 public:
  explicit Storage(std::shared_ptr<StorageBackend> back);

  errors::Result<User> Get(std::string_view base_scope, const UserRef& id) override;
  errors::Result<std::vector<User>> Gets(std::string_view base_scope) override;
  errors::Error Update(User& user, const std::vector<std::string>& fields = {}) override;
  errors::Error Save(User& user) override;
  errors::Error Delete(const UserRef& id) override;
  std::int64_t LastUpdate(std::uint64_t id) override;
  std::optional<std::uint64_t> ChangeStamp() override;
  std::optional<std::uint64_t> StampToKeep() override;

 private:
  // Every authenticated request reads its user; decoded users are kept while the back end's
  // change stamp stays the same, and all dropped when it moves.
  struct Cached {
    std::uint64_t stamp = 0;
    std::string base_scope;
    std::unordered_map<std::uint64_t, User> by_id;
    std::unordered_map<std::string, std::uint64_t> id_by_name;
    std::optional<std::vector<User>> all;
  };
  static constexpr std::size_t kMaxCached = 10000;

  // The kept users if `stamp` and `base_scope` still hold; drops them otherwise.
  Cached* ValidCache(std::optional<std::uint64_t> stamp, std::string_view base_scope);
  // The kept users for `stamp` and `base_scope`, started afresh when they no longer hold.
  // Holds cache_mu_ exclusively.
  Cached& CacheFor(std::uint64_t stamp, std::string_view base_scope);
  void ForgetCached();
  errors::Error DeleteStored(const UserRef& id);

  std::shared_ptr<StorageBackend> back_;
  std::shared_mutex mu_;
  std::map<std::uint64_t, std::int64_t> updated_;
  std::shared_mutex cache_mu_;
  Cached cache_;  // guarded by cache_mu_
};

// The user fields that only an administrator may change one by one, in this order.
inline constexpr std::string_view NonModifiableFieldsForNonAdmin[] = {
    "Username", "Scope", "LockPassword", "Perm", "Commands", "Rules"};

// Whether `name` is one of NonModifiableFieldsForNonAdmin in any letter case. Field names are
// compared exactly elsewhere, but a gate that "PERM" slips past is no gate, whatever the
// store later makes of that spelling.
bool IsNonModifiableForNonAdmin(std::string_view name);

// The field name a client's entry stands for: the first letter of each word upper-cased and
// no letter lower-cased ("viewMode" gives "ViewMode", "password" gives "Password"). Words are
// separated by any ASCII byte other than letters, digits and "_".
std::string FieldNameOf(std::string_view entry);

// bcrypt at cost 10. Passwords longer than 72 bytes are refused rather than truncated.
errors::Result<std::string> HashPwd(std::string_view password);
// Whether an account password is long enough: at least `minimum` characters, counted as code
// points (a byte that starts no UTF-8 sequence counts as one), so "é" is one character, not
// two. 0 checks nothing. A shorter password is refused with an error wrapping
// ErrInvalidRequestParams that names the minimum.
errors::Error CheckPasswordLength(std::string_view password, std::uint64_t minimum);
// Constant-time check of a password against a "$2a$", "$2b$" or "$2y$" hash.
bool CheckPwd(std::string_view password, std::string_view hash);
// Takes as long as CheckPwd against a stored hash and checks nothing: for a login whose user
// does not exist, so that the answer's timing does not tell an unknown name from a wrong
// password.
void SpendPwdCheck(std::string_view password);

}  // namespace dirvane::users

#endif  // DIRVANE_BACKEND_USERS_USERS_H_

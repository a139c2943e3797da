// The "User" bucket: one row per user keyed by ID, the record's JSON beside a unique user
// name column that the database keeps unique for us. Beside it, "UserPassword" keeps the time
// each user's password hash last changed, or the account holding the ID was removed, so that
// tokens issued before can be refused; it is kept out of the record so that the record's JSON
// stays as every reader knows it.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/jsoncodec/jsoncodec.h"
#include "backend/storage/kvstore/internal/backends.h"
#include "backend/strings/strings.h"

namespace dirvane::storage::kvstore {

namespace {

constexpr std::string_view kCounterKey = "User.counter";

// Copies one stored field from `from` to `to`; false for a name that is no field. `Fs` is a
// field but lives only in memory, so there is nothing to copy.
using FieldCopy = std::function<void(const users::User& from, users::User& to)>;

const std::unordered_map<std::string, FieldCopy>& FieldCopies() {
  static const auto* const kCopies = new std::unordered_map<std::string, FieldCopy>{
      {"ID", [](const users::User& f, users::User& t) { t.ID = f.ID; }},
      {"Username", [](const users::User& f, users::User& t) { t.Username = f.Username; }},
      {"Password", [](const users::User& f, users::User& t) { t.Password = f.Password; }},
      {"Scope", [](const users::User& f, users::User& t) { t.Scope = f.Scope; }},
      {"Locale", [](const users::User& f, users::User& t) { t.Locale = f.Locale; }},
      {"LockPassword",
       [](const users::User& f, users::User& t) { t.LockPassword = f.LockPassword; }},
      {"ViewMode", [](const users::User& f, users::User& t) { t.ViewMode = f.ViewMode; }},
      {"SingleClick", [](const users::User& f, users::User& t) { t.SingleClick = f.SingleClick; }},
      {"Perm", [](const users::User& f, users::User& t) { t.Perm = f.Perm; }},
      {"Commands", [](const users::User& f, users::User& t) { t.Commands = f.Commands; }},
      {"Sorting", [](const users::User& f, users::User& t) { t.Sorting = f.Sorting; }},
      {"Fs", nullptr},
      {"Rules", [](const users::User& f, users::User& t) { t.Rules = f.Rules; }},
      {"HideDotfiles",
       [](const users::User& f, users::User& t) { t.HideDotfiles = f.HideDotfiles; }},
      {"DateFormat", [](const users::User& f, users::User& t) { t.DateFormat = f.DateFormat; }},
  };
  return *kCopies;
}

// Reads the record and its ID, and the change time when the query has a third column.
constexpr std::string_view kSelectUser =
    "SELECT User.value, User.id, UserPassword.changed_at FROM User "
    "LEFT JOIN UserPassword ON UserPassword.user_id = User.id ";

errors::Result<users::User> DecodeRow(const Stmt& row) {
  users::User user;
  DV_RETURN_IF_ERROR(jsoncodec::DecodeText(row.ColumnText(0), &user));
  // The key is authoritative for the ID.
  user.ID = FromKey(row.ColumnInt64(1));
  return user;
}

errors::Result<users::User> DecodeJoinedRow(const Stmt& row) {
  DV_ASSIGN_OR_RETURN(users::User user, DecodeRow(row));
  user.PasswordChangedAt = row.ColumnInt64(2);  // 0 for NULL: no change recorded
  return user;
}

// Notes that the password hash of `id` changed now, and gives the time noted.
errors::Result<std::int64_t> NotePasswordChange(Conn& conn, std::uint64_t id) {
  const std::int64_t now = strings::NowUnix();
  DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("INSERT INTO UserPassword(user_id, changed_at) "
                                           "VALUES(?, ?) ON CONFLICT(user_id) DO UPDATE SET "
                                           "changed_at = excluded.changed_at"));
  q.Bind(1, ToKey(id)).Bind(2, now);
  DV_RETURN_IF_ERROR(q.Run());
  return now;
}

// The stored password hash of `id`; nullopt when there is no such user.
errors::Result<std::optional<std::string>> StoredPassword(Conn& conn, std::uint64_t id) {
  DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("SELECT value, id FROM User WHERE id = ?"));
  q.Bind(1, ToKey(id));
  DV_ASSIGN_OR_RETURN(bool found, q.Step());
  if (!found) return std::optional<std::string>();
  DV_ASSIGN_OR_RETURN(users::User stored, DecodeRow(q));
  return std::optional<std::string>(std::move(stored.Password));
}

// The next ID to give out: above both the counter and every stored ID, so neither a number
// given out before nor a user saved with an explicit ID is ever reused.
errors::Result<std::uint64_t> NextID(Conn& conn) {
  std::uint64_t counter = 0;
  {
    DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("SELECT value FROM meta WHERE key = ?"));
    q.Bind(1, kCounterKey);
    DV_ASSIGN_OR_RETURN(bool found, q.Step());
    if (found) counter = FromKey(q.ColumnInt64(0));
  }
  std::uint64_t highest = 0;
  {
    // Unsigned order: the keys that are negative as signed numbers are the largest IDs.
    DV_ASSIGN_OR_RETURN(Stmt q,
                        conn.Prepare("SELECT id FROM User ORDER BY id < 0 DESC, id DESC LIMIT 1"));
    DV_ASSIGN_OR_RETURN(bool found, q.Step());
    if (found) highest = FromKey(q.ColumnInt64(0));
  }
  const std::uint64_t last = std::max(counter, highest);
  if (last == std::numeric_limits<std::uint64_t>::max()) {
    return errors::Error::Message("no user ID left to assign");
  }
  return last + 1;
}

errors::Error PutCounter(Conn& conn, std::uint64_t value) {
  DV_ASSIGN_OR_RETURN(Stmt q,
                      conn.Prepare("INSERT INTO meta(key, value) VALUES(?, ?) "
                                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  q.Bind(1, kCounterKey).Bind(2, ToKey(value));
  return q.Run();
}

class UsersBackend : public users::StorageBackend {
 public:
  explicit UsersBackend(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  std::optional<std::uint64_t> ChangeStamp() override { return db_->ChangeStamp(); }
  std::optional<std::uint64_t> StampToKeep() override { return db_->StampToKeep(); }

  errors::Result<users::User> GetBy(const users::UserRef& id) override {
    if (std::holds_alternative<std::monostate>(id)) return errors::ErrInvalidDataType;
    users::User user;
    DV_RETURN_IF_ERROR(db_->Read([&](Conn& conn) -> errors::Error {
      const bool by_name = std::holds_alternative<std::string>(id);
      static const std::string kByName = std::string(kSelectUser) + "WHERE User.username = ?";
      static const std::string kByID = std::string(kSelectUser) + "WHERE User.id = ?";
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare(by_name ? kByName : kByID));
      if (by_name) {
        q.Bind(1, std::get<std::string>(id));
      } else {
        q.Bind(1, ToKey(std::get<std::uint64_t>(id)));
      }
      DV_ASSIGN_OR_RETURN(bool found, q.Step());
      if (!found) return errors::ErrNotExist;
      DV_ASSIGN_OR_RETURN(user, DecodeJoinedRow(q));
      return {};
    }));
    return user;
  }

  errors::Result<std::vector<users::User>> Gets() override {
    std::vector<users::User> list;
    DV_RETURN_IF_ERROR(db_->Read([&](Conn& conn) -> errors::Error {
      static const std::string kAll = std::string(kSelectUser) + "ORDER BY User.id < 0, User.id";
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare(kAll));
      for (;;) {
        DV_ASSIGN_OR_RETURN(bool found, q.Step());
        if (!found) return {};
        DV_ASSIGN_OR_RETURN(users::User user, DecodeJoinedRow(q));
        list.push_back(std::move(user));
      }
    }));
    return list;
  }

  errors::Error Save(users::User& user) override {
    std::uint64_t id = user.ID;
    std::int64_t changed_at = user.PasswordChangedAt;
    DV_RETURN_IF_ERROR(db_->Write([&](Conn& conn) -> errors::Error {
      std::optional<std::string> old_password;
      if (id == 0) {
        DV_ASSIGN_OR_RETURN(id, NextID(conn));
        DV_RETURN_IF_ERROR(PutCounter(conn, id));
      } else {
        DV_ASSIGN_OR_RETURN(old_password, StoredPassword(conn, id));
      }
      users::User stored = user;
      stored.ID = id;
      // An upsert on the ID only: a name held by another row fails the unique index instead of
      // silently deleting that row, as INSERT OR REPLACE would.
      DV_ASSIGN_OR_RETURN(Stmt q,
                          conn.Prepare("INSERT INTO User(id, username, value) VALUES(?, ?, ?) "
                                       "ON CONFLICT(id) DO UPDATE SET "
                                       "username = excluded.username, value = excluded.value"));
      q.Bind(1, ToKey(id))
          .Bind(2, stored.Username)
          .Bind(3, jsoncodec::Serialize(users::ToJson(stored)));
      errors::Error err = q.Run();
      if (err && q.last_code() == SQLITE_CONSTRAINT_UNIQUE) return errors::ErrExist;
      DV_RETURN_IF_ERROR(err);
      // A new row keeps what its ID's removal noted, if any: a token left from a deleted user
      // of the same ID must not open the new account.
      if (old_password && *old_password != stored.Password) {
        DV_ASSIGN_OR_RETURN(changed_at, NotePasswordChange(conn, id));
      }
      return {};
    }));
    // Only a user that was stored gets its new ID.
    user.ID = id;
    user.PasswordChangedAt = changed_at;
    return {};
  }

  errors::Error Update(users::User& user, const std::vector<std::string>& fields) override {
    if (fields.empty()) return Save(user);
    const auto& copies = FieldCopies();
    for (const std::string& field : fields) {
      auto it = copies.find(field);
      if (it == copies.end()) return errors::Error::Message("invalid field: " + field);
      if (!it->second) continue;
      DV_RETURN_IF_ERROR(UpdateField(user, it->second, field == "Password"));
    }
    return {};
  }

  errors::Error DeleteByID(std::uint64_t id) override {
    return db_->Write([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("DELETE FROM User WHERE id = ?"));
      q.Bind(1, ToKey(id));
      DV_RETURN_IF_ERROR(q.Run());
      if (sqlite3_changes(conn.raw()) == 0) return errors::Error::Of(errors::Kind::kStoreNotFound);
      return NotePasswordChange(conn, id).error();
    });
  }

  errors::Error DeleteByUsername(const std::string& username) override {
    return db_->Write([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt find, conn.Prepare("SELECT id FROM User WHERE username = ?"));
      find.Bind(1, username);
      DV_ASSIGN_OR_RETURN(bool found, find.Step());
      if (!found) return errors::ErrNotExist;
      const std::uint64_t id = FromKey(find.ColumnInt64(0));
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("DELETE FROM User WHERE id = ?"));
      q.Bind(1, ToKey(id));
      DV_RETURN_IF_ERROR(q.Run());
      return NotePasswordChange(conn, id).error();
    });
  }

 private:
  // One field, in a transaction of its own: read the stored record, copy the field from
  // `user` into it, write it back.
  errors::Error UpdateField(users::User& user, const FieldCopy& copy, bool password) {
    return db_->Write([&](Conn& conn) -> errors::Error {
      users::User stored;
      {
        DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("SELECT value, id FROM User WHERE id = ?"));
        q.Bind(1, ToKey(user.ID));
        DV_ASSIGN_OR_RETURN(bool found, q.Step());
        if (!found) return errors::Error::Of(errors::Kind::kStoreNotFound);
        DV_ASSIGN_OR_RETURN(stored, DecodeRow(q));
      }
      const bool changed = password && stored.Password != user.Password;
      copy(user, stored);
      DV_ASSIGN_OR_RETURN(Stmt q,
                          conn.Prepare("UPDATE User SET username = ?, value = ? WHERE id = ?"));
      q.Bind(1, stored.Username)
          .Bind(2, jsoncodec::Serialize(users::ToJson(stored)))
          .Bind(3, ToKey(user.ID));
      errors::Error err = q.Run();
      if (err && q.last_code() == SQLITE_CONSTRAINT_UNIQUE) {
        return errors::Error::Of(errors::Kind::kStoreAlreadyExists);
      }
      DV_RETURN_IF_ERROR(err);
      if (changed) {
        DV_ASSIGN_OR_RETURN(user.PasswordChangedAt, NotePasswordChange(conn, user.ID));
      }
      return {};
    });
  }

  std::shared_ptr<Database> db_;
};

}  // namespace

std::shared_ptr<users::StorageBackend> NewUsersBackend(std::shared_ptr<Database> db) {
  return std::make_shared<UsersBackend>(std::move(db));
}

}  // namespace dirvane::storage::kvstore

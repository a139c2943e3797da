// The "User" bucket: one row per user keyed by ID, the record's JSON beside a unique user
// name column that the database keeps unique for us.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/jsoncodec/jsoncodec.h"
#include "backend/storage/kvstore/internal/backends.h"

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

errors::Result<users::User> DecodeRow(const Stmt& row) {
  users::User user;
  DV_RETURN_IF_ERROR(jsoncodec::DecodeText(row.ColumnText(0), &user));
  // The key is authoritative for the ID.
  user.ID = FromKey(row.ColumnInt64(1));
  return user;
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

  errors::Result<users::User> GetBy(const users::UserRef& id) override {
    if (std::holds_alternative<std::monostate>(id)) return errors::ErrInvalidDataType;
    users::User user;
    DV_RETURN_IF_ERROR(db_->Read([&](Conn& conn) -> errors::Error {
      const bool by_name = std::holds_alternative<std::string>(id);
      DV_ASSIGN_OR_RETURN(Stmt q,
                          conn.Prepare(by_name ? "SELECT value, id FROM User WHERE username = ?"
                                               : "SELECT value, id FROM User WHERE id = ?"));
      if (by_name) {
        q.Bind(1, std::get<std::string>(id));
      } else {
        q.Bind(1, ToKey(std::get<std::uint64_t>(id)));
      }
      DV_ASSIGN_OR_RETURN(bool found, q.Step());
      if (!found) return errors::ErrNotExist;
      DV_ASSIGN_OR_RETURN(user, DecodeRow(q));
      return {};
    }));
    return user;
  }

  errors::Result<std::vector<users::User>> Gets() override {
    std::vector<users::User> list;
    DV_RETURN_IF_ERROR(db_->Read([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("SELECT value, id FROM User ORDER BY id < 0, id"));
      for (;;) {
        DV_ASSIGN_OR_RETURN(bool found, q.Step());
        if (!found) return {};
        DV_ASSIGN_OR_RETURN(users::User user, DecodeRow(q));
        list.push_back(std::move(user));
      }
    }));
    return list;
  }

  errors::Error Save(users::User& user) override {
    std::uint64_t id = user.ID;
    DV_RETURN_IF_ERROR(db_->Write([&](Conn& conn) -> errors::Error {
      if (id == 0) {
        DV_ASSIGN_OR_RETURN(id, NextID(conn));
        DV_RETURN_IF_ERROR(PutCounter(conn, id));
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
      return err;
    }));
    // Only a user that was stored gets its new ID.
    user.ID = id;
    return {};
  }

  errors::Error Update(users::User& user, const std::vector<std::string>& fields) override {
    if (fields.empty()) return Save(user);
    const auto& copies = FieldCopies();
    for (const std::string& field : fields) {
      auto it = copies.find(field);
      if (it == copies.end()) return errors::Error::Message("invalid field: " + field);
      if (!it->second) continue;
      DV_RETURN_IF_ERROR(UpdateField(user, it->second));
    }
    return {};
  }

  errors::Error DeleteByID(std::uint64_t id) override {
    return db_->Write([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("DELETE FROM User WHERE id = ?"));
      q.Bind(1, ToKey(id));
      DV_RETURN_IF_ERROR(q.Run());
      if (sqlite3_changes(conn.raw()) == 0) return errors::Error::Of(errors::Kind::kStoreNotFound);
      return {};
    });
  }

  errors::Error DeleteByUsername(const std::string& username) override {
    return db_->Write([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("DELETE FROM User WHERE username = ?"));
      q.Bind(1, username);
      DV_RETURN_IF_ERROR(q.Run());
      if (sqlite3_changes(conn.raw()) == 0) return errors::ErrNotExist;
      return {};
    });
  }

 private:
  // One field, in a transaction of its own: read the stored record, copy the field from
  // `user` into it, write it back.
  errors::Error UpdateField(const users::User& user, const FieldCopy& copy) {
    return db_->Write([&](Conn& conn) -> errors::Error {
      users::User stored;
      {
        DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("SELECT value, id FROM User WHERE id = ?"));
        q.Bind(1, ToKey(user.ID));
        DV_ASSIGN_OR_RETURN(bool found, q.Step());
        if (!found) return errors::Error::Of(errors::Kind::kStoreNotFound);
        DV_ASSIGN_OR_RETURN(stored, DecodeRow(q));
      }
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
      return err;
    });
  }

  std::shared_ptr<Database> db_;
};

}  // namespace

std::shared_ptr<users::StorageBackend> NewUsersBackend(std::shared_ptr<Database> db) {
  return std::make_shared<UsersBackend>(std::move(db));
}

}  // namespace dirvane::storage::kvstore

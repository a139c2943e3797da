// The "config" bucket and the two back ends that keep their single records in it: the
// settings and server records, and the one authentication-method record.
#include <string>
#include <utility>

#include "backend/jsoncodec/jsoncodec.h"
#include "backend/storage/kvstore/internal/backends.h"

namespace dirvane::storage::kvstore {

errors::Result<std::string> GetConfig(Conn& conn, std::string_view key) {
  DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("SELECT value FROM config WHERE key = ?"));
  q.Bind(1, key);
  // The key is the table's primary key, so one step finds the only possible row.
  DV_ASSIGN_OR_RETURN(bool found, q.Step());
  if (!found) return errors::ErrNotExist;
  // The text is copied out before q is destroyed, because resetting the statement invalidates the
  // column's memory.
  return q.ColumnText(0);
}

errors::Error PutConfig(Conn& conn, std::string_view key, std::string_view json_text) {
  // The upsert keeps one row per key: a first save inserts it and later ones replace its value in
  // place.
  DV_ASSIGN_OR_RETURN(Stmt q,
                      conn.Prepare("INSERT INTO config(key, value) VALUES(?, ?) "
                                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  // A failed bind is not reported here. The statement remembers it, and Run returns it from its
  // first step without executing anything.
  q.Bind(1, key).Bind(2, json_text);
  return q.Run();
}

namespace {

// Each key holds one whole JSON record, so a save replaces all of that record and leaves the other
// keys alone.
constexpr std::string_view kSettingsKey = "settings";
constexpr std::string_view kServerKey = "server";
constexpr std::string_view kAutherKey = "auther";

errors::Result<std::string> ReadConfig(Database& db, std::string_view key) {
  std::string text;
  DV_RETURN_IF_ERROR(db.Read([&](Conn& conn) -> errors::Error {
    // The callback can return only an Error, so the text leaves through the captured variable.
    // Decoding then happens after the connection has been released.
    DV_ASSIGN_OR_RETURN(text, GetConfig(conn, key));
    return {};
  }));
  return text;
}

errors::Error WriteConfig(Database& db, std::string_view key, const boost::json::value& v) {
  // Serializing comes before Write so that the transaction, which takes the write lock as it
  // begins, covers just the upsert.
  const std::string text = jsoncodec::Serialize(v);
  return db.Write([&](Conn& conn) { return PutConfig(conn, key, text); });
}

// Decodes a stored record into a fresh one.
template <typename T>
errors::Result<T> ReadRecord(Database& db, std::string_view key) {
  // A record that was never saved comes back as ErrNotExist and not as a default one; callers have
  // to handle that case.
  DV_ASSIGN_OR_RETURN(std::string text, ReadConfig(db, key));
  T record;
  DV_RETURN_IF_ERROR(jsoncodec::DecodeText(text, &record));
  return record;
}

// Shares ownership of the database, which therefore stays open as long as this back end lives.
class SettingsBackend : public settings::StorageBackend {
 public:
  explicit SettingsBackend(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  errors::Result<settings::Settings> Get() override {
    return ReadRecord<settings::Settings>(*db_, kSettingsKey);
  }
  errors::Error Save(const settings::Settings& s) override {
    return WriteConfig(*db_, kSettingsKey, settings::ToJson(s));
  }
  errors::Result<settings::Server> GetServer() override {
    return ReadRecord<settings::Server>(*db_, kServerKey);
  }
  errors::Error SaveServer(const settings::Server& s) override {
    return WriteConfig(*db_, kServerKey, settings::ToJson(s));
  }

 private:
  std::shared_ptr<Database> db_;
};

class AuthBackend : public auth::StorageBackend {
 public:
  explicit AuthBackend(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  errors::Result<std::unique_ptr<auth::Auther>> Get(std::string_view method) override {
    // The method is checked before the database is asked, so a bad name never reads as
    // "does not exist".
    if (method != auth::kMethodJSON && method != auth::kMethodProxy &&
        method != auth::kMethodHook && method != auth::kMethodNone) {
      return errors::ErrInvalidAuthMethod;
    }
    DV_ASSIGN_OR_RETURN(std::string text, ReadConfig(*db_, kAutherKey));
    // Text that is not valid JSON fails here, before the method has any say in how the record is
    // decoded.
    DV_ASSIGN_OR_RETURN(boost::json::value record, jsoncodec::Parse(text));
    return auth::DecodeAuther(method, record);
  }

  errors::Error Save(const auth::Auther& auther) override {
    // The key is the same whatever the method, so saving a proxy auther replaces a stored hook
    // one.
    return WriteConfig(*db_, kAutherKey, auther.ToJson());
  }

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace

std::shared_ptr<settings::StorageBackend> NewSettingsBackend(std::shared_ptr<Database> db) {
  return std::make_shared<SettingsBackend>(std::move(db));
}

std::shared_ptr<auth::StorageBackend> NewAuthBackend(std::shared_ptr<Database> db) {
  return std::make_shared<AuthBackend>(std::move(db));
}

}  // namespace dirvane::storage::kvstore

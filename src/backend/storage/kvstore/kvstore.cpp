/*
 * Opens the database and builds the storage bundle over it. The Database that Open gives is passed
 * to NewStorage, which first writes the layout version and then hands the same shared database to
 * each back end. Users, Share, Auth and Settings are wrapped in a facade, while the other back
 * ends go into the bundle directly.
 */
#include "backend/storage/kvstore/kvstore.h"

#include <utility>

#include "backend/storage/kvstore/internal/backends.h"
#include "backend/storage/kvstore/internal/database.h"

namespace dirvane::storage::kvstore {

namespace {

// The layout version of the records, as the JSON number it is stored as.
constexpr std::string_view kVersionKey = "version";
constexpr std::string_view kVersionJson = "2";

}  // namespace

errors::Result<std::shared_ptr<Database>> Open(const std::string& path,
                                               std::chrono::milliseconds lock_timeout) {
  return Database::Open(path, lock_timeout);
}

errors::Result<Storage> NewStorage(std::shared_ptr<Database> db) {
  if (db == nullptr) return errors::Error::Message("no database to build the store on");
  // Done before any back end is built, so a failed write returns an error and no bundle.
  DV_RETURN_IF_ERROR(
      db->Write([](Conn& conn) { return PutConfig(conn, kVersionKey, kVersionJson); }));
  Storage store;
  store.Users = std::make_shared<users::Storage>(NewUsersBackend(db));
  store.Share = std::make_shared<share::Storage>(NewShareBackend(db));
  store.Auth = std::make_shared<auth::Storage>(NewAuthBackend(db));
  store.Recycle = NewRecycleBackend(db);
  store.Tasks = NewTasksBackend(db);
  store.DavProps = NewDavPropBackend(db);
  store.DavLocks = NewDavLockBackend(db);
  store.Uploads = NewUploadsBackend(db);
  // Only the last use may move db: the back ends built after an earlier move would get a null
  // pointer.
  store.Settings = std::make_shared<settings::Storage>(NewSettingsBackend(std::move(db)));
  return store;
}

}  // namespace dirvane::storage::kvstore

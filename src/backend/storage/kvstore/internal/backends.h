// The back ends over the database, as the store facades see them.
#ifndef DIRVANE_BACKEND_STORAGE_KVSTORE_INTERNAL_BACKENDS_H_
#define DIRVANE_BACKEND_STORAGE_KVSTORE_INTERNAL_BACKENDS_H_

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/auth/storage.h"
#include "backend/dav/locks.h"
#include "backend/dav/props.h"
#include "backend/recycle/store.h"
#include "backend/settings/settings.h"
#include "backend/share/share.h"
#include "backend/storage/kvstore/internal/database.h"
#include "backend/tasks/tasks.h"
#include "backend/uploads/upload.h"
#include "backend/users/users.h"

namespace dirvane::storage::kvstore {

std::shared_ptr<users::StorageBackend> NewUsersBackend(std::shared_ptr<Database> db);
std::shared_ptr<share::StorageBackend> NewShareBackend(std::shared_ptr<Database> db);
std::shared_ptr<settings::StorageBackend> NewSettingsBackend(std::shared_ptr<Database> db);
std::shared_ptr<auth::StorageBackend> NewAuthBackend(std::shared_ptr<Database> db);
std::shared_ptr<recycle::Store> NewRecycleBackend(std::shared_ptr<Database> db);
std::shared_ptr<tasks::StorageBackend> NewTasksBackend(std::shared_ptr<Database> db);
std::shared_ptr<dav::PropStore> NewDavPropBackend(std::shared_ptr<Database> db);
std::shared_ptr<dav::LockStore> NewDavLockBackend(std::shared_ptr<Database> db);
std::shared_ptr<uploads::Store> NewUploadsBackend(std::shared_ptr<Database> db);

// SQLite integers are signed; IDs are stored with their bits unchanged.
inline std::int64_t ToKey(std::uint64_t id) { return std::bit_cast<std::int64_t>(id); }
inline std::uint64_t FromKey(std::int64_t key) { return std::bit_cast<std::uint64_t>(key); }

// The "config" bucket as a plain key-value store of JSON texts; a missing key reads as
// ErrNotExist.
errors::Result<std::string> GetConfig(Conn& conn, std::string_view key);
errors::Error PutConfig(Conn& conn, std::string_view key, std::string_view json_text);

}  // namespace dirvane::storage::kvstore

#endif  // DIRVANE_BACKEND_STORAGE_KVSTORE_INTERNAL_BACKENDS_H_

// The embedded store: one SQLite file in WAL mode, held by this process alone, with the
// buckets "config", "User" and "Link" as tables, and the four back ends over it, with the
// table "Task" of long operations and "DavLock" of WebDAV locks beside them.
#ifndef DIRVANE_BACKEND_STORAGE_KVSTORE_KVSTORE_H_
#define DIRVANE_BACKEND_STORAGE_KVSTORE_KVSTORE_H_

#include <chrono>
#include <memory>
#include <string>

#include "backend/errors/errors.h"
#include "backend/storage/storage.h"

namespace dirvane::storage::kvstore {

class Database;

// Opens (creating with mode 0600) the database file and takes its exclusive lock, waiting at
// most `lock_timeout`; records the object layer's version when the file has none.
errors::Result<std::shared_ptr<Database>> Open(
    const std::string& path, std::chrono::milliseconds lock_timeout = std::chrono::seconds(1));

// Builds the store bundle over an open database; writes "config"/"version" = 2.
errors::Result<Storage> NewStorage(std::shared_ptr<Database> db);

}  // namespace dirvane::storage::kvstore

#endif  // DIRVANE_BACKEND_STORAGE_KVSTORE_KVSTORE_H_

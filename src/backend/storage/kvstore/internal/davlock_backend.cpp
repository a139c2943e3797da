// The "DavLock" table: one row per WebDAV lock, keyed by its token.
#include <string>
#include <utility>
#include <vector>

#include "backend/storage/kvstore/internal/backends.h"

namespace dirvane::storage::kvstore {

namespace {

// Keeps WebDAV locks in SQLite, translating between lock objects and table rows. Reading returns
// the full set in one SELECT, while saving and deleting work on a single token, each in its own
// write transaction. Nothing is cached here and expiry times are stored without being judged, so
// expired locks are returned like others until they are deleted. The column order of the SELECT
// and the parameter order of the INSERT must each match the code that reads or binds them by
// number.
class DavLockBackend : public dav::LockStore {
 public:
  explicit DavLockBackend(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  errors::Result<std::vector<dav::Lock>> All() override {
    std::vector<dav::Lock> locks;
    DV_RETURN_IF_ERROR(db_->Read([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("SELECT token, root, user_id, exclusive, "
                                               "infinite, owner, expires, lock_null FROM DavLock "
                                               "ORDER BY root, token"));
      // Leaves the lambda with success once the rows run out; an empty table therefore yields an
      // empty vector.
      for (;;) {
        DV_ASSIGN_OR_RETURN(bool found, q.Step());
        if (!found) return {};
        dav::Lock l;
        l.token = q.ColumnText(0);
        l.root = q.ColumnText(1);
        // Has to undo the ToKey conversion made in Save, as the column holds a signed 64-bit
        // integer.
        l.user = FromKey(q.ColumnInt64(2));
        l.exclusive = q.ColumnInt64(3) != 0;
        l.infinite = q.ColumnInt64(4) != 0;
        l.owner_xml = q.ColumnText(5);
        l.expires = q.ColumnInt64(6);
        l.lock_null = q.ColumnInt64(7) != 0;
        locks.push_back(std::move(l));
      }
    }));
    return locks;
  }

  errors::Error Save(const dav::Lock& l) override {
    return db_->Write([&](Conn& conn) -> errors::Error {
      // Saving a known token again, say with a later expiry, overwrites the other seven columns of
      // its row instead of adding a second one.
      DV_ASSIGN_OR_RETURN(
          Stmt q, conn.Prepare("INSERT INTO DavLock(token, root, user_id, exclusive, infinite, "
                               "owner, expires, lock_null) VALUES(?, ?, ?, ?, ?, ?, ?, ?) "
                               "ON CONFLICT(token) DO UPDATE SET root = excluded.root, "
                               "user_id = excluded.user_id, exclusive = excluded.exclusive, "
                               "infinite = excluded.infinite, owner = excluded.owner, "
                               "expires = excluded.expires, lock_null = excluded.lock_null"));
      q.Bind(1, l.token)
          .Bind(2, l.root)
          .Bind(3, ToKey(l.user))
          .Bind(4, std::int64_t{l.exclusive})
          .Bind(5, std::int64_t{l.infinite})
          .Bind(6, l.owner_xml)
          .Bind(7, l.expires)
          .Bind(8, std::int64_t{l.lock_null});
      return q.Run();
    });
  }

  errors::Error Delete(const std::string& token) override {
    return db_->Write([&](Conn& conn) -> errors::Error {
      // An unknown token matches no row and is not reported as an error.
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("DELETE FROM DavLock WHERE token = ?"));
      q.Bind(1, token);
      return q.Run();
    });
  }

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace

std::shared_ptr<dav::LockStore> NewDavLockBackend(std::shared_ptr<Database> db) {
  return std::make_shared<DavLockBackend>(std::move(db));
}

}  // namespace dirvane::storage::kvstore

// The "Upload" table: one row per unfinished upload, keyed by its id, with the owner beside the
// JSON record.
#include <string>
#include <utility>
#include <vector>

#include "backend/log/log.h"
#include "backend/storage/kvstore/internal/backends.h"

namespace dirvane::storage::kvstore {

namespace {

class UploadsBackend : public uploads::Store {
 public:
  explicit UploadsBackend(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  errors::Result<uploads::Upload> Get(const std::string& id) override {
    std::optional<uploads::Upload> found;
    DV_RETURN_IF_ERROR(db_->Read([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("SELECT value FROM Upload WHERE id = ?"));
      q.Bind(1, id);
      DV_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return {};
      DV_ASSIGN_OR_RETURN(uploads::Upload u, uploads::FromStoredText(q.ColumnText(0)));
      found = std::move(u);
      return {};
    }));
    if (!found) return errors::ErrNotExist;
    return std::move(*found);
  }

  errors::Result<std::vector<uploads::Upload>> All() override {
    return Select("SELECT value FROM Upload ORDER BY id", std::nullopt);
  }

  errors::Result<std::vector<uploads::Upload>> OfUser(std::uint64_t user_id) override {
    return Select("SELECT value FROM Upload WHERE user_id = ? ORDER BY id", user_id);
  }

  // Every change commits without waiting for the disk. What a power cut may lose is a recent
  // commit, which leaves the record behind its file, never ahead of it: an offset the start-up
  // recovery trusts only as far as the file holds (and cuts the file back to), a record whose
  // file went (removed at start), a file whose record went (removed too, the client starts
  // again). A chunk's bytes are on disk before its offset is committed either way.
  errors::Error Save(const uploads::Upload& u) override {
    return db_->WriteRelaxed([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q,
                          conn.Prepare("INSERT INTO Upload(id, user_id, value) "
                                       "VALUES(?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                                       "user_id = excluded.user_id, value = excluded.value"));
      q.Bind(1, u.id).Bind(2, ToKey(u.user_id)).Bind(3, uploads::ToStoredText(u));
      return q.Run();
    });
  }

  errors::Error Delete(const std::string& id) override {
    return db_->WriteRelaxed([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("DELETE FROM Upload WHERE id = ?"));
      q.Bind(1, id);
      return q.Run();
    });
  }

 private:
  errors::Result<std::vector<uploads::Upload>> Select(const char* sql,
                                                      std::optional<std::uint64_t> user_id) {
    std::vector<uploads::Upload> out;
    DV_RETURN_IF_ERROR(db_->Read([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare(sql));
      if (user_id) q.Bind(1, ToKey(*user_id));
      for (;;) {
        DV_ASSIGN_OR_RETURN(bool row, q.Step());
        if (!row) return {};
        errors::Result<uploads::Upload> u = uploads::FromStoredText(q.ColumnText(0));
        // A damaged record is an upload the client starts again; the others still resume.
        if (!u.ok()) {
          log::Print("skipping an upload record: " + u.error().message());
          continue;
        }
        out.push_back(std::move(u).value());
      }
    }));
    return out;
  }

  std::shared_ptr<Database> db_;
};

}  // namespace

std::shared_ptr<uploads::Store> NewUploadsBackend(std::shared_ptr<Database> db) {
  return std::make_shared<UploadsBackend>(std::move(db));
}

}  // namespace dirvane::storage::kvstore

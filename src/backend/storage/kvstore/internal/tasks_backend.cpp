// The "Task" table: one row per task record, keyed by its ID, with the owner beside the JSON.
#include <string>
#include <utility>
#include <vector>

#include "backend/log/log.h"
#include "backend/storage/kvstore/internal/backends.h"

namespace dirvane::storage::kvstore {

namespace {

// Each record is stored as text: Save serialises it into the value column and All parses it back,
// while id and user_id are written beside it from the same record. Every method prepares its own
// statement inside a Read or Write callback on the shared Database, so no statement outlives the
// callback that was lent its connection.
class TasksBackend : public tasks::StorageBackend {
 public:
  explicit TasksBackend(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  errors::Result<std::vector<tasks::Record>> All() override {
    std::vector<tasks::Record> records;
    // A failing Prepare or Step leaves the callback first and then All, so a broken scan gives an
    // error, not the records gathered so far.
    DV_RETURN_IF_ERROR(db_->Read([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("SELECT value FROM Task ORDER BY id"));
      for (;;) {
        DV_ASSIGN_OR_RETURN(bool found, q.Step());
        if (!found) return {};
        errors::Result<tasks::Record> r = tasks::FromStoredText(q.ColumnText(0));
        // A damaged record is only a lost line of history; the others still count.
        if (!r.ok()) {
          log::Print("skipping a task record: " + r.error().message());
          continue;
        }
        records.push_back(std::move(r).value());
      }
    }));
    return records;
  }

  errors::Error Save(const tasks::Record& r) override {
    return db_->Write([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q,
                          conn.Prepare("INSERT INTO Task(id, user_id, value) "
                                       "VALUES(?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                                       "user_id = excluded.user_id, value = excluded.value"));
      // Saving an id again keeps one row and replaces both its owner and its text.
      q.Bind(1, r.Id).Bind(2, ToKey(r.UserID)).Bind(3, tasks::ToStoredText(r));
      return q.Run();
    });
  }

  errors::Error Delete(const std::string& id) override {
    return db_->Write([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("DELETE FROM Task WHERE id = ?"));
      // An id without a row deletes nothing, and the row count is not checked, so the caller
      // cannot tell the two cases apart.
      q.Bind(1, id);
      return q.Run();
    });
  }

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace

std::shared_ptr<tasks::StorageBackend> NewTasksBackend(std::shared_ptr<Database> db) {
  return std::make_shared<TasksBackend>(std::move(db));
}

}  // namespace dirvane::storage::kvstore

// The tables "Trash" and "Version": one row per trash entry and per kept version, every field
// a column of its own, since every field is queried or updated.
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backend/storage/kvstore/internal/backends.h"

namespace dirvane::storage::kvstore {

namespace {

// Records trashed items and kept file versions in two tables, linked by the trash id that a
// version row carries while its file is in the trash. Reads go through one helper that runs a
// SELECT and decodes each row; most writes go through another that runs one statement in its own
// transaction. Keeping a version is the exception: it adds one row and drops others in a single
// relaxed transaction. When a tree is moved, trashed or restored, its version rows are updated in
// place by path prefix or trash id. Only records change here, so callers handle the files
// themselves.
constexpr std::string_view kEntryColumns =
    "SELECT id, user_id, path, top, is_dir, size, deleted FROM Trash ";
// VersionRow reads these columns by position, so a change in their order must be made there too.
// The trailing space lets callers append a WHERE or ORDER BY clause directly.
constexpr std::string_view kVersionColumns =
    "SELECT id, path, top, size, modified, trash_id FROM Version ";

recycle::TrashEntry EntryRow(const Stmt& q) {
  recycle::TrashEntry e;
  e.Id = q.ColumnText(0);
  e.UserID = FromKey(q.ColumnInt64(1));
  e.Path = q.ColumnText(2);
  e.Top = q.ColumnText(3);
  e.IsDir = q.ColumnInt64(4) != 0;
  // The size is unsigned but SQLite integers are signed. The casts here and in SaveEntry cancel
  // out: 2^64 - 1 would be stored as -1 and read back unchanged.
  e.Size = static_cast<std::uint64_t>(q.ColumnInt64(5));
  e.Deleted = q.ColumnInt64(6);
  return e;
}

recycle::Version VersionRow(const Stmt& q) {
  recycle::Version v;
  v.Id = q.ColumnText(0);
  v.Path = q.ColumnText(1);
  v.Top = q.ColumnText(2);
  v.Size = static_cast<std::uint64_t>(q.ColumnInt64(3));
  v.Modified = q.ColumnInt64(4);
  v.TrashId = q.ColumnText(5);
  return v;
}

// A path and everything below it, in SQL: "path = ?N OR path begins with ?N || '/'". substr and
// length count characters alike, so the prefix test holds for any text.
constexpr std::string_view kAtOrBelow =
    "(path = ?2 OR (length(path) > length(?2) AND substr(path, 1, length(?2) + 1) = "
    "(CASE WHEN ?2 = '/' THEN '/' ELSE ?2 || '/' END)))";

class RecycleBackend : public recycle::Store {
 public:
  explicit RecycleBackend(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  errors::Error SaveEntry(const recycle::TrashEntry& e) override {
    // OR REPLACE deletes the conflicting row and inserts a new one, so an entry saved again also
    // gets a new rowid, the tie-breaker in the listings.
    return Exec(
        "INSERT OR REPLACE INTO Trash(id, user_id, path, top, is_dir, size, deleted) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)",
        [&](Stmt& q) {
          q.Bind(1, e.Id)
              .Bind(2, ToKey(e.UserID))
              .Bind(3, e.Path)
              .Bind(4, e.Top)
              .Bind(5, std::int64_t{e.IsDir ? 1 : 0})
              .Bind(6, static_cast<std::int64_t>(e.Size))
              .Bind(7, e.Deleted);
        });
  }

  errors::Result<recycle::TrashEntry> GetEntry(const std::string& id) override {
    DV_ASSIGN_OR_RETURN(std::vector<recycle::TrashEntry> rows,
                        Rows<recycle::TrashEntry>(std::string(kEntryColumns) + "WHERE id = ?",
                                                  EntryRow, [&](Stmt& q) { q.Bind(1, id); }));
    // A missing id is an error here, whereas the list methods answer with an empty vector.
    if (rows.empty()) return errors::ErrNotExist;
    return std::move(rows.front());
  }

  errors::Result<std::vector<recycle::TrashEntry>> Entries(std::uint64_t user_id) override {
    // Newest first; rowid decides between entries deleted at the same recorded time, the later
    // insert coming first.
    return Rows<recycle::TrashEntry>(
        std::string(kEntryColumns) + "WHERE user_id = ? ORDER BY deleted DESC, rowid DESC",
        EntryRow, [&](Stmt& q) { q.Bind(1, ToKey(user_id)); });
  }

  errors::Result<std::vector<recycle::TrashEntry>> AllEntries() override {
    // Oldest first and across users, the reverse of the order in Entries.
    return Rows<recycle::TrashEntry>(std::string(kEntryColumns) + "ORDER BY deleted, rowid",
                                     EntryRow, [](Stmt&) {});
  }

  errors::Error DeleteEntry(const std::string& id) override {
    // Removes the Trash row alone. Version rows carrying this trash id stay until they are deleted
    // or restored separately.
    return Exec("DELETE FROM Trash WHERE id = ?", [&](Stmt& q) { q.Bind(1, id); });
  }

  errors::Error SetEntrySize(const std::string& id, std::uint64_t size) override {
    // An id without a row updates nothing and still returns success.
    return Exec("UPDATE Trash SET size = ? WHERE id = ?",
                [&](Stmt& q) { q.Bind(1, static_cast<std::int64_t>(size)).Bind(2, id); });
  }

  errors::Error SaveVersion(const recycle::Version& v) override {
    return db_->Write([&](Conn& conn) { return InsertVersion(conn, v); });
  }

  errors::Error KeepVersion(const recycle::Version& v, std::span<const std::string> drop) override {
    // Relaxed: a power cut that loses this commit leaves a kept file without a record and
    // records of dropped files, both of which the sweep at start-up clears away.
    return db_->WriteRelaxed([&](Conn& conn) -> errors::Error {
      DV_RETURN_IF_ERROR(InsertVersion(conn, v));
      // The deletes follow the insert in the same transaction, so a failure in either keeps the
      // old set intact. An id in drop equal to v.Id would remove the row just written.
      for (const std::string& id : drop) {
        DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("DELETE FROM Version WHERE id = ?"));
        q.Bind(1, id);
        DV_RETURN_IF_ERROR(q.Run());
      }
      return {};
    });
  }

  errors::Result<std::vector<recycle::Version>> Versions(const std::string& path) override {
    return Rows<recycle::Version>(
        std::string(kVersionColumns) +
            "WHERE path = ? AND trash_id = '' ORDER BY modified DESC, rowid DESC",
        VersionRow, [&](Stmt& q) { q.Bind(1, path); });
  }

  errors::Result<std::vector<recycle::Version>> TrashedVersions(
      const std::string& trash_id) override {
    // Sets no order, unlike the other version lists, so callers cannot rely on one.
    return Rows<recycle::Version>(std::string(kVersionColumns) + "WHERE trash_id = ?", VersionRow,
                                  [&](Stmt& q) { q.Bind(1, trash_id); });
  }

  errors::Result<std::vector<recycle::Version>> AllVersions() override {
    // Has no trash_id filter: versions of trashed files are included, oldest first.
    return Rows<recycle::Version>(std::string(kVersionColumns) + "ORDER BY modified, rowid",
                                  VersionRow, [](Stmt&) {});
  }

  errors::Error DeleteVersion(const std::string& id) override {
    return Exec("DELETE FROM Version WHERE id = ?", [&](Stmt& q) { q.Bind(1, id); });
  }

  errors::Error MoveVersions(const std::string& from, const std::string& to) override {
    // With from "/a" and to "/b", length(?2) + 1 is 3, so "/a/x" keeps "/x" and becomes "/b/x".
    // "/ab" is not touched, because its first three characters differ from "/a/". Trashed versions
    // keep their old paths, which RestoreVersions later rewrites. Rows already at the destination
    // are not cleared.
    return Exec(
        "UPDATE Version SET path = ?1 || substr(path, length(?2) + 1) WHERE trash_id = '' "
        "AND " +
            std::string(kAtOrBelow),
        [&](Stmt& q) { q.Bind(1, to).Bind(2, from); });
  }

  errors::Error TrashVersions(const std::string& path, const std::string& trash_id) override {
    // The path is left as it was, since RestoreVersions needs the old prefix to cut it off.
    return Exec(
        "UPDATE Version SET trash_id = ?1 WHERE trash_id = '' AND " + std::string(kAtOrBelow),
        [&](Stmt& q) { q.Bind(1, trash_id).Bind(2, path); });
  }

  errors::Error RestoreVersions(const std::string& trash_id, const std::string& from,
                                const std::string& to) override {
    // Rows are chosen by trash id alone, without a prefix test, so from must be the path they were
    // trashed under: the cut removes length(from) characters whatever they are. "/a/x" restored
    // from "/a" to "/c" becomes "/c/x". Clearing trash_id in the same statement makes the versions
    // visible to Versions again.
    return Exec(
        "UPDATE Version SET path = ?1 || substr(path, length(?2) + 1), trash_id = '' "
        "WHERE trash_id = ?3",
        [&](Stmt& q) { q.Bind(1, to).Bind(2, from).Bind(3, trash_id); });
  }

 private:
  // Runs inside the caller's transaction, which lets SaveVersion commit normally and KeepVersion
  // commit relaxed with the same insert.
  static errors::Error InsertVersion(Conn& conn, const recycle::Version& v) {
    DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("INSERT OR REPLACE INTO Version(id, path, top, size, "
                                             "modified, trash_id) VALUES(?, ?, ?, ?, ?, ?)"));
    q.Bind(1, v.Id)
        .Bind(2, v.Path)
        .Bind(3, v.Top)
        .Bind(4, static_cast<std::int64_t>(v.Size))
        .Bind(5, v.Modified)
        .Bind(6, v.TrashId);
    return q.Run();
  }

  // bind is called before this returns, so the callers' lambdas may capture their arguments by
  // reference.
  template <typename BindFn>
  errors::Error Exec(const std::string& sql, BindFn bind) {
    return db_->Write([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare(sql));
      bind(q);
      return q.Run();
    });
  }

  // The SQL must be a single SELECT, as Database::Read opens no explicit transaction. row has to
  // copy what it needs, because the next Step moves the statement on; a failed step discards the
  // rows gathered so far and returns the error.
  template <typename T, typename RowFn, typename BindFn>
  errors::Result<std::vector<T>> Rows(const std::string& sql, RowFn row, BindFn bind) {
    std::vector<T> out;
    DV_RETURN_IF_ERROR(db_->Read([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare(sql));
      bind(q);
      for (;;) {
        DV_ASSIGN_OR_RETURN(bool found, q.Step());
        if (!found) return {};
        out.push_back(row(q));
      }
    }));
    return out;
  }

  std::shared_ptr<Database> db_;
};

}  // namespace

std::shared_ptr<recycle::Store> NewRecycleBackend(std::shared_ptr<Database> db) {
  return std::make_shared<RecycleBackend>(std::move(db));
}

}  // namespace dirvane::storage::kvstore

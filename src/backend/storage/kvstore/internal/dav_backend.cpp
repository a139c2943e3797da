// The table "DavProp": WebDAV's dead properties, one row per resource path, namespace and name,
// the value the element's XML as sent. Paths are compared as bytes (names need not be UTF-8).
#include <string>
#include <utility>
#include <vector>

#include "backend/storage/kvstore/internal/backends.h"

namespace dirvane::storage::kvstore {
namespace {

// A path and everything below it, bytewise: ?1 the path, ?2 its prefix with the slash, ?3 the
// prefix's length in bytes.
constexpr std::string_view kAtOrBelow =
    "(path = ?1 OR substr(CAST(path AS BLOB), 1, ?3) = CAST(?2 AS BLOB))";

// The root already ends in a slash and is left alone; "/a" becomes "/a/", so a sibling such as
// "/ab" falls outside the prefix test.
std::string PrefixOf(const std::string& path) { return path.ends_with('/') ? path : path + "/"; }

// Fills parameters 1 to 3 of kAtOrBelow, which is why statements containing it number their own
// from 4. The length is in bytes, as the SQL compares blobs.
void BindTree(Stmt& q, const std::string& path, const std::string& prefix) {
  q.Bind(1, path).Bind(2, prefix).Bind(3, static_cast<std::int64_t>(prefix.size()));
}

class DavPropBackend : public dav::PropStore {
 public:
  explicit DavPropBackend(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  errors::Result<std::vector<dav::DeadProp>> Get(const std::string& path) override {
    std::vector<dav::DeadProp> out;
    DV_RETURN_IF_ERROR(db_->Read([&](Conn& conn) -> errors::Error {
      // An upsert leaves an existing row's rowid alone, so a property keeps its place in this
      // order when its value changes. A path without rows gives an empty vector, not an error.
      DV_ASSIGN_OR_RETURN(
          Stmt q,
          conn.Prepare("SELECT ns, name, value FROM DavProp WHERE path = ? ORDER BY rowid"));
      q.Bind(1, path);
      for (;;) {
        DV_ASSIGN_OR_RETURN(bool found, q.Step());
        if (!found) return {};
        out.push_back({q.ColumnText(0), q.ColumnText(1), q.ColumnText(2)});
      }
    }));
    return out;
  }

  errors::Error Apply(const std::string& path, std::span<const dav::PropChange> changes) override {
    // One transaction covers the whole list, applied in order: a failed change undoes those before
    // it, and a later change to the same property wins.
    return db_->Write([&](Conn& conn) -> errors::Error {
      for (const dav::PropChange& c : changes) {
        if (c.remove) {
          // Deleting a property that does not exist matches no row and still succeeds.
          DV_ASSIGN_OR_RETURN(Stmt q,
                              conn.Prepare("DELETE FROM DavProp WHERE path = ? AND ns = ? AND "
                                           "name = ?"));
          q.Bind(1, path).Bind(2, c.prop.ns).Bind(3, c.prop.name);
          DV_RETURN_IF_ERROR(q.Run());
        } else {
          DV_ASSIGN_OR_RETURN(
              Stmt q, conn.Prepare("INSERT INTO DavProp(path, ns, name, value) VALUES(?, ?, ?, ?) "
                                   "ON CONFLICT(path, ns, name) DO UPDATE SET value = "
                                   "excluded.value"));
          q.Bind(1, path).Bind(2, c.prop.ns).Bind(3, c.prop.name).Bind(4, c.prop.xml);
          DV_RETURN_IF_ERROR(q.Run());
        }
      }
      return {};
    });
  }

  errors::Error Move(const std::string& from, const std::string& to) override {
    // Without this test, clearing the destination below would delete the very rows to be moved.
    if (from == to) return {};
    return db_->Write([&](Conn& conn) -> errors::Error {
      // Properties left at the destination would otherwise mix with the arriving ones or collide
      // on path, ns and name.
      DV_RETURN_IF_ERROR(RemoveIn(conn, to));
      const std::string prefix = PrefixOf(from);
      // With from "/a" and to "/b", ?5 is 3: "/a/x" keeps "/x" and becomes "/b/x", while "/a"
      // keeps nothing and becomes "/b". The blob casts make substr count bytes, matching
      // from.size(); the outer cast stores text again, since SQLite never finds a blob equal to a
      // text.
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("UPDATE DavProp SET path = CAST(CAST(?4 AS BLOB) || "
                                               "substr(CAST(path AS BLOB), ?5) AS TEXT) WHERE " +
                                               std::string(kAtOrBelow)));
      BindTree(q, from, prefix);
      q.Bind(4, to).Bind(5, static_cast<std::int64_t>(from.size() + 1));
      return q.Run();
    });
  }

  errors::Error Copy(const std::string& from, const std::string& to) override {
    if (from == to) return {};
    return db_->Write([&](Conn& conn) -> errors::Error {
      DV_RETURN_IF_ERROR(RemoveIn(conn, to));
      const std::string prefix = PrefixOf(from);
      // Paths are rewritten as in Move, but the source rows stay. Inserting in rowid order lets
      // Get list the copies in the order of their originals.
      DV_ASSIGN_OR_RETURN(
          Stmt q, conn.Prepare("INSERT INTO DavProp(path, ns, name, value) SELECT CAST(CAST(?4 AS "
                               "BLOB) || substr(CAST(path AS BLOB), ?5) AS TEXT), ns, name, value "
                               "FROM DavProp WHERE " +
                               std::string(kAtOrBelow) + " ORDER BY rowid"));
      BindTree(q, from, prefix);
      q.Bind(4, to).Bind(5, static_cast<std::int64_t>(from.size() + 1));
      return q.Run();
    });
  }

  errors::Error Remove(const std::string& path) override {
    return db_->Write([&](Conn& conn) { return RemoveIn(conn, path); });
  }

 private:
  // Opens no transaction itself, so Move and Copy can clear the destination inside theirs and get
  // it back if a later step fails.
  static errors::Error RemoveIn(Conn& conn, const std::string& path) {
    DV_ASSIGN_OR_RETURN(Stmt q,
                        conn.Prepare("DELETE FROM DavProp WHERE " + std::string(kAtOrBelow)));
    BindTree(q, path, PrefixOf(path));
    return q.Run();
  }

  std::shared_ptr<Database> db_;
};

}  // namespace

std::shared_ptr<dav::PropStore> NewDavPropBackend(std::shared_ptr<Database> db) {
  return std::make_shared<DavPropBackend>(std::move(db));
}

}  // namespace dirvane::storage::kvstore

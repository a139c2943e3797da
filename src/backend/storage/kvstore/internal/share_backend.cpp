// The "Link" bucket: one row per link keyed by hash, with the queried fields beside the JSON.
// Text compares byte by byte, so ORDER BY hash is the bucket's key order.
#include <string>
#include <utility>
#include <vector>

#include "backend/jsoncodec/jsoncodec.h"
#include "backend/storage/kvstore/internal/backends.h"

namespace dirvane::storage::kvstore {

namespace {

// DecodeRow reads these columns by position: 0 is the JSON, 1 the hash. The trailing space matters
// because Query and One append their clause directly.
constexpr std::string_view kColumns = "SELECT value, hash FROM Link ";

// Everything but the hash comes from the JSON; the hash column overwrites whatever the JSON holds
// for it, so the row's key decides.
errors::Result<share::Link> DecodeRow(const Stmt& row) {
  share::Link link;
  DV_RETURN_IF_ERROR(jsoncodec::DecodeText(row.ColumnText(0), &link));
  link.Hash = row.ColumnText(1);
  return link;
}

// Steps until the statement is done and stops at the first row that fails to step or decode. Rows
// gathered before a failure stay in `out`, but Query then returns the error and drops them.
errors::Error CollectRows(Stmt& q, std::vector<share::Link>* out) {
  for (;;) {
    DV_ASSIGN_OR_RETURN(bool found, q.Step());
    if (!found) return {};
    DV_ASSIGN_OR_RETURN(share::Link link, DecodeRow(q));
    out->push_back(std::move(link));
  }
}

class ShareBackend : public share::StorageBackend {
 public:
  explicit ShareBackend(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  errors::Result<std::vector<share::Link>> All() override {
    return Query(
        "ORDER BY hash", [](Stmt&) {}, /*none_is_error=*/false);
  }

  errors::Result<std::vector<share::Link>> FindByUserID(std::uint64_t id) override {
    return Query(
        "WHERE user_id = ? ORDER BY hash", [&](Stmt& q) { q.Bind(1, ToKey(id)); },
        /*none_is_error=*/true);
  }

  errors::Result<std::vector<share::Link>> Gets(const std::string& path,
                                                std::uint64_t id) override {
    return Query(
        "WHERE path = ? AND user_id = ? ORDER BY hash",
        [&](Stmt& q) { q.Bind(1, path).Bind(2, ToKey(id)); }, /*none_is_error=*/true);
  }

  errors::Result<share::Link> GetByHash(const std::string& hash) override {
    return One("WHERE hash = ?", [&](Stmt& q) { q.Bind(1, hash); });
  }

  errors::Result<share::Link> GetPermanent(const std::string& path, std::uint64_t id) override {
    // Several permanent links may exist for one path and user; the lowest hash in byte order is
    // given, so "k" wins over "m" on each call.
    return One("WHERE path = ? AND expire = 0 AND user_id = ? ORDER BY hash LIMIT 1",
               [&](Stmt& q) { q.Bind(1, path).Bind(2, ToKey(id)); });
  }

  errors::Error Save(const share::Link& l) override {
    // Checked before the write transaction starts, so a refused link takes no write lock.
    if (l.Hash.empty()) return errors::Error::Message("id field must not be a zero value");
    return db_->Write([&](Conn& conn) -> errors::Error {
      // The columns must be rewritten together with the JSON: the queries filter on the columns,
      // while the path and user handed back come from the JSON.
      DV_ASSIGN_OR_RETURN(Stmt q,
                          conn.Prepare("INSERT INTO Link(hash, path, user_id, expire, value) "
                                       "VALUES(?, ?, ?, ?, ?) ON CONFLICT(hash) DO UPDATE SET "
                                       "path = excluded.path, user_id = excluded.user_id, "
                                       "expire = excluded.expire, value = excluded.value"));
      q.Bind(1, l.Hash)
          .Bind(2, l.Path)
          .Bind(3, ToKey(l.UserID))
          .Bind(4, l.Expire)
          .Bind(5, jsoncodec::Serialize(share::ToJson(l)));
      return q.Run();
    });
  }

  errors::Error Delete(const std::string& hash) override {
    return db_->Write([&](Conn& conn) -> errors::Error {
      // Deleting a hash that has no row changes nothing and still succeeds.
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare("DELETE FROM Link WHERE hash = ?"));
      q.Bind(1, hash);
      return q.Run();
    });
  }

 private:
  // `bind` must fill each placeholder in `tail`, counted from 1. With `none_is_error`, an empty
  // result becomes ErrNotExist; All passes false and gives an empty list.
  template <typename BindFn>
  errors::Result<std::vector<share::Link>> Query(std::string_view tail, BindFn bind,
                                                 bool none_is_error) {
    std::vector<share::Link> links;
    DV_RETURN_IF_ERROR(db_->Read([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare(std::string(kColumns) + std::string(tail)));
      bind(q);
      return CollectRows(q, &links);
    }));
    if (none_is_error && links.empty()) return errors::ErrNotExist;
    return links;
  }

  // The callback can return only an error, so the link leaves it through a vector. A missing row
  // returns ErrNotExist, so on success front() has an element.
  template <typename BindFn>
  errors::Result<share::Link> One(std::string_view tail, BindFn bind) {
    std::vector<share::Link> links;
    DV_RETURN_IF_ERROR(db_->Read([&](Conn& conn) -> errors::Error {
      DV_ASSIGN_OR_RETURN(Stmt q, conn.Prepare(std::string(kColumns) + std::string(tail)));
      bind(q);
      DV_ASSIGN_OR_RETURN(bool found, q.Step());
      if (!found) return errors::ErrNotExist;
      DV_ASSIGN_OR_RETURN(share::Link link, DecodeRow(q));
      links.push_back(std::move(link));
      return {};
    }));
    return std::move(links.front());
  }

  std::shared_ptr<Database> db_;
};

}  // namespace

std::shared_ptr<share::StorageBackend> NewShareBackend(std::shared_ptr<Database> db) {
  return std::make_shared<ShareBackend>(std::move(db));
}

}  // namespace dirvane::storage::kvstore

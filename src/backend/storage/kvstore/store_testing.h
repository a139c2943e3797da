// Test support for the back ends: a store over a fresh database file, and small records to
// put in it.
#ifndef DIRVANE_BACKEND_STORAGE_KVSTORE_STORE_TESTING_H_
#define DIRVANE_BACKEND_STORAGE_KVSTORE_STORE_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/share/share.h"
#include "backend/storage/kvstore/kvstore.h"
#include "backend/storage/kvstore/kvstore_testing.h"
#include "backend/strings/strings.h"
#include "backend/users/users.h"

namespace dirvane::storage::kvstore::testing {

// The store's clock, so that a time read before a change is never after the one it notes.
inline std::int64_t Now() { return strings::NowUnix(); }

// A user record with only a name, a password hash and the given ID (0: the store assigns one).
inline users::User NewUser(const std::string& name, std::uint64_t id = 0) {
  users::User u;
  u.ID = id;
  u.Username = name;
  u.Password = "$2a$10$hash-of-" + name;
  return u;
}

// A link record of `user` to `path`, expiring at `expire` (0: never).
inline share::Link NewLink(const std::string& hash, const std::string& path, std::uint64_t user,
                           std::int64_t expire = 0) {
  share::Link l;
  l.Hash = hash;
  l.Path = path;
  l.UserID = user;
  l.Expire = expire;
  return l;
}

// A store over a database file of its own, reopened at will.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    store_ = {};
    db_.reset();
    auto db = Open(path_);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
    auto store = NewStorage(db_);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = *store;
  }

  // Saves users in order, checking each succeeds.
  void SaveAll(std::vector<users::User> list) {
    for (users::User& u : list) ASSERT_TRUE(store_.Users->Save(u).ok()) << u.Username;
  }

  std::vector<std::uint64_t> Ids() {
    auto list = store_.Users->Gets("");
    EXPECT_TRUE(list.ok()) << list.error().message();
    std::vector<std::uint64_t> ids;
    if (list.ok()) {
      for (const auto& u : *list) ids.push_back(u.ID);
    }
    return ids;
  }

  std::string NameOf(std::uint64_t id) {
    auto u = store_.Users->Get("", id);
    return u.ok() ? u->Username : "<" + u.error().message() + ">";
  }

  // The link keys as they are in the file, with no sweep in between.
  std::vector<std::string> StoredHashes() {
    std::vector<std::string> hashes;
    for (const auto& row : Sql(path_, "SELECT hash FROM Link ORDER BY hash")) {
      hashes.push_back(row[0]);
    }
    return hashes;
  }

  TempDir dir_;
  std::string path_ = (dir_ / "dirvane.db");
  std::shared_ptr<Database> db_;
  Storage store_;
};

}  // namespace dirvane::storage::kvstore::testing

#endif  // DIRVANE_BACKEND_STORAGE_KVSTORE_STORE_TESTING_H_

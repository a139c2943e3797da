// Opening the database file: creation mode, the process lock, files that are not databases,
// and what opening writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "backend/storage/kvstore/kvstore.h"
#include "backend/storage/kvstore/kvstore_testing.h"

namespace dirvane::storage::kvstore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::Sql;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

using Rows = std::vector<std::vector<std::string>>;

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
// 0100600 becomes 0600. If stat fails, the zeroed struct yields 0 and the failure is recorded
// here.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every row of every table, plus the schema itself, in a fixed order.
Rows Dump(const std::string& path) {
  Rows all = Sql(path, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  for (const auto& table : Sql(path,
                               "SELECT name FROM sqlite_master WHERE type = 'table' "
                               "ORDER BY name")) {
    // Ordering by rowid works for each of these tables because the schema declares none of them
    // WITHOUT ROWID.
    for (auto row : Sql(path, "SELECT * FROM \"" + table[0] + "\" ORDER BY rowid")) {
      // The table name in front keeps equal rows of different tables apart and lets a caller find
      // a row, such as config, version, 7.
      row.insert(row.begin(), table[0]);
      all.push_back(std::move(row));
    }
  }
  return all;
}

TEST(OpenTest, CreatesPrivateFilesAndTheEmptyLayout) {
  TempDir dir;
  const std::string path = (dir / "new.db");
  // With no mask at all, any mode but the one asked for would show.
  const mode_t old_mask = ::umask(0);
  auto db = Open(path);
  ASSERT_TRUE(db.ok()) << db.error().message();
  // A write makes SQLite create its side files while the database is open.
  auto store = NewStorage(*db);
  ::umask(old_mask);
  ASSERT_TRUE(store.ok()) << store.error().message();

  // Open passes 0600 when it creates the file, and SQLite gives the "-wal" and "-shm" files the
  // mode of the database they belong to.
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(path + "-wal"), 0600);
  EXPECT_EQ(ModeOf(path + "-shm"), 0600);
  EXPECT_THAT(Sql(path, "PRAGMA journal_mode"), ElementsAre(ElementsAre("wal")));
  // Two separate versions are kept: this one appears in config once NewStorage has run, while the
  // one in meta comes from the schema that Open executes.
  EXPECT_THAT(Sql(path, "SELECT key, value FROM config"), ElementsAre(ElementsAre("version", "2")));
  EXPECT_THAT(Sql(path, "SELECT key, value FROM meta ORDER BY key"),
              ElementsAre(ElementsAre("Link.encoding", "json"),
                          ElementsAre("User.encoding", "json"), ElementsAre("version", "1")));
  // The indexes SQLite makes by itself for TEXT primary keys and UNIQUE columns have a null sql,
  // so the condition leaves only those the schema creates by name.
  EXPECT_THAT(Sql(path, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
              UnorderedElementsAre(ElementsAre("Link_path"), ElementsAre("Link_user_id"),
                                   ElementsAre("Trash_user_id"), ElementsAre("Version_path"),
                                   ElementsAre("Upload_user_id")));
}

TEST(OpenTest, NewFileHoldsOnlyTheLayerVersionUntilTheStoreIsBuilt) {
  TempDir dir;
  const std::string path = (dir / "bare.db");
  {
    // The only reference to the database goes at the end of this block, which closes its
    // connections and then releases the lock before the file is inspected.
    auto db = Open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
  }
  EXPECT_THAT(Sql(path, "SELECT * FROM config"), IsEmpty());
  EXPECT_THAT(Sql(path, "SELECT * FROM User"), IsEmpty());
  EXPECT_THAT(Sql(path, "SELECT * FROM Link"), IsEmpty());
  EXPECT_THAT(Sql(path, "SELECT value FROM meta WHERE key = 'version'"),
              ElementsAre(ElementsAre("1")));
}

TEST(OpenTest, ReopeningRewritesTheVersionAndNothingElse) {
  TempDir dir;
  const std::string path = (dir / "reopen.db");
  {
    auto db = Open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto store = NewStorage(*db);
    ASSERT_TRUE(store.ok()) << store.error().message();
    users::User u;
    u.Username = "admin";
    u.Password = "hash";
    ASSERT_TRUE(store->Users->Save(u).ok());
    share::Link l;
    l.Hash = "abc";
    l.Path = "/docs";
    l.UserID = 1;
    ASSERT_TRUE(store->Share->Save(l).ok());
    auth::ProxyAuth proxy;
    proxy.Header = "X-User";
    ASSERT_TRUE(store->Auth->Save(proxy).ok());
  }
  // A value other than 2 makes the rewrite visible; with 2 left in place, a reopening that wrote
  // nothing would look the same.
  Sql(path, "UPDATE config SET value = '7' WHERE key = 'version'");
  Rows before = Dump(path);

  {
    auto db = Open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto store = NewStorage(*db);
    ASSERT_TRUE(store.ok()) << store.error().message();
  }
  Rows after = Dump(path);

  EXPECT_THAT(Sql(path, "SELECT value FROM config WHERE key = 'version'"),
              ElementsAre(ElementsAre("2")));
  // Corrects the one expected difference in the earlier dump. Rows of config have three cells:
  // table name, key and value. The version row of meta starts with "meta", so it stays as it was
  // and must match exactly.
  for (auto& row : before) {
    if (row.size() == 3 && row[0] == "config" && row[1] == "version") row[2] = "2";
  }
  EXPECT_EQ(after, before);
}

TEST(OpenTest, SecondOpenWaitsForTheLockThenFails) {
  TempDir dir;
  const std::string path = (dir / "locked.db");
  auto first = Open(path);
  ASSERT_TRUE(first.ok()) << first.error().message();

  // A second open file description conflicts with the first one's flock even in this process.
  const auto timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  // The lock is tried at once and then about every 15 ms, with the last sleep cut to the time
  // remaining, so the attempt gives up soon after 200 ms.
  auto second = Open(path, timeout);
  const auto waited = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "timeout: database " + path + " is locked by another process");
  EXPECT_GE(waited, timeout);
  // The upper bound is loose enough for a slow machine and only rules out a wait that ignores the
  // timeout passed in.
  EXPECT_LT(waited, std::chrono::seconds(3));

  // The failed attempt left the holder's database working.
  auto store = NewStorage(*first);
  ASSERT_TRUE(store.ok()) << store.error().message();
  settings::Server server;
  EXPECT_TRUE((*store).Settings->SaveServer(server).ok());
}

TEST(OpenTest, WaitingOpenSucceedsOnceTheHolderCloses) {
  TempDir dir;
  const std::string path = (dir / "handover.db");
  auto first = Open(path);
  ASSERT_TRUE(first.ok()) << first.error().message();

  auto waiting =
      std::async(std::launch::async, [&] { return Open(path, std::chrono::seconds(20)); });
  // Give the waiter time to find the file locked, so the retry is what lets it in.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Drops the only reference to the first database, whose destructor closes the descriptor holding
  // the flock. The waiter polls for the lock, so it gets in on one of its next tries, well within
  // its 20 seconds.
  first.value().reset();

  auto second = waiting.get();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE(NewStorage(*second).ok());
}

TEST(OpenTest, FileThatIsNotADatabaseFailsAndIsLeftAlone) {
  const struct {
    const char* name;
    std::string content;
  } kCases[] = {
      {"short", "hello"},
      {"page-sized", std::string(4096, 'x')},
      {"text",
       [] {
         // Each line is 23 bytes, so this case makes 500 × 23 = 11,500 bytes, more than two pages
         // of 4096. The other cases are a file shorter than SQLite's 100-byte header and one of
         // exactly 4096 bytes.
         std::string s;
         for (int i = 0; i < 500; ++i) s += "this is not a database\n";
         return s;
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir / "garbage.db");
    {
      std::ofstream out(path, std::ios::binary);
      out << c.content;
    }
    // Open takes the lock and then reads sqlite_master, which fails here. That read has to come
    // before the switch to WAL and the schema, which would write to the file.
    auto db = Open(path);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message(), "file is not a database");
    EXPECT_EQ(ReadFile(path), c.content);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    // No "-wal", "-shm" or journal file may be left beside a file that was refused.
    EXPECT_THAT(names, ElementsAre("garbage.db"));
    // The failure released the lock.
    auto again = Open(path, std::chrono::milliseconds(0));
    ASSERT_FALSE(again.ok());
    // A zero timeout allows a single try at the lock. If the failed open still held it, the
    // message would be the timeout instead.
    EXPECT_EQ(again.error().message(), "file is not a database");
  }
}

TEST(OpenTest, MissingDirectoryIsAHostError) {
  TempDir dir;
  auto db = Open((dir / "no/such/dir.db"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), errors::Kind::kHost);
  // O_CREAT makes the file but not its parent directories, so open(2) fails before SQLite is
  // involved, and its errno must reach the caller.
  EXPECT_EQ(db.error().errnum(), ENOENT);
}

}  // namespace
}  // namespace dirvane::storage::kvstore

// The users back end through the store facade over a real database file: IDs, records, names,
// field updates, deletion, password changes, and edits of the file from outside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/storage/kvstore/kvstore.h"
#include "backend/storage/kvstore/store_testing.h"

namespace dirvane::storage::kvstore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::NewUser;
using testing::Now;
using testing::Sql;
using testing::StoreTest;

TEST_F(StoreTest, IdsCountUpAndAreNeverGivenOutTwice) {
  SaveAll({NewUser("admin"), NewUser("bob")});
  EXPECT_EQ(Ids(), (std::vector<std::uint64_t>{1, 2}));

  ASSERT_TRUE(store_.Users->Delete(std::uint64_t{2}).ok());
  users::User carol = NewUser("carol");
  ASSERT_TRUE(store_.Users->Save(carol).ok());
  EXPECT_EQ(carol.ID, 3u);

  // The counter is in the file, not in this process.
  ASSERT_TRUE(store_.Users->Delete(std::uint64_t{3}).ok());
  Reopen();
  users::User dave = NewUser("dave");
  ASSERT_TRUE(store_.Users->Save(dave).ok());
  EXPECT_EQ(dave.ID, 4u);
}

TEST_F(StoreTest, ExplicitIdsAreKeptAndSkippedByAssignment) {
  SaveAll({NewUser("admin"), NewUser("imported", 2)});
  // Assignment steps over the explicit ID instead of overwriting that user.
  users::User next = NewUser("next");
  ASSERT_TRUE(store_.Users->Save(next).ok());
  EXPECT_EQ(next.ID, 3u);
  EXPECT_EQ(NameOf(2), "imported");

  // An explicit ID does not move the counter: once it is gone, numbering goes on from 3.
  SaveAll({NewUser("far", 10)});
  ASSERT_TRUE(store_.Users->Delete(std::uint64_t{10}).ok());
  users::User after = NewUser("after");
  ASSERT_TRUE(store_.Users->Save(after).ok());
  EXPECT_EQ(after.ID, 4u);
}

TEST_F(StoreTest, IdsAreUnsignedSixtyFourBit) {
  const std::uint64_t big = (std::uint64_t{1} << 63) + 5;
  SaveAll({NewUser("admin"), NewUser("big", big), NewUser("seven", 7)});
  EXPECT_EQ(Ids(), (std::vector<std::uint64_t>{1, 7, big}));
  EXPECT_EQ(NameOf(big), "big");
  users::User next = NewUser("next");
  ASSERT_TRUE(store_.Users->Save(next).ok());
  EXPECT_EQ(next.ID, big + 1);
}

TEST_F(StoreTest, UserRecordRoundTrips) {
  users::User u = NewUser("alice");
  u.Scope = "/alice";
  u.Locale = "de";
  u.LockPassword = true;
  u.ViewMode = "mosaic";
  u.SingleClick = true;
  u.Perm.Admin = true;
  u.Perm.Download = true;
  u.Commands = {"ls", "git"};
  u.Sorting = {"size", true};
  rules::Rule rule;
  rule.Regex = true;
  rule.Regexp = rules::Regexp("\\.secret$");
  u.Rules = {rule};
  u.HideDotfiles = true;
  u.DateFormat = true;
  ASSERT_TRUE(store_.Users->Save(u).ok());

  for (const users::UserRef& ref : {users::UserRef{std::string("alice")}, users::UserRef{u.ID}}) {
    auto got = store_.Users->Get("", ref);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->ID, 1u);
    EXPECT_EQ(got->Password, u.Password);
    EXPECT_EQ(got->Scope, "/alice");
    EXPECT_EQ(got->Locale, "de");
    EXPECT_TRUE(got->LockPassword);
    EXPECT_EQ(got->ViewMode, "mosaic");
    EXPECT_TRUE(got->SingleClick);
    EXPECT_TRUE(got->Perm.Admin);
    EXPECT_FALSE(got->Perm.Execute);
    EXPECT_TRUE(got->Perm.Download);
    EXPECT_THAT(got->Commands, ElementsAre("ls", "git"));
    EXPECT_EQ(got->Sorting.By, "size");
    EXPECT_TRUE(got->Sorting.Asc);
    ASSERT_EQ(got->Rules.size(), 1u);
    ASSERT_TRUE(got->Rules[0].Regexp.has_value());
    EXPECT_EQ(got->Rules[0].Regexp->Raw, "\\.secret$");
    EXPECT_TRUE(got->HideDotfiles);
    EXPECT_TRUE(got->DateFormat);
  }

  EXPECT_EQ(store_.Users->Get("", std::string("nobody")).error().message(),
            "the resource does not exist");
  EXPECT_TRUE(errors::IsNotExist(store_.Users->Get("", std::uint64_t{99}).error()));
  EXPECT_EQ(store_.Users->Get("", users::UserRef{}).error().message(), "invalid data type");
  EXPECT_THAT(Sql(path_, "SELECT id, username FROM User"), ElementsAre(ElementsAre("1", "alice")));
}

TEST_F(StoreTest, NoUsersIsAnEmptyList) { EXPECT_THAT(Ids(), IsEmpty()); }

TEST_F(StoreTest, TakenNamesAreRefusedWithoutLosingAnyone) {
  SaveAll({NewUser("admin"), NewUser("bob")});

  users::User dup = NewUser("admin");
  errors::Error err = store_.Users->Save(dup);
  EXPECT_TRUE(errors::IsExist(err));
  EXPECT_EQ(err.message(), "the resource already exists");
  EXPECT_EQ(dup.ID, 0u) << "a user that was not stored got an ID";

  // Saving under an existing ID with another user's name must not remove that other user.
  users::User clash = NewUser("admin", 2);
  EXPECT_TRUE(errors::IsExist(store_.Users->Save(clash)));
  EXPECT_EQ(NameOf(1), "admin");
  EXPECT_EQ(NameOf(2), "bob");

  // The field-less update is a save.
  users::User bob = NewUser("admin", 2);
  EXPECT_TRUE(errors::IsExist(store_.Users->Update(bob)));

  // The refused saves used up no numbers.
  users::User carol = NewUser("carol");
  ASSERT_TRUE(store_.Users->Save(carol).ok());
  EXPECT_EQ(carol.ID, 3u);

  // Saving under an existing ID replaces that record and its name.
  users::User renamed = NewUser("bobby", 2);
  ASSERT_TRUE(store_.Users->Save(renamed).ok());
  EXPECT_EQ(NameOf(2), "bobby");
  EXPECT_TRUE(errors::IsNotExist(store_.Users->Get("", std::string("bob")).error()));
}

TEST_F(StoreTest, FieldUpdateWritesOnlyTheNamedFields) {
  SaveAll({NewUser("admin"), NewUser("bob")});
  users::User change = NewUser("ignored", 2);
  change.Password = "new-hash";
  change.Locale = "fr";
  change.Perm.Admin = true;

  ASSERT_TRUE(store_.Users->Update(change, {"Password", "Perm"}).ok());
  auto got = store_.Users->Get("", std::uint64_t{2});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Username, "bob");
  EXPECT_EQ(got->Password, "new-hash");
  EXPECT_TRUE(got->Perm.Admin);
  EXPECT_EQ(got->Locale, "");

  // "Fs" names a field that is never stored: accepted, nothing written.
  ASSERT_TRUE(store_.Users->Update(change, {"Fs"}).ok());
  EXPECT_EQ(NameOf(2), "bob");

  // The user name column follows the record, so the new name finds the user.
  change.Username = "robert";
  ASSERT_TRUE(store_.Users->Update(change, {"Username"}).ok());
  EXPECT_EQ(NameOf(2), "robert");
  EXPECT_TRUE(errors::IsNotExist(store_.Users->Get("", std::string("bob")).error()));
}

TEST_F(StoreTest, FieldUpdateFailures) {
  SaveAll({NewUser("admin"), NewUser("bob")});

  users::User taken = NewUser("admin", 2);
  errors::Error err = store_.Users->Update(taken, {"Username"});
  EXPECT_EQ(err.kind(), errors::Kind::kStoreAlreadyExists);
  EXPECT_EQ(err.message(), "already exists");
  EXPECT_FALSE(errors::IsExist(err));
  EXPECT_EQ(NameOf(2), "bob");

  users::User missing = NewUser("ghost", 99);
  err = store_.Users->Update(missing, {"Locale"});
  EXPECT_EQ(err.kind(), errors::Kind::kStoreNotFound);
  EXPECT_EQ(err.message(), "not found");

  // Fields before the bad name stay written, those after it are not reached.
  users::User change = NewUser("bob", 2);
  change.Locale = "it";
  change.Scope = "/elsewhere";
  err = store_.Users->Update(change, {"Locale", "Nickname", "Scope"});
  EXPECT_EQ(err.message(), "invalid field: Nickname");
  auto got = store_.Users->Get("", std::uint64_t{2});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Locale, "it");
  EXPECT_EQ(got->Scope, "");
}

TEST_F(StoreTest, LastUpdateFollowsSuccessfulUpdatesOnly) {
  SaveAll({NewUser("admin"), NewUser("bob")});
  EXPECT_EQ(store_.Users->LastUpdate(2), 0);

  users::User taken = NewUser("admin", 2);
  EXPECT_FALSE(store_.Users->Update(taken, {"Username"}).ok());
  EXPECT_EQ(store_.Users->LastUpdate(2), 0);

  const std::int64_t before = Now();
  users::User bob = NewUser("bob", 2);
  ASSERT_TRUE(store_.Users->Update(bob, {"Password"}).ok());
  EXPECT_GE(store_.Users->LastUpdate(2), before);
  EXPECT_EQ(store_.Users->LastUpdate(1), 0);
}

TEST_F(StoreTest, Deletion) {
  SaveAll({NewUser("admin"), NewUser("bob"), NewUser("carol")});

  for (const users::UserRef& first :
       {users::UserRef{std::string("admin")}, users::UserRef{std::uint64_t{1}}}) {
    EXPECT_EQ(store_.Users->Delete(first).message(), "user with id 1 can't be deleted");
  }
  EXPECT_EQ(NameOf(1), "admin");

  errors::Error err = store_.Users->Delete(std::uint64_t{99});
  EXPECT_EQ(err.kind(), errors::Kind::kStoreNotFound);
  EXPECT_EQ(err.message(), "not found");
  err = store_.Users->Delete(std::string("ghost"));
  EXPECT_TRUE(errors::IsNotExist(err));
  EXPECT_EQ(err.message(), "the resource does not exist");

  ASSERT_TRUE(store_.Users->Delete(std::string("bob")).ok());
  ASSERT_TRUE(store_.Users->Delete(std::uint64_t{3}).ok());
  EXPECT_EQ(Ids(), (std::vector<std::uint64_t>{1}));
}

TEST_F(StoreTest, PasswordChangesAreNotedBesideTheRecord) {
  SaveAll({NewUser("admin"), NewUser("bob"), NewUser("carol")});
  auto changed_at = [&](std::uint64_t id) {
    auto u = store_.Users->Get("", id);
    EXPECT_TRUE(u.ok());
    return u.ok() ? u->PasswordChangedAt : -1;
  };
  // New accounts have no change to note.
  EXPECT_EQ(changed_at(2), 0);

  const std::int64_t before = Now();
  users::User bob = NewUser("bob", 2);
  bob.Password = "$2b$10$another-hash-of-the-same-length-as-a-bcrypt-hash-is.xx";
  ASSERT_TRUE(store_.Users->Update(bob, {"Password"}).ok());
  EXPECT_GE(changed_at(2), before);
  EXPECT_EQ(changed_at(3), 0);
  // Whole-record saves count when the hash differs, and only then.
  users::User carol = *store_.Users->Get("", std::uint64_t{3});
  carol.Locale = "fr";
  ASSERT_TRUE(store_.Users->Update(carol).ok());
  EXPECT_EQ(changed_at(3), 0);
  carol.Password = bob.Password;
  ASSERT_TRUE(store_.Users->Update(carol).ok());
  EXPECT_GE(changed_at(3), before);

  // The time survives a restart, and Gets carries it too; the record's JSON stays as it was.
  Reopen();
  auto all = store_.Users->Gets("");
  ASSERT_TRUE(all.ok());
  EXPECT_GE((*all)[1].PasswordChangedAt, before);
  for (const auto& row : Sql(path_, "SELECT value FROM User")) {
    EXPECT_EQ(row[0].find("hanged"), std::string::npos) << row[0];
  }

  // Removing an account notes it for its ID, so that an account saved later under that ID
  // does not inherit older sessions.
  ASSERT_TRUE(store_.Users->Delete(std::string("bob")).ok());
  ASSERT_TRUE(store_.Users->Delete(std::uint64_t{3}).ok());
  users::User again = NewUser("dave", 3);
  ASSERT_TRUE(store_.Users->Save(again).ok());
  EXPECT_GE(changed_at(3), before);
  EXPECT_THAT(Sql(path_, "SELECT user_id FROM UserPassword ORDER BY user_id"),
              ElementsAre(ElementsAre("2"), ElementsAre("3")));
}

TEST_F(StoreTest, UsersAreReadAgainWheneverTheFileMayHaveChanged) {
  users::User u = NewUser("ann");
  ASSERT_TRUE(store_.Users->Save(u).ok());
  const std::optional<std::uint64_t> first = store_.Users->ChangeStamp();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(NameOf(u.ID), "ann");
  ASSERT_THAT(Ids(), ElementsAre(u.ID));
  // Reads move nothing.
  EXPECT_EQ(store_.Users->ChangeStamp(), first);

  // A write by another connection, as a hand-made edit while the server runs, is seen by the
  // very next read, whether by ID, by name or in the list.
  Sql(path_, "UPDATE User SET username = 'bea', value = json_set(value, '$.username', 'bea')");
  EXPECT_NE(store_.Users->ChangeStamp(), first);
  EXPECT_EQ(NameOf(u.ID), "bea");
  EXPECT_TRUE(store_.Users->Get("", std::string("bea")).ok());
  EXPECT_FALSE(store_.Users->Get("", std::string("ann")).ok());
  Sql(path_, "DELETE FROM User");
  EXPECT_THAT(Ids(), IsEmpty());
  EXPECT_FALSE(store_.Users->Get("", u.ID).ok());

  // So are changes through the facade.
  users::User cid = NewUser("cid");
  ASSERT_TRUE(store_.Users->Save(cid).ok());
  ASSERT_EQ(NameOf(cid.ID), "cid");
  const std::optional<std::uint64_t> saved = store_.Users->ChangeStamp();
  cid.Username = "dan";
  ASSERT_TRUE(store_.Users->Update(cid, {"Username"}).ok());
  EXPECT_NE(store_.Users->ChangeStamp(), saved);
  EXPECT_EQ(NameOf(cid.ID), "dan");
  ASSERT_TRUE(store_.Users->Delete(cid.ID).ok());
  EXPECT_THAT(Ids(), IsEmpty());
}

// Runs `sql` on the file from another process, as a hand-made edit would.
void SqlFromAnotherProcess(const std::string& db_path, const std::string& sql) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execlp("sqlite3", "sqlite3", "-bail", "-cmd", ".timeout 5000", db_path.c_str(), sql.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql;
}

TEST_F(StoreTest, WritesAreSeenWhileOtherThreadsRead) {
  users::User u = NewUser("n0");
  ASSERT_TRUE(store_.Users->Save(u).ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) (void)store_.Users->Get("", u.ID);
    });
  }
  // Each edit from outside must be what the next read gives, however the readers' reads
  // interleave with the other process's write: it becomes visible to readers only at its very
  // end, after the last change event it causes.
  std::vector<std::string> seen;
  for (int i = 1; i <= 100; ++i) {
    const std::string name = "n" + std::to_string(i);
    SqlFromAnotherProcess(path_, "UPDATE User SET username = '" + name +
                                     "', value = json_set(value, '$.username', '" + name + "')");
    seen.push_back(NameOf(u.ID) == name ? "" : name);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_THAT(seen, ::testing::Each(""));
}

}  // namespace
}  // namespace dirvane::storage::kvstore

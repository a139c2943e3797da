// The four back ends, exercised through the store facades over a real database file.
#include "backend/storage/kvstore/kvstore.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/storage/kvstore/kvstore_testing.h"

namespace dirvane::storage::kvstore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Sql;
using testing::TempDir;

// The store's clock: time() may trail the precise clock by a tick, so a second read from the
// precise one can be ahead of a time the store notes after it.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

users::User NewUser(const std::string& name, std::uint64_t id = 0) {
  users::User u;
  u.ID = id;
  u.Username = name;
  u.Password = "$2a$10$hash-of-" + name;
  return u;
}

share::Link NewLink(const std::string& hash, const std::string& path, std::uint64_t user,
                    std::int64_t expire = 0) {
  share::Link l;
  l.Hash = hash;
  l.Path = path;
  l.UserID = user;
  l.Expire = expire;
  return l;
}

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

std::vector<std::string> HashesOf(const std::vector<share::Link>& links) {
  std::vector<std::string> hashes;
  for (const auto& l : links) hashes.push_back(l.Hash);
  return hashes;
}

// --- Users ---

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

// --- Share links ---

TEST_F(StoreTest, ExpiredLinksAreSweptOnRead) {
  const std::int64_t now = Now();
  for (const auto& l : {NewLink("A", "/a", 7, now - 100), NewLink("B", "/b", 7, now),
                        NewLink("C", "/c", 7, now + 3600), NewLink("D", "/d", 8)}) {
    ASSERT_TRUE(store_.Share->Save(l).ok());
  }

  auto mine = store_.Share->FindByUserID(7);
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_THAT(HashesOf(*mine), ElementsAre("C"));
  // An expiry equal to the current second counts as expired too.
  EXPECT_THAT(StoredHashes(), ElementsAre("C", "D"));

  ASSERT_TRUE(store_.Share->Save(NewLink("E", "/c", 7, now - 1)).ok());
  auto gets = store_.Share->Gets("/c", 7);
  ASSERT_TRUE(gets.ok()) << gets.error().message();
  EXPECT_THAT(HashesOf(*gets), ElementsAre("C"));
  EXPECT_THAT(StoredHashes(), ElementsAre("C", "D"));

  ASSERT_TRUE(store_.Share->Save(NewLink("F", "/f", 7, now - 1)).ok());
  EXPECT_TRUE(errors::IsNotExist(store_.Share->GetByHash("F").error()));
  EXPECT_THAT(StoredHashes(), ElementsAre("C", "D"));

  ASSERT_TRUE(store_.Share->Save(NewLink("G", "/g", 9, now - 1)).ok());
  auto all = store_.Share->All();
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(HashesOf(*all), ElementsAre("C", "D"));
  EXPECT_THAT(StoredHashes(), ElementsAre("C", "D"));
}

TEST_F(StoreTest, LinksComeInByteOrderOfTheirHash) {
  auto empty = store_.Share->All();
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, IsEmpty());

  for (const char* hash : {"b", "\xc3\xa9", "a", "C", "a1"}) {
    ASSERT_TRUE(store_.Share->Save(NewLink(hash, "/x", 1)).ok());
  }
  auto all = store_.Share->All();
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(HashesOf(*all), ElementsAre("C", "a", "a1", "b", "\xc3\xa9"));
}

TEST_F(StoreTest, LinkQueries) {
  const std::uint64_t big = (std::uint64_t{1} << 63) + 3;
  const std::int64_t later = Now() + 3600;
  for (const auto& l : {NewLink("m", "/x", 7), NewLink("k", "/x", 7), NewLink("a", "/x", 7, later),
                        NewLink("z", "/y", 7), NewLink("q", "/x", 8), NewLink("w", "/x", big)}) {
    ASSERT_TRUE(store_.Share->Save(l).ok()) << l.Hash;
  }

  auto permanent = store_.Share->GetPermanent("/x", 7);
  ASSERT_TRUE(permanent.ok()) << permanent.error().message();
  EXPECT_EQ(permanent->Hash, "k");
  EXPECT_TRUE(errors::IsNotExist(store_.Share->GetPermanent("/x", 9).error()));
  EXPECT_TRUE(errors::IsNotExist(store_.Share->GetPermanent("/nothing", 7).error()));

  auto gets = store_.Share->Gets("/x", 7);
  ASSERT_TRUE(gets.ok());
  EXPECT_THAT(HashesOf(*gets), ElementsAre("a", "k", "m"));
  EXPECT_TRUE(errors::IsNotExist(store_.Share->Gets("/z", 7).error()));

  auto owned = store_.Share->FindByUserID(7);
  ASSERT_TRUE(owned.ok());
  EXPECT_THAT(HashesOf(*owned), ElementsAre("a", "k", "m", "z"));
  auto by_big = store_.Share->FindByUserID(big);
  ASSERT_TRUE(by_big.ok());
  EXPECT_THAT(HashesOf(*by_big), ElementsAre("w"));
  EXPECT_EQ((*by_big)[0].UserID, big);
  EXPECT_TRUE(errors::IsNotExist(store_.Share->FindByUserID(42).error()));
}

TEST_F(StoreTest, LinkSaveReplacesAndDeleteForgets) {
  share::Link l = NewLink("h1", "/old", 7);
  l.PasswordHash = "$2a$10$pw";
  l.Token = "tok";
  ASSERT_TRUE(store_.Share->Save(l).ok());
  auto got = store_.Share->GetByHash("h1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->PasswordHash, "$2a$10$pw");
  EXPECT_EQ(got->Token, "tok");

  // The replacement moves the link in every query, not only in its JSON.
  ASSERT_TRUE(store_.Share->Save(NewLink("h1", "/new", 8)).ok());
  got = store_.Share->GetByHash("h1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Path, "/new");
  EXPECT_EQ(got->PasswordHash, "");
  EXPECT_TRUE(errors::IsNotExist(store_.Share->Gets("/old", 7).error()));
  EXPECT_TRUE(store_.Share->Gets("/new", 8).ok());

  EXPECT_EQ(store_.Share->Save(NewLink("", "/x", 1)).message(),
            "id field must not be a zero value");

  ASSERT_TRUE(store_.Share->Delete("h1").ok());
  EXPECT_TRUE(errors::IsNotExist(store_.Share->GetByHash("h1").error()));
  EXPECT_TRUE(store_.Share->Delete("never-there").ok());
}

// --- Settings and server ---

TEST_F(StoreTest, SettingsAndServerAreMissingUntilSaved) {
  EXPECT_TRUE(errors::IsNotExist(store_.Settings->Get().error()));
  EXPECT_TRUE(errors::IsNotExist(store_.Settings->GetServer().error()));

  settings::Settings keyless;
  EXPECT_EQ(store_.Settings->Save(keyless).message(), "empty key");
  EXPECT_TRUE(errors::IsNotExist(store_.Settings->Get().error()));
}

TEST_F(StoreTest, SettingsSaveFillsDefaults) {
  settings::Settings s;
  s.Key = std::string("\0\x01\xff key bytes", 14);
  ASSERT_TRUE(store_.Settings->Save(s).ok());

  auto got = store_.Settings->Get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Key, s.Key);
  EXPECT_EQ(got->Defaults.Locale, "en");
  EXPECT_EQ(got->Defaults.ViewMode, "mosaic");
  EXPECT_THAT(got->Defaults.Commands, IsEmpty());
  EXPECT_THAT(got->Rules, IsEmpty());
  EXPECT_THAT(got->Shell, IsEmpty());
  std::vector<std::string> keys;
  for (const auto& [key, commands] : got->Commands) {
    keys.push_back(key);
    EXPECT_THAT(commands, IsEmpty()) << key;
  }
  EXPECT_THAT(keys, ElementsAre("after_copy", "after_delete", "after_rename", "after_save",
                                "after_upload", "before_copy", "before_delete", "before_rename",
                                "before_save", "before_upload"));
  // The home base default is given to readers, not written.
  EXPECT_EQ(got->UserHomeBasePath, "/users");
  auto stored = Sql(path_, "SELECT value FROM config WHERE key = 'settings'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(stored[0][0], HasSubstr("\"userHomeBasePath\":\"\""));
}

rules::Rule DenyExpr(std::string raw) {
  return rules::Rule{.Regex = true, .Allow = false, .Path = "", .Regexp = rules::Regexp(raw)};
}

TEST_F(StoreTest, InvalidRulesAreRefusedOnSaveAndStoredOnesStillLoad) {
  settings::Settings s;
  s.Key = "key";
  s.Rules = {DenyExpr(R"(\.key$)")};
  ASSERT_TRUE(store_.Settings->Save(s).ok());
  settings::Settings bad = s;
  bad.Rules.push_back(DenyExpr("("));
  errors::Error err = store_.Settings->Save(bad);
  EXPECT_TRUE(err.Is(errors::Kind::kInvalidRequestParams)) << err.message();
  EXPECT_EQ(err.message(), R"(global rules: rule 1: invalid expression "(": missing ): ()");
  auto got = store_.Settings->Get();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Rules.size(), 1u);

  users::User eve = NewUser("eve");
  eve.Rules = {DenyExpr("a{1000}{1000}")};
  err = store_.Users->Save(eve);
  EXPECT_TRUE(err.Is(errors::Kind::kInvalidRequestParams)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("rules: rule 0: invalid expression"));
  EXPECT_THAT(Ids(), IsEmpty());

  users::User bob = NewUser("bob");
  ASSERT_TRUE(store_.Users->Save(bob).ok());
  bob.Rules = {DenyExpr("[z-a]")};
  for (const std::vector<std::string>& fields :
       {std::vector<std::string>{}, std::vector<std::string>{"Rules"}}) {
    EXPECT_TRUE(store_.Users->Update(bob, fields).Is(errors::Kind::kInvalidRequestParams));
  }
  // A change that does not write the rules is not refused for them.
  bob.Locale = "de";
  ASSERT_TRUE(store_.Users->Update(bob, {"Locale"}).ok());
  auto stored = store_.Users->Get("", bob.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_THAT(stored->Rules, IsEmpty());
  EXPECT_EQ(stored->Locale, "de");

  // A rule written by hand loads as it is, so that the verdict can refuse what it meets.
  Sql(path_, R"(UPDATE User SET value = json_set(value, '$.rules',
                json('[{"regex":true,"allow":false,"path":"","regexp":{"raw":"("}}]')))");
  stored = store_.Users->Get("", bob.ID);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  ASSERT_EQ(stored->Rules.size(), 1u);
  EXPECT_EQ(stored->Rules[0].Test("/x"), rules::Match::kInvalid);
  EXPECT_FALSE(users::ValidRules(*stored).ok());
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

TEST_F(StoreTest, SettingsAreReadOnceAndReadAgainAfterASave) {
  settings::Settings s;
  s.Key = "k";
  s.Signup = false;
  ASSERT_TRUE(store_.Settings->Save(s).ok());
  auto first = store_.Settings->GetShared();
  ASSERT_TRUE(first.ok()) << first.error().message();

  // A change behind the facade's back is not read again per request...
  Sql(path_,
      "UPDATE config SET value = replace(value, '\"signup\":false', '\"signup\":true') "
      "WHERE key = 'settings'");
  ASSERT_THAT(Sql(path_, "SELECT value FROM config WHERE key = 'settings'")[0][0],
              HasSubstr("\"signup\":true"));
  auto again = store_.Settings->GetShared();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first->get());
  EXPECT_FALSE((*again)->Signup);

  // ...while a save through it is seen at once, and so is the server record's.
  s.CreateUserDir = true;
  ASSERT_TRUE(store_.Settings->Save(s).ok());
  auto saved = store_.Settings->Get();
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->CreateUserDir);
  settings::Server server;
  server.Port = "1";
  ASSERT_TRUE(store_.Settings->SaveServer(server).ok());
  ASSERT_EQ(store_.Settings->GetServer()->Port, "1");
  server.Port = "2";
  ASSERT_TRUE(store_.Settings->SaveServer(server).ok());
  EXPECT_EQ(store_.Settings->GetServer()->Port, "2");
}

TEST_F(StoreTest, ServerRoundTrips) {
  settings::Server s;
  s.Root = "/srv";
  s.BaseURL = "/fm/";
  s.Port = "8080";
  s.EnableExec = true;
  s.AuthHook = "/bin/hook";
  ASSERT_TRUE(store_.Settings->SaveServer(s).ok());
  auto got = store_.Settings->GetServer();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Root, "/srv");
  EXPECT_EQ(got->BaseURL, "/fm");
  EXPECT_EQ(got->Port, "8080");
  EXPECT_TRUE(got->EnableExec);
  EXPECT_FALSE(got->EnableThumbnails);
  EXPECT_EQ(got->AuthHook, "/bin/hook");
}

// --- Authentication method ---

TEST_F(StoreTest, AutherIsReadAsTheMethodAskedFor) {
  EXPECT_EQ(store_.Auth->Get("bogus").error().message(), "invalid auth method");
  EXPECT_TRUE(errors::IsNotExist(store_.Auth->Get("json").error()));

  auth::JSONAuth json_auth;
  json_auth.ReCaptcha = auth::ReCaptcha{"https://www.google.com", "site-key", "secret"};
  ASSERT_TRUE(store_.Auth->Save(json_auth).ok());

  auto as_json = store_.Auth->Get("json");
  ASSERT_TRUE(as_json.ok()) << as_json.error().message();
  auto* j = dynamic_cast<auth::JSONAuth*>(as_json->get());
  ASSERT_NE(j, nullptr);
  ASSERT_TRUE(j->ReCaptcha.has_value());
  EXPECT_EQ(j->ReCaptcha->Key, "site-key");

  auto as_proxy = store_.Auth->Get("proxy");
  ASSERT_TRUE(as_proxy.ok()) << as_proxy.error().message();
  auto* p = dynamic_cast<auth::ProxyAuth*>(as_proxy->get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Header, "");

  EXPECT_EQ(store_.Auth->Get("bogus").error().message(), "invalid auth method");

  // One record for every method: saving another replaces it.
  auth::ProxyAuth proxy;
  proxy.Header = "X-Remote-User";
  ASSERT_TRUE(store_.Auth->Save(proxy).ok());
  as_proxy = store_.Auth->Get("proxy");
  ASSERT_TRUE(as_proxy.ok());
  EXPECT_EQ(dynamic_cast<auth::ProxyAuth&>(**as_proxy).Header, "X-Remote-User");
  as_json = store_.Auth->Get("json");
  ASSERT_TRUE(as_json.ok());
  EXPECT_FALSE(dynamic_cast<auth::JSONAuth&>(**as_json).ReCaptcha.has_value());
  EXPECT_THAT(Sql(path_, "SELECT value FROM config WHERE key = 'auther'"),
              ElementsAre(ElementsAre(R"({"header":"X-Remote-User","trustedProxies":[]})")));
}

// --- Many handlers at once ---

TEST_F(StoreTest, ConcurrentReadersAndWriters) {
  SaveAll({NewUser("admin")});
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what, const errors::Error& err) {
    std::lock_guard lock(mu);
    failures.push_back(what + ": " + err.message());
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string name = "u" + std::to_string(t) + "-" + std::to_string(r);
        users::User u = NewUser(name);
        if (auto err = store_.Users->Save(u)) fail("save " + name, err);
        if (auto got = store_.Users->Get("", std::string(name)); !got.ok()) {
          fail("get " + name, got.error());
        }
        if (auto list = store_.Users->Gets(""); !list.ok()) fail("gets", list.error());
        users::User change = u;
        change.Locale = "nl";
        if (auto err = store_.Users->Update(change, {"Locale"})) fail("update " + name, err);
        if (auto err = store_.Share->Save(NewLink("h-" + name, "/p", u.ID))) {
          fail("link " + name, err);
        }
        if (auto links = store_.Share->All(); !links.ok()) fail("all", links.error());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(failures, IsEmpty());

  std::vector<std::uint64_t> ids = Ids();
  ASSERT_EQ(ids.size(), std::size_t{kThreads * kRounds + 1});
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
  auto users = store_.Users->Gets("");
  ASSERT_TRUE(users.ok());
  for (const auto& u : *users) {
    if (u.ID != 1) {
      EXPECT_EQ(u.Locale, "nl") << u.Username;
    }
  }
  auto links = store_.Share->All();
  ASSERT_TRUE(links.ok());
  EXPECT_EQ(links->size(), std::size_t{kThreads * kRounds});
}

}  // namespace
}  // namespace dirvane::storage::kvstore

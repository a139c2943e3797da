// The trash and versions back end over a real database file: order, ownership, and versions
// that follow their file's moves, go to the trash and come back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/storage/kvstore/store_testing.h"

namespace dirvane::storage::kvstore {
namespace {

using ::testing::ElementsAre;
using testing::StoreTest;

recycle::Version NewVersion(const std::string& id, const std::string& path, std::int64_t at) {
  recycle::Version v;
  v.Id = id;
  v.Path = path;
  v.Top = "/";
  v.Size = 1;
  v.Modified = at;
  return v;
}

std::vector<std::string> PathsOf(recycle::Store& store, const std::vector<std::string>& ids) {
  auto all = store.AllVersions();
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    for (const recycle::Version& v : *all) {
      if (v.Id == id) out.push_back(v.Path + (v.TrashId.empty() ? "" : " @" + v.TrashId));
    }
  }
  return out;
}

TEST_F(StoreTest, TrashEntriesAreTheOwnersNewestFirst) {
  recycle::Store& store = *store_.Recycle;
  for (auto [id, user, at] : {std::tuple{"a", 1, 100}, {"b", 1, 300}, {"c", 2, 200}}) {
    recycle::TrashEntry e;
    e.Id = id;
    e.UserID = static_cast<std::uint64_t>(user);
    e.Path = std::string("/") + id;
    e.Top = "/";
    e.Deleted = at;
    ASSERT_TRUE(store.SaveEntry(e).ok());
  }
  auto mine = store.Entries(1);
  ASSERT_TRUE(mine.ok());
  std::vector<std::string> ids;
  for (const auto& e : *mine) ids.push_back(e.Id);
  EXPECT_THAT(ids, ElementsAre("b", "a"));
  ASSERT_TRUE(store.SetEntrySize("a", 42).ok());
  EXPECT_EQ(store.GetEntry("a")->Size, 42u);
  ASSERT_TRUE(store.DeleteEntry("b").ok());
  // A size measured after the entry went brings nothing back.
  ASSERT_TRUE(store.SetEntrySize("b", 1).ok());
  EXPECT_TRUE(store.GetEntry("b").error().Is(errors::Kind::kNotExist));
  EXPECT_EQ(store.GetEntry("c")->UserID, 2u);
}

TEST_F(StoreTest, VersionsFollowMovesOfTheirFileAndFolder) {
  recycle::Store& store = *store_.Recycle;
  const std::vector<std::string> ids = {"1", "2", "3", "4", "5"};
  const char* paths[] = {"/d/a.txt", "/d/sub/b.txt", "/dx/c.txt", "/d", "/e/d/a.txt"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(store.SaveVersion(NewVersion(ids[i], paths[i], 10)).ok());
  }
  ASSERT_TRUE(store.MoveVersions("/d", "/n").ok());
  // "/dx" only shares the first letters; "/e/d" contains the name elsewhere.
  EXPECT_THAT(PathsOf(store, ids),
              ElementsAre("/n/a.txt", "/n/sub/b.txt", "/dx/c.txt", "/n", "/e/d/a.txt"));

  ASSERT_TRUE(store.TrashVersions("/n/sub", "T").ok());
  EXPECT_THAT(PathsOf(store, ids),
              ElementsAre("/n/a.txt", "/n/sub/b.txt @T", "/dx/c.txt", "/n", "/e/d/a.txt"));
  // A trashed version is no longer the file's and does not move with its old folder.
  EXPECT_TRUE(store.Versions("/n/sub/b.txt")->empty());
  ASSERT_TRUE(store.MoveVersions("/n", "/m").ok());
  ASSERT_TRUE(store.RestoreVersions("T", "/n/sub", "/r/sub (1)").ok());
  EXPECT_THAT(PathsOf(store, ids),
              ElementsAre("/m/a.txt", "/r/sub (1)/b.txt", "/dx/c.txt", "/m", "/e/d/a.txt"));
}

TEST_F(StoreTest, VersionsOfAFileNewestFirst) {
  recycle::Store& store = *store_.Recycle;
  ASSERT_TRUE(store.SaveVersion(NewVersion("old", "/f", 10)).ok());
  ASSERT_TRUE(store.SaveVersion(NewVersion("new", "/f", 20)).ok());
  ASSERT_TRUE(store.SaveVersion(NewVersion("other", "/g", 30)).ok());
  auto list = store.Versions("/f");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Id, "new");
  EXPECT_EQ((*list)[1].Id, "old");
}

}  // namespace
}  // namespace dirvane::storage::kvstore

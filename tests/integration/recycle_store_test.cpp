// The trash and versions against a real tree and the SQLite store: what each move leaves on
// disk and in the records, including the paths where nothing may be left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "backend/fileutils/protected_paths.h"
#include "backend/recycle/layout.h"
#include "backend/recycle/trash.h"
#include "backend/recycle/versions.h"
#include "backend/storage/kvstore/kvstore.h"
#include "backend/strings/strings.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::recycle {
namespace {

namespace fs = std::filesystem;

// Every test starts with its own temporary tree holding a root folder and a database side by side.
// The database stays outside the root, so moves and file counts under the root don't meet it.
class RecycleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tree_.path() + "/root";
    fs::create_directory(root_);
    auto db = storage::kvstore::Open(tree_.path() + "/dirvane.db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto store = storage::kvstore::NewStorage(*db);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = store->Recycle;
    // The guard and the store have to exist before bin_, which is built from the pointers they
    // own. Protect comes first too: a Bin with no guard moves nothing to the trash and keeps no
    // versions.
    guard_ = std::make_unique<fileutils::ProtectedPaths>(root_);
    Protect(guard_.get(), root_);
    view_ = std::make_unique<fileutils::BasePathFs>(root_);
    bin_ = Bin{root_, guard_.get(), store_.get()};
  }

  // rel starts with a slash because it is appended straight to root_. An existing file is
  // truncated in place and keeps its inode, which is why the replace callbacks below rename or
  // remove first. The temporary stream closes at the end of the statement, so the text is on disk
  // on return.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + rel).parent_path());
    std::ofstream(root_ + rel) << text;
  }
  // A missing file reads as an empty string, so a test that cares about the difference has to
  // check for existence.
  std::string Read(const std::string& rel) {
    std::ifstream in(root_ + rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Also used for destinations: Restore is given At("/back/docs") before that path exists, so
  // ItemOf has to succeed for a missing path.
  Item At(const std::string& path) {
    auto item = ItemOf(bin_, *view_, path);
    EXPECT_TRUE(item.ok());
    return *item;
  }
  // Counts what is on disk, whether or not a record exists for it. The folder may not have been
  // created yet, and directory_iterator would throw on it, so that case counts as 0.
  std::size_t VersionFiles() {
    const std::string dir = root_ + "/.dirvane-trash/versions";
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
  }

  // Declared first and so destroyed last, after the store and the view that work inside it are
  // released.
  testutil::TempTree tree_;
  std::string root_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<fileutils::ProtectedPaths> guard_;
  std::unique_ptr<fileutils::BasePathFs> view_;
  Bin bin_;
};

TEST_F(RecycleStoreTest, AFailedReplaceLeavesNoVersion) {
  Write("/a.txt", "old");
  const settings::VersionSettings keep;
  // The callback's own error must come back unchanged, and the version kept ahead of it must be
  // gone from both the records and the disk.
  errors::Error err =
      ReplaceKeeping(bin_, At("/a.txt"), keep, [] { return errors::Error::Message("disk full"); });
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_TRUE(store_->Versions("/a.txt")->empty());
  EXPECT_EQ(VersionFiles(), 0u);

  err = ReplaceKeeping(bin_, At("/a.txt"), keep, [&] {
    Write("/a.txt.new", "new");
    fs::rename(root_ + "/a.txt.new", root_ + "/a.txt");
    return errors::Error();
  });
  ASSERT_TRUE(err.ok()) << err.message();
  auto versions = store_->Versions("/a.txt");
  ASSERT_EQ(versions->size(), 1u);
  auto opened = OpenVersion(bin_, versions->front());
  ASSERT_TRUE(opened.ok());
  char buf[8] = {};
  EXPECT_EQ(*opened->Read(buf, sizeof buf), 3u);
  EXPECT_EQ(std::string(buf, 3), "old");
}

// What a crash leaves between the steps of keeping, restoring or dropping a version: a kept
// content without its record (its commit lost), and a record whose content is gone.
TEST_F(RecycleStoreTest, TheSweepClearsWhatACrashLeavesOfVersions) {
  Write("/a.txt", "old");
  const settings::VersionSettings keep;
  ASSERT_TRUE(ReplaceKeeping(bin_, At("/a.txt"), keep, [&] {
                fs::remove(root_ + "/a.txt");
                Write("/a.txt", "new");
                return errors::Error();
              }).ok());
  const Version kept = store_->Versions("/a.txt")->front();
  const std::string dir = root_ + "/.dirvane-trash/versions";
  Write("/.dirvane-trash/versions/unrecorded", "lost commit");
  // Contents are stored under the version's Id, so a copy of the record with another Id points at
  // no file.
  Version gone = kept;
  gone.Id = "gone";
  ASSERT_TRUE(store_->SaveVersion(gone).ok());

  // A young file without a record may be a save between its link and its commit.
  const std::int64_t now = strings::NowUnix();
  // The record without content goes at once, whatever its age, while the young file stays: two
  // files remain, the kept one and "unrecorded".
  ASSERT_TRUE(SweepOrphans(bin_, now).ok());
  EXPECT_TRUE(fs::exists(dir + "/unrecorded"));
  EXPECT_EQ(store_->Versions("/a.txt")->size(), 1u);
  EXPECT_EQ(VersionFiles(), 2u);

  // Passing a time 7200 seconds ahead ages the file without waiting. The kept content is just as
  // old but survives because it has a record.
  ASSERT_TRUE(SweepOrphans(bin_, now + 2 * 3600).ok());
  EXPECT_FALSE(fs::exists(dir + "/unrecorded"));
  auto left = store_->Versions("/a.txt");
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().Id, kept.Id);
  EXPECT_TRUE(fs::exists(dir + "/" + kept.Id));
}

TEST_F(RecycleStoreTest, NoTrashWhereTheHiddenPlaceIsNotProtected) {
  Write("/a.txt", "a");
  const Bin unguarded{root_, nullptr, store_.get()};
  // Declining is not an error: the result is ok but holds no entry, and the file stays where it
  // was.
  auto moved = MoveToTrash(unguarded, At("/a.txt"), 1, store_);
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(moved->has_value());
  EXPECT_EQ(Read("/a.txt"), "a");
  EXPECT_FALSE(fs::exists(root_ + "/.dirvane-trash"));
  const settings::VersionSettings keep;
  ASSERT_TRUE(ReplaceKeeping(unguarded, At("/a.txt"), keep, [] { return errors::Error(); }).ok());
  EXPECT_TRUE(store_->Versions("/a.txt")->empty());
}

TEST_F(RecycleStoreTest, AFolderGoesAndComesBackWithItsVersions) {
  Write("/docs/sub/a.txt", "one");
  const settings::VersionSettings keep;
  ASSERT_TRUE(ReplaceKeeping(bin_, At("/docs/sub/a.txt"), keep, [&] {
                fs::remove(root_ + "/docs/sub/a.txt");
                Write("/docs/sub/a.txt", "two");
                return errors::Error();
              }).ok());
  // The inode is compared after the restore: an equal number shows the folder was moved both ways,
  // not copied.
  struct stat before {};
  ASSERT_EQ(::stat((root_ + "/docs").c_str(), &before), 0);
  auto moved = MoveToTrash(bin_, At("/docs"), 7, store_);
  ASSERT_TRUE(moved.ok() && moved->has_value());
  const TrashEntry entry = **moved;
  EXPECT_FALSE(fs::exists(root_ + "/docs"));
  // Version records leave the path along with the folder and hang on the entry's Id until the
  // restore, which files them under the new path.
  EXPECT_TRUE(store_->Versions("/docs/sub/a.txt")->empty());
  EXPECT_EQ(store_->TrashedVersions(entry.Id)->size(), 1u);

  ASSERT_TRUE(Restore(bin_, entry, At("/back/docs")).ok());
  struct stat after {};
  ASSERT_EQ(::stat((root_ + "/back/docs").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Read("/back/docs/sub/a.txt"), "two");
  EXPECT_EQ(store_->Versions("/back/docs/sub/a.txt")->size(), 1u);
  EXPECT_FALSE(store_->GetEntry(entry.Id).ok());
  // The place taken meanwhile: the entry stays where it is.
  Write("/c.txt", "c");
  // Restore must refuse with EEXIST, neither overwriting the new file nor dropping the entry, so
  // the content can still be restored elsewhere.
  auto again = MoveToTrash(bin_, At("/c.txt"), 7, store_);
  Write("/c.txt", "taken");
  errors::Error err = Restore(bin_, **again, At("/c.txt"));
  EXPECT_EQ(err.errnum(), EEXIST);
  EXPECT_EQ(Read("/c.txt"), "taken");
  EXPECT_TRUE(store_->GetEntry((*again)->Id).ok());
}

TEST_F(RecycleStoreTest, SweepRemovesWhatOutlivedItsDays) {
  Write("/old.txt", "o");
  Write("/new.txt", "n");
  Write("/v.txt", "v1");
  const settings::VersionSettings keep;
  ASSERT_TRUE(ReplaceKeeping(bin_, At("/v.txt"), keep, [&] {
                fs::remove(root_ + "/v.txt");
                Write("/v.txt", "v2");
                return errors::Error();
              }).ok());
  auto old_entry = MoveToTrash(bin_, At("/old.txt"), 1, store_);
  auto new_entry = MoveToTrash(bin_, At("/new.txt"), 1, store_);
  ASSERT_TRUE(old_entry.ok() && new_entry.ok());
  TrashEntry aged = **old_entry;
  // Deleted is in seconds, so this is 31 * 86400 = 2678400 back. Saving under the same Id replaces
  // the record, and the default settings then count the entry as expired.
  aged.Deleted -= 31 * 86400;
  ASSERT_TRUE(store_->SaveEntry(aged).ok());

  settings::Settings set;
  ASSERT_TRUE(Sweep(bin_, set, strings::NowUnix()).ok());
  EXPECT_FALSE(store_->GetEntry(aged.Id).ok());
  // The 1 matches the number given to MoveToTrash, which selects the folder where the content lies
  // under the entry's Id.
  EXPECT_FALSE(fs::exists(root_ + TrashDir("/", 1) + "/" + aged.Id));
  EXPECT_TRUE(store_->GetEntry((*new_entry)->Id).ok());
  EXPECT_EQ(store_->Versions("/v.txt")->size(), 1u);
  // A version's days count from when its content was replaced.
  ASSERT_TRUE(Sweep(bin_, set, strings::NowUnix() + 31 * 86400).ok());
  EXPECT_TRUE(store_->Versions("/v.txt")->empty());
  EXPECT_EQ(VersionFiles(), 0u);
}

}  // namespace
}  // namespace dirvane::recycle

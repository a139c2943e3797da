// Upload records in the real database file, and what a restart and the sweep make of them
// together with their spool files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "backend/storage/kvstore/kvstore.h"
#include "backend/storage/kvstore/store_testing.h"
#include "backend/uploads/spool.h"
#include "backend/uploads/sweep.h"
#include "backend/uploads/upload.h"

namespace dirvane::storage::kvstore {
namespace {

using testing::Now;
using testing::StoreTest;

// Every upload is 100 bytes long, so the offsets used in these tests all describe an upload that
// is still incomplete.
uploads::Upload UploadOf(std::string id, std::uint64_t user, std::uint64_t offset,
                         std::int64_t expires) {
  uploads::Upload u;
  u.id = std::move(id);
  u.user_id = user;
  u.destination = "/docs";
  u.name = "report.pdf";
  u.length = 100;
  u.offset = offset;
  u.metadata = {{"filename", "report.pdf"}};
  u.expires = expires;
  return u;
}

class UploadStoreTest : public StoreTest {
 protected:
  // The base SetUp opens the database first. The spool directory is then made by hand under a
  // separate root before Spool::Open is called on that root. Reopen() replaces only the store, so
  // spool_ stays the same object across a simulated restart.
  void SetUp() override {
    StoreTest::SetUp();
    // As a server that has taken uploads before finds it.
    ASSERT_EQ(::mkdir((root_.path() + "/" + std::string(uploads::kSpoolDirName)).c_str(), 0700), 0);
    auto spool = uploads::Spool::Open(root_.path());
    ASSERT_TRUE(spool.ok()) << spool.error().message();
    spool_ = *spool;
  }

  // Puts `bytes` bytes in the spool file of `id`.
  void Fill(const std::string& id, std::size_t bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next call looks at its size. Opening it also truncates what an earlier Fill left.
    std::ofstream(spool_->dir() + "/" + id) << std::string(bytes, 'x');
  }

  testutil::TempTree root_;
  std::shared_ptr<uploads::Spool> spool_;
};

TEST_F(UploadStoreTest, RecordsRoundTripAcrossARestart) {
  uploads::Upload u = UploadOf("aa01", 7, 10, Now() + 3600);
  u.concat = uploads::Concat::kFinal;
  u.parts = {"bb", "cc"};
  // The missing length must come back as missing, not as 0 or as the 100 that UploadOf set.
  u.length.reset();
  ASSERT_TRUE(store_.Uploads->Save(u).ok());
  // A second owner makes the OfUser(8) check below meaningful: it must return aa02 and leave out
  // aa01, which belongs to user 7.
  ASSERT_TRUE(store_.Uploads->Save(UploadOf("aa02", 8, 0, Now() + 3600)).ok());
  Reopen();
  auto got = store_.Uploads->Get("aa01");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->user_id, 7u);
  EXPECT_EQ(got->offset, 10u);
  EXPECT_FALSE(got->length.has_value());
  EXPECT_EQ(got->concat, uploads::Concat::kFinal);
  EXPECT_EQ(got->parts, (std::vector<std::string>{"bb", "cc"}));
  EXPECT_EQ(got->metadata.at("filename"), "report.pdf");
  auto mine = store_.Uploads->OfUser(8);
  ASSERT_TRUE(mine.ok());
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].id, "aa02");
  ASSERT_TRUE(store_.Uploads->Delete("aa01").ok());
  EXPECT_TRUE(store_.Uploads->Get("aa01").error().Is(errors::Kind::kNotExist));
}

// After a crash the offset resumed from is what is both committed and on disk.
TEST_F(UploadStoreTest, RecoverTrustsTheSmallerOfOffsetAndFile) {
  struct Case {
    std::string id;
    std::uint64_t committed;
    std::size_t on_disk;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"a1", 40, 60, 40},  // written, not committed: cut back
      {"a2", 60, 40, 40},  // committed, lost from the disk: the record follows the file
      {"a3", 50, 50, 50},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_.Uploads->Save(UploadOf(c.id, 1, c.committed, Now() + 3600)).ok());
    Fill(c.id, c.on_disk);
  }
  // The offset is 0, so no bytes are missing, yet the record must still go because it has no spool
  // file.
  ASSERT_TRUE(store_.Uploads->Save(UploadOf("a4", 1, 0, Now() + 3600)).ok());  // no file
  Fill("ff", 5);                                                               // no record
  Reopen();
  auto swept = uploads::Recover(*store_.Uploads, *spool_);
  ASSERT_TRUE(swept.ok()) << swept.error().message();
  // The two orphans are a4, a record without a file, and ff, a file without a record. The three
  // cases have both halves and aren't counted.
  EXPECT_EQ(swept->orphans, 2u);
  for (const Case& c : cases) {
    auto u = store_.Uploads->Get(c.id);
    ASSERT_TRUE(u.ok()) << c.id;
    EXPECT_EQ(u->offset, c.want) << c.id;
    // Record and file must agree afterwards. For a1 the file shrinks from 60 to 40 bytes, and for
    // a2 the offset drops from 60 to 40.
    EXPECT_EQ(*spool_->Size(c.id), c.want) << c.id;
  }
  EXPECT_TRUE(store_.Uploads->Get("a4").error().Is(errors::Kind::kNotExist));
  EXPECT_FALSE(spool_->Size("ff").ok());
}

TEST_F(UploadStoreTest, SweepRemovesOnlyExpiredUploadsWithTheirFiles) {
  // The sweep takes the time as an argument, so a fixed value makes the boundary exact: 999999 and
  // 1000000 are expired, 1000001 is not. An upload whose expiry equals `now` is thus already gone.
  const std::int64_t now = 1'000'000;
  ASSERT_TRUE(store_.Uploads->Save(UploadOf("e1", 1, 0, now - 1)).ok());
  ASSERT_TRUE(store_.Uploads->Save(UploadOf("e2", 1, 0, now)).ok());
  ASSERT_TRUE(store_.Uploads->Save(UploadOf("f1", 1, 0, now + 1)).ok());
  for (const char* id : {"e1", "e2", "f1"}) Fill(id, 3);
  auto swept = uploads::SweepExpired(*store_.Uploads, *spool_, now);
  ASSERT_TRUE(swept.ok()) << swept.error().message();
  EXPECT_EQ(swept->expired, 2u);
  for (const char* id : {"e1", "e2"}) {
    EXPECT_TRUE(store_.Uploads->Get(id).error().Is(errors::Kind::kNotExist)) << id;
    EXPECT_FALSE(spool_->Size(id).ok()) << id;
  }
  EXPECT_TRUE(store_.Uploads->Get("f1").ok());
  EXPECT_TRUE(spool_->Size("f1").ok());
}

}  // namespace
}  // namespace dirvane::storage::kvstore

// The spool's files on a real file system: appends that stop where the body or the limit
// stops, joins, and the rename onto a target.
#include "backend/uploads/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "backend/testutil/temp_tree.h"

namespace dirvane::uploads {
namespace {

// A missing file reads as an empty string, just as an empty one does, so only a comparison with
// non-empty text proves that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A body that hands out `text` in pieces of `piece` bytes, then fails when `fail` is set.
Body BodyOf(const std::string& text, std::size_t piece, bool fail = false) {
  // Held by pointer so that copies of the lambda share one position.
  auto at = std::make_shared<std::size_t>(0);
  // `splice` stays unset, so Append takes its buffer path in these tests.
  Body b;
  b.read = [text, piece, fail, at](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    if (*at == text.size()) {
      if (fail) return errors::Error::Message("connection reset");
      return std::size_t{0};
    }
    const std::size_t k = std::min({n, piece, text.size() - *at});
    text.copy(buf, k, *at);
    *at += k;
    return k;
  };
  return b;
}

// root_ is declared before spool_, so spool_ is destroyed first and lets go of the spool before
// the temporary tree goes.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Spool::Open(root_.path());
    ASSERT_TRUE(s.ok()) << s.error().message();
    spool_ = *s;
  }
  testutil::TempTree root_;
  std::shared_ptr<Spool> spool_;
};

// Each case writes "xy" first and then appends at offset 2, so a write that ignored its offset
// would show. With pieces of 4, "abcdef" arrives as 4 and 2 bytes; a limit of 4 stops it after the
// first, and a failure after the sixth byte still reports 6 along with the error.
TEST_F(SpoolTest, AppendsStopAtTheLimitAndKeepWhatArrivedBeforeAFailure) {
  struct Case {
    std::string body;
    std::uint64_t limit;
    bool fail;
    std::uint64_t want_bytes;
    bool want_read_error;
  };
  const std::vector<Case> cases = {
      {"abcdef", 100, false, 6, false},
      {"abcdef", 4, false, 4, false},
      {"abcdef", 100, true, 6, true},
      {"", 100, false, 0, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    ASSERT_TRUE(spool_->Create(id).ok());
    ASSERT_TRUE(spool_->Append(id, 0, 2, BodyOf("xy", 1), nullptr).ok());
    auto got =
        spool_->Append(id, 2, cases[i].limit, BodyOf(cases[i].body, 4, cases[i].fail), nullptr);
    ASSERT_TRUE(got.ok()) << i;
    EXPECT_EQ(got->bytes, cases[i].want_bytes) << i;
    EXPECT_EQ(!got->read_error.ok(), cases[i].want_read_error) << i;
    EXPECT_EQ(Slurp(spool_->dir() + "/" + id), "xy" + cases[i].body.substr(0, cases[i].want_bytes))
        << i;
  }
}

// Pieces of 3 split the 11 bytes into 3, 3, 3 and 2, so a skipped or repeated piece would change
// the digest.
TEST_F(SpoolTest, DigestSeesEveryByte) {
  ASSERT_TRUE(spool_->Create("d1").ok());
  auto digest = Digest::Of("sha1");
  ASSERT_TRUE(digest.ok());
  ASSERT_TRUE(spool_->Append("d1", 0, 100, BodyOf("hello world", 3), &*digest).ok());
  EXPECT_EQ(digest->Final(), ParseChecksum("sha1 Kq5sNclPz7QV2+lfQIuc6R7oRu0=")->digest);
}

TEST_F(SpoolTest, JoinPutsPiecesInOrderAndMoveOntoReplacesTheTarget) {
  for (const auto& [id, text] : {std::pair{"a1", "first "}, {"a2", "second"}}) {
    ASSERT_TRUE(spool_->Create(id).ok());
    ASSERT_TRUE(spool_->Append(id, 0, 100, BodyOf(text, 100), nullptr).ok());
  }
  const std::vector<std::string> parts = {"a1", "a2"};
  auto size = spool_->Join("f1", parts);
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, 12u);
  // The temporary stream is destroyed at the end of this statement, so "old" is in the file before
  // the rename replaces it.
  std::ofstream(root_.path() + "/target.txt") << "old";
  int dir = ::open(root_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_TRUE(spool_->MoveOnto("f1", dir, "target.txt").ok());
  ::close(dir);
  EXPECT_EQ(Slurp(root_.path() + "/target.txt"), "first second");
  EXPECT_FALSE(spool_->Size("f1").ok());
}

// Ids and Remove take a missing directory as nothing there, while Size fails; the second exists()
// check proves that none of them makes it.
TEST_F(SpoolTest, TheDirectoryIsMadeByTheFirstUploadOnly) {
  EXPECT_FALSE(std::filesystem::exists(spool_->dir()));
  EXPECT_TRUE(spool_->Ids().ok());
  EXPECT_TRUE(spool_->Remove("ab").ok());
  EXPECT_FALSE(spool_->Size("ab").ok());
  EXPECT_FALSE(std::filesystem::exists(spool_->dir()));
  ASSERT_TRUE(spool_->Create("ab").ok());
  EXPECT_EQ(std::filesystem::status(spool_->dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(*spool_->Ids(), std::vector<std::string>{"ab"});
}

// The error kind is what tells a refusal by the id check from a failed system call.
TEST_F(SpoolTest, NamesThatAreNotIdsNeverReachTheFileSystem) {
  for (const char* bad : {"../x", "", "a/b", "ABC", ".."}) {
    EXPECT_TRUE(spool_->Create(bad).Is(errors::Kind::kInvalidRequestParams)) << bad;
  }
}

}  // namespace
}  // namespace dirvane::uploads

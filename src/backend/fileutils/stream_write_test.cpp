#include "backend/fileutils/stream_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "backend/fileutils/base_fs.h"
#include "backend/testutil/as_nobody.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::fileutils {
namespace {

// A body handed out in pieces of the given sizes, in turn.
ReadFn Pieces(const std::string& body, std::vector<std::size_t> sizes, std::size_t* reads) {
  return [&body, sizes = std::move(sizes), reads, at = std::size_t{0}, i = std::size_t{0}](
             char* buf, std::size_t n) mutable -> errors::Result<std::size_t> {
    ++*reads;
    const std::size_t k = std::min({n, body.size() - at, sizes[i++ % sizes.size()]});
    std::memcpy(buf, body.data() + at, k);
    at += k;
    return k;
  };
}

std::string Body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

TEST(StreamIntoTest, StoresEveryByteWhateverThePieces) {
  testutil::TempTree tmp;
  BasePathFs fs(tmp.path());
  // Pieces smaller than, equal to and across the chunk; bodies empty, short and several chunks.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{64}, std::size_t{1000}}) {
    const std::string body = Body(size);
    std::size_t reads = 0;
    auto file = AtomicFile::Create(fs, "/out.bin", 0644);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_TRUE(StreamInto(*file, Pieces(body, {1, 7, 64, 3}, &reads), 64).ok());
    ASSERT_TRUE(file->Commit().ok());
    EXPECT_EQ(tmp.Read("out.bin"), body) << size;
  }
}

TEST(StreamIntoTest, AReadFailureIsAnsweredAndTheTargetKept) {
  testutil::TempTree tmp;
  tmp.Write("out.bin", "old");
  BasePathFs fs(tmp.path());
  auto file = AtomicFile::Create(fs, "/out.bin", 0644);
  ASSERT_TRUE(file.ok());
  int calls = 0;
  errors::Error err = StreamInto(
      *file,
      [&calls](char* buf, std::size_t n) -> errors::Result<std::size_t> {
        if (++calls == 4) return errors::Error::Message("unexpected EOF");
        std::memset(buf, 'x', std::min<std::size_t>(n, 10));
        return std::min<std::size_t>(n, 10);
      },
      16);
  EXPECT_EQ(err.message(), "unexpected EOF");
  file->Discard();
  EXPECT_EQ(tmp.Read("out.bin"), "old");
}

TEST(StreamIntoTest, AWriteFailureStopsTheReading) {
  testutil::TempTree tmp;
  testutil::GiveToNobody(tmp.path());
  // A file-size limit fails the write as a full disk would; the child keeps it to itself.
  testutil::ChildResult child = testutil::RunAsNobody([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    BasePathFs fs(tmp.path());
    auto file = AtomicFile::Create(fs, "/out.bin", 0644);
    if (!file.ok()) return file.error().message();
    std::size_t reads = 0;
    const std::string body = Body(1 << 20);
    errors::Error err = StreamInto(*file, Pieces(body, {1024}, &reads), 1024);
    // Far fewer reads than the body's 1024 pieces: the reader stopped soon after the failure.
    return err.message() + (reads < 64 ? "" : " after " + std::to_string(reads) + " reads");
  });
  ASSERT_TRUE(child.ran);
  EXPECT_EQ(child.output, "write /out.bin: file too large");
}

}  // namespace
}  // namespace dirvane::fileutils

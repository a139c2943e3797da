/*
 * Drives StreamInto and SpliceInto with generated bodies and compares the stored file, or the
 * error message, with what is expected. Pieces and WritePieces turn a string into the two kinds of
 * source and count their calls, so a test can also tell how soon a copy stopped. Success is judged
 * after Commit, by reading the file back from the temporary tree. UnderSizeLimit does its writing
 * in a child process, because the limit it sets would otherwise hold for the whole test program.
 */
#include "backend/fileutils/stream_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "backend/fileutils/base_fs.h"
#include "backend/testutil/as_nobody.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::fileutils {
namespace {

// A body handed out in pieces of the given sizes, in turn.
ReadFn Pieces(const std::string& body, std::vector<std::size_t> sizes, std::size_t* reads) {
  // The body and the counter are only referred to and must outlive the returned function. The
  // position and the turn live in the closure, hence mutable. Once the body is used up k is 0,
  // which StreamInto takes as the end.
  return [&body, sizes = std::move(sizes), reads, at = std::size_t{0}, i = std::size_t{0}](
             char* buf, std::size_t n) mutable -> errors::Result<std::size_t> {
    ++*reads;
    const std::size_t k = std::min({n, body.size() - at, sizes[i++ % sizes.size()]});
    std::memcpy(buf, body.data() + at, k);
    at += k;
    return k;
  };
}

// Neighbouring bytes always differ, since each step adds 989 or 990 before the cut to a char, so a
// copy shifted by one byte does not match.
std::string Body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

// A fill that writes the body into the pipe in pieces of at most `piece` bytes.
SpliceFn WritePieces(const std::string& body, std::size_t piece, std::size_t* fills) {
  return [&body, piece, fills, at = std::size_t{0}](
             int pipe_fd, std::size_t n) mutable -> errors::Result<std::size_t> {
    ++*fills;
    const std::size_t k = std::min({n, body.size() - at, piece});
    if (k == 0) return k;
    ssize_t put = ::write(pipe_fd, body.data() + at, k);
    if (put < 0) return errors::Error::FromErrno("write");
    // The position moves by what the pipe took, not by what was offered, so after a short write
    // the next call goes on at the right byte.
    at += static_cast<std::size_t>(put);
    return static_cast<std::size_t>(put);
  };
}

TEST(StreamWriteTest, StoresEveryByteWhateverThePieces) {
  testutil::TempTree tmp;
  BasePathFs fs(tmp.path());
  // Pieces smaller than, equal to and across the chunk; bodies empty, short and several chunks.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{64}, std::size_t{1000}}) {
    const std::string body = Body(size);
    for (bool splice : {false, true}) {
      std::size_t calls = 0;
      auto file = AtomicFile::Create(fs, "/out.bin", 0644);
      ASSERT_TRUE(file.ok()) << file.error().message();
      // With a chunk of 64 the reads give 1, 7 and then 56 bytes, because the piece of 64 meets
      // only 56 bytes of room; the next chunk starts with the piece of 3. The spliced pieces of 70
      // do not line up with the sizes either.
      errors::Error err = splice ? SpliceInto(*file, WritePieces(body, 70, &calls))
                                 : StreamInto(*file, Pieces(body, {1, 7, 64, 3}, &calls), 64);
      ASSERT_TRUE(err.ok()) << err.message();
      ASSERT_TRUE(file->Commit().ok());
      EXPECT_EQ(tmp.Read("out.bin"), body) << size << (splice ? " spliced" : " read");
    }
  }
}

TEST(StreamWriteTest, AReadFailureIsAnsweredAndTheTargetKept) {
  testutil::TempTree tmp;
  tmp.Write("out.bin", "old");
  BasePathFs fs(tmp.path());
  const std::string body = Body(1000);
  for (bool splice : {false, true}) {
    auto file = AtomicFile::Create(fs, "/out.bin", 0644);
    ASSERT_TRUE(file.ok());
    std::size_t calls = 0;
    ReadFn read = Pieces(body, {10}, &calls);
    SpliceFn fill = WritePieces(body, 10, &calls);
    const auto failed = errors::Error::Message("unexpected EOF");
    errors::Error err =
        splice ? SpliceInto(*file,
                            [&](int pipe_fd, std::size_t n) -> errors::Result<std::size_t> {
                              if (calls == 3) return failed;
                              return fill(pipe_fd, n);
                            })
               : StreamInto(
                     *file,
                     [&](char* buf, std::size_t n) -> errors::Result<std::size_t> {
                       // The inner read does the counting, so the fourth call fails. With buffers
                       // of 16 the first three give 10, 6 and 10 bytes, and the failure finds the
                       // second buffer only part full.
                       if (calls == 3) return failed;
                       return read(buf, n);
                     },
                     16);
    EXPECT_EQ(err.message(), "unexpected EOF") << splice;
    file->Discard();
    EXPECT_EQ(tmp.Read("out.bin"), "old") << splice;
  }
}

// Runs `write` on a new /out.bin as nobody, in a child whose file-size limit of 4 KiB fails a
// longer write as a full disk would; answers what `write` answers.
std::string UnderSizeLimit(testutil::TempTree& tmp,
                           const std::function<std::string(AtomicFile&)>& write) {
  testutil::GiveToNobody(tmp.path());
  // The outcome leaves the child as text, since a failed expectation in there would not reach the
  // result of this test.
  testutil::ChildResult child = testutil::RunAsNobody([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are the same. With SIGXFSZ ignored, a write past them fails with EFBIG
    // instead of ending the process, and that is the message the callers compare.
    struct rlimit limit = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    BasePathFs fs(tmp.path());
    auto file = AtomicFile::Create(fs, "/out.bin", 0644);
    if (!file.ok()) return file.error().message();
    return write(*file);
  });
  EXPECT_TRUE(child.ran);
  return child.output;
}

TEST(StreamIntoTest, AWriteFailureStopsTheReading) {
  testutil::TempTree tmp;
  const std::string body = Body(1 << 20);
  EXPECT_EQ(
      UnderSizeLimit(tmp,
                     [&](AtomicFile& file) {
                       std::size_t reads = 0;
                       // The writer has its own thread, so the reader may be a buffer ahead when
                       // the failure is seen; hence a bound on the reads and not an exact count.
                       errors::Error err = StreamInto(file, Pieces(body, {1024}, &reads), 1024);
                       // Far fewer reads than the body's 1024 pieces: the reader stopped
                       // soon after the failure.
                       return err.message() + (reads < 64 ? "" : " after " + std::to_string(reads));
                     }),
      "write /out.bin: file too large");
}

TEST(SpliceIntoTest, StoresEveryByteSplicedFromASocket) {
  testutil::TempTree tmp;
  BasePathFs fs(tmp.path());
  // Larger than the pipe, so that the pipe is filled and emptied many times.
  const std::string body = Body(5 * 1024 * 1024 + 333);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The sender needs its own thread: 5 MiB do not fit the socket's buffer, so writing them from
  // this one would block before anything is read.
  std::thread sender([&] {
    std::size_t at = 0;
    while (at < body.size()) {
      ssize_t put = ::write(pair[1], body.data() + at, body.size() - at);
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    ::close(pair[1]);
  });
  auto file = AtomicFile::Create(fs, "/out.bin", 0644);
  ASSERT_TRUE(file.ok()) << file.error().message();
  errors::Error err =
      SpliceInto(*file, [&](int pipe_fd, std::size_t n) -> errors::Result<std::size_t> {
        // Gives 0 once the sender has closed its end and the socket is drained, and that 0 is what
        // ends SpliceInto.
        ssize_t got = ::splice(pair[0], nullptr, pipe_fd, nullptr, n, SPLICE_F_MOVE);
        if (got < 0) return errors::Error::FromErrno("splice");
        return static_cast<std::size_t>(got);
      });
  sender.join();
  ::close(pair[0]);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(file->Commit().ok());
  // A plain comparison, so that a mismatch does not print two bodies of 5 MiB.
  EXPECT_TRUE(tmp.Read("out.bin") == body);
}

TEST(SpliceIntoTest, AWriteFailureStopsTheFilling) {
  testutil::TempTree tmp;
  const std::string body = Body(1 << 20);
  EXPECT_EQ(UnderSizeLimit(tmp,
                           [&](AtomicFile& file) {
                             std::size_t fills = 0;
                             // No second thread here: a piece is stored before the next is asked
                             // for, so the count is exact. Four pieces of 1024 use up the 4096
                             // bytes allowed.
                             errors::Error err = SpliceInto(file, WritePieces(body, 1024, &fills));
                             // The write past the limit fails on the fifth piece, and nothing
                             // more is asked.
                             return err.message() +
                                    (fills == 5 ? "" : " after " + std::to_string(fills));
                           }),
            "write /out.bin: file too large");
}

}  // namespace
}  // namespace dirvane::fileutils

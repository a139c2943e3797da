/*
 * Runs the copy, move and common-prefix functions against real files. Each file-system test builds
 * its input in a temporary tree directly on the host, calls the function through the view `fs_`
 * rooted at that tree, and then checks the outcome on the host again, so the view is not its own
 * witness. Expected modes rely on the umask the fixture sets. Tests that need an unreadable file
 * or a failing write run the copy in an unprivileged child and compare the text it returns. The
 * cross-device tests add a second tree on another file system, reached through a link.
 */
#include "backend/fileutils/copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "backend/fileutils/partial.h"
#include "backend/testutil/as_nobody.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::fileutils {
namespace {

using testutil::TempTree;

// Sets the process-wide file mode mask for the lifetime of the object and puts the former one back
// on destruction, so one test's mask does not carry over into the next.
class Umask {
 public:
  // The call that sets the new mask also returns the old one, so one call does both.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The order of the members matters: `fs_` is built from the path of `tmp_`, so `tmp_` must be
// declared before it.
class CopyTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works on a view rooted at an
  // empty path.
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  // Looks at the entry itself, not at a link's target, and strips the file type. The set-ID and
  // sticky bits stay, which the 04755 check needs.
  mode_t ModeOf(std::string_view rel) const { return tmp_.Lstat(rel).st_mode & 07777; }

  TempTree tmp_;
  BasePathFs fs_{tmp_.path()};
  // With this mask a parent that the copy creates with 0775 ends up as 0755.
  Umask mask_{022};
};

TEST_F(CopyTest, RefusesTheRootAndCopiesOntoItself) {
  tmp_.Write("a/f", "x");
  struct Case {
    const char* src;
    const char* dst;
  };
  // The spellings matter: Copy compares cleaned paths, so "" and "x/.." both count as the root,
  // and "/a/../a" and "a/" are both "/a". The check comes before the source is looked up, hence a
  // message without operation or path.
  const Case kCases[] = {
      {"/", "/b"}, {"", "/b"}, {"/a", "/"}, {"/a", "x/.."}, {"/a", "/a"}, {"/a/../a", "a/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
    errors::Error err = Copy(fs_, c.src, c.dst);
    EXPECT_EQ(err.kind(), errors::Kind::kHost);
    EXPECT_EQ(err.errnum(), EINVAL);
    EXPECT_EQ(err.message(), "invalid argument");
  }
  EXPECT_EQ(std::vector<std::string>(fs_.ReadDirNames("/").value()), std::vector<std::string>{"a"});
  EXPECT_EQ(fs_.ReadDirNames("/a").value(), std::vector<std::string>{"f"});
}

TEST_F(CopyTest, FileOntoExistingFileTakesContentAndPermissionBits) {
  tmp_.Write("src.txt", "new content");
  tmp_.Chmod("src.txt", 0604);
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp_ / "src.txt").c_str(), old_times, 0), 0);
  // Longer than the new content, so writing over it in place without truncating would leave a
  // visible tail.
  tmp_.Write("dst.txt", "old content that is longer");
  tmp_.Chmod("dst.txt", 0666);

  ASSERT_TRUE(Copy(fs_, "src.txt", "/dst.txt").ok());
  EXPECT_EQ(tmp_.Read("dst.txt"), "new content");
  EXPECT_EQ(ModeOf("dst.txt"), 0604u);
  // The time is the copy's, not the source's.
  EXPECT_GT(tmp_.Lstat("dst.txt").st_mtim.tv_sec, 1000000000);
}

// The file's bits are set explicitly after writing, so the umask does not touch them. The parents
// are created with 0775 and do pass through it: 0775 without 022 is 0755.
TEST_F(CopyTest, SpecialBitsAreCopiedAndMissingParentsAreUsable) {
  tmp_.Write("tool", "#!/bin/sh\n");
  tmp_.Chmod("tool", 04755);
  ASSERT_TRUE(CopyFile(fs_, "/tool", "/new/deeper/tool").ok());
  EXPECT_EQ(ModeOf("new/deeper/tool"), 04755u);
  EXPECT_EQ(tmp_.Read("new/deeper/tool"), "#!/bin/sh\n");
  // Created parents can be searched, so the file inside them is reachable for everyone
  // the umask lets in.
  EXPECT_EQ(ModeOf("new"), 0755u);
  EXPECT_EQ(ModeOf("new/deeper"), 0755u);
}

TEST_F(CopyTest, DirectoryMergesIntoExistingDirectory) {
  tmp_.Write("src/same.txt", "from source");
  tmp_.Write("src/only-src.txt", "s");
  tmp_.Write("src/sub/inner.txt", "inner");
  tmp_.Mkdir("src/empty");
  tmp_.Chmod("src/sub", 0750);
  tmp_.Write("dst/same.txt", "from destination, longer");
  tmp_.Write("dst/only-dst.txt", "d");

  ASSERT_TRUE(Copy(fs_, "/src", "/dst").ok());
  EXPECT_EQ(tmp_.Read("dst/same.txt"), "from source");
  EXPECT_EQ(tmp_.Read("dst/only-src.txt"), "s");
  EXPECT_EQ(tmp_.Read("dst/only-dst.txt"), "d");
  EXPECT_EQ(tmp_.Read("dst/sub/inner.txt"), "inner");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "dst/empty"));
  // A new directory takes the source's bits less the umask; 022 removes nothing from 0750.
  EXPECT_EQ(ModeOf("dst/sub"), 0750u);
  EXPECT_EQ(tmp_.Read("src/same.txt"), "from source");
}

// This overload puts one filter on both sides, so `asked` collects source and destination paths
// alike. A refused directory is passed over before it is opened, so the filter never gets a path
// below it.
TEST_F(CopyTest, RefusedEntriesOfATreeStayBehind) {
  tmp_.Write("src/shown.txt", "s");
  tmp_.Write("src/secret.txt", "x");
  tmp_.Write("src/hidden/inner.txt", "i");
  std::vector<std::string> asked;
  PathFilter allow = [&](std::string_view path) {
    asked.emplace_back(path);
    return path != "/src/secret.txt" && path != "/src/hidden";
  };

  ASSERT_TRUE(Copy(fs_, "/src", "/dst", allow).ok());
  EXPECT_EQ(tmp_.Read("dst/shown.txt"), "s");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "dst/secret.txt"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "dst/hidden"));
  // Nothing below a refused directory is even looked at.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/src/hidden/inner.txt"), 0);
}

// Both targets lie inside the view, so the links are followed rather than recreated. The directory
// link opens successfully, and only the check on the open file refuses it, which is why the
// message says "read" and not "open". The line feed comes from the tree copy, which adds one to
// each failure.
TEST_F(CopyTest, LinksAreCopiedAsTheirContentAndLinksToDirectoriesFail) {
  tmp_.Write("target.txt", "target");
  tmp_.Mkdir("targetdir");
  tmp_.Write("src/plain.txt", "plain");
  tmp_.Symlink("../target.txt", "src/file-link");
  tmp_.Symlink("../targetdir", "src/dir-link");

  errors::Error err = Copy(fs_, "/src", "/dst");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "read /src/dir-link: is a directory\n");
  EXPECT_EQ(tmp_.Read("dst/plain.txt"), "plain");
  EXPECT_TRUE(S_ISREG(tmp_.Lstat("dst/file-link").st_mode));
  EXPECT_EQ(tmp_.Read("dst/file-link"), "target");
}

TEST_F(CopyTest, UnreadableFileIsLeftOutAndReported) {
  tmp_.Write("src/a.txt", "a");
  tmp_.Write("src/locked.txt", "secret");
  tmp_.Write("src/sub/b.txt", "b");
  tmp_.Write("src/sub/locked2.txt", "secret");
  // The superuser reads any file; the copy runs as an unprivileged user.
  testutil::GiveToNobody(tmp_.path());
  // Mode 0 denies opening even to the file's owner, as long as that is not the superuser.
  tmp_.Chmod("src/locked.txt", 0);
  tmp_.Chmod("src/sub/locked2.txt", 0);

  testutil::ChildResult child =
      testutil::RunAsNobody([&] { return "[" + Copy(fs_, "/src", "/dst").message() + "]"; });
  ASSERT_TRUE(child.ran);
  // Entries come in the host's order; either failure may be met first. The nested
  // directory's combined message gets its own line feed in the outer one.
  std::string one = "open /src/locked.txt: permission denied\n";
  std::string two = "open /src/sub/locked2.txt: permission denied\n\n";
  EXPECT_TRUE(child.output == "[" + one + two + "]" || child.output == "[" + two + one + "]")
      << child.output;
  EXPECT_EQ(tmp_.Read("dst/a.txt"), "a");
  EXPECT_EQ(tmp_.Read("dst/sub/b.txt"), "b");
  EXPECT_FALSE(tmp_.Exists("dst/locked.txt"));
}

// Runs `fn` with a bound. Opening a pipe for reading waits for a writer; if `fn` still runs
// after the bound, a writer opened then releases it, so the test fails instead of hanging.
template <typename Fn>
auto Bounded(const std::string& fifo, Fn fn) {
  // The call runs on its own thread so that this one can time it.
  auto future = std::async(std::launch::async, fn);
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Opened without blocking, so this call cannot hang in turn: when no reader has the pipe open
    // or is waiting for it, it fails at once.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    future.wait();
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the pipe was opened";
  }
  return future.get();
}

TEST_F(CopyTest, SpecialFilesAreLeftOutAndReported) {
  tmp_.Write("src/a.txt", "a");
  tmp_.Fifo("src/pipe");
  // A file still being written is left out without a word.
  tmp_.Write("src/.dirvane-partial-0011223344556677", "half");
  errors::Error err = Bounded(tmp_ / "src/pipe", [&] { return Copy(fs_, "/src", "/dst"); });
  EXPECT_EQ(err.message(), "open /src/pipe: not a regular file\n");
  EXPECT_EQ(tmp_.Read("dst/a.txt"), "a");
  EXPECT_FALSE(tmp_.Exists("dst/pipe"));
  EXPECT_FALSE(tmp_.Exists("dst/.dirvane-partial-0011223344556677"));

  // A single file goes through the view's own open instead of the tree loop, so the message has no
  // line feed after it.
  err = Bounded(tmp_ / "src/pipe", [&] { return Copy(fs_, "/src/pipe", "/pipe-copy"); });
  EXPECT_EQ(err.message(), "open /src/pipe: not a regular file");
  EXPECT_FALSE(tmp_.Exists("pipe-copy"));
  // A move across devices copies too; the pipe stays where it was.
  err = Bounded(tmp_ / "src/pipe", [&] { return CopyFile(fs_, "/src/pipe", "/pipe-copy"); });
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(S_ISFIFO(tmp_.Lstat("src/pipe").st_mode));
}

TEST_F(CopyTest, RefusedDestinationsAreNeitherWrittenNorCreated) {
  tmp_.Write("src/a.txt", "new a");
  tmp_.Write("src/secret.txt", "new secret");
  tmp_.Write("src/private/inner.txt", "new inner");
  tmp_.Write("dst/secret.txt", "hidden, not to be overwritten");
  tmp_.Write("dst/private/inner.txt", "hidden too");
  // None of these is a source path, so using the filter for the source as well hides nothing, and
  // both rounds must give the same result. Only the directory "/dst/private" is listed: refusing
  // it already protects the file inside.
  const std::vector<std::string> kRefused = {"/dst/secret.txt", "/dst/private", "/elsewhere.txt"};
  PathFilter allow = [&](std::string_view path) {
    return std::find(kRefused.begin(), kRefused.end(), path) == kRefused.end();
  };

  // With one access test for both sides, and with it for the destination only.
  for (CopyOptions opts : {CopyOptions{.source = allow, .destination = allow},
                           CopyOptions{.source = {}, .destination = allow}}) {
    errors::Error err = Copy(fs_, "/src", "/dst", opts);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(tmp_.Read("dst/a.txt"), "new a");
    EXPECT_EQ(tmp_.Read("dst/secret.txt"), "hidden, not to be overwritten");
    EXPECT_EQ(tmp_.Read("dst/private/inner.txt"), "hidden too");
  }

  // Inside a tree a refused destination is passed over and the copy succeeds; as the target of the
  // whole call it is an error.
  errors::Error err = Copy(fs_, "/src/a.txt", "/elsewhere.txt", allow);
  EXPECT_EQ(err.errnum(), EACCES);
  EXPECT_EQ(err.message(), "copy /elsewhere.txt: permission denied");
  EXPECT_FALSE(tmp_.Exists("elsewhere.txt"));
}

// A copy that fails halfway (here at the file-size limit, as on a full disk) leaves the file
// it was to replace as it was.
TEST_F(CopyTest, FailedCopyLeavesTheReplacedFileIntact) {
  tmp_.Write("big.bin", std::string(64 * 1024, 'b'));
  tmp_.Write("dst.bin", "original");
  testutil::GiveToNobody(tmp_.path());
  testutil::ChildResult child = testutil::RunAsNobody([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    // The signal must be ignored first, since by default exceeding the limit kills the process.
    // The 64 KiB source then cannot fit: writing stops at 16 KiB and the next write fails.
    struct rlimit limit = {16 * 1024, 16 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    return CopyFile(fs_, "/big.bin", "/dst.bin").message();
  });
  ASSERT_TRUE(child.ran);
  EXPECT_EQ(child.output, "write /dst.bin: file too large");
  EXPECT_EQ(tmp_.Read("dst.bin"), "original");
  // The temporary file is made beside its destination, so looking through the top directory is
  // enough to find a leftover.
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(IsPartialName(e.path().filename().string())) << e.path();
  }
}

TEST_F(CopyTest, MissingSourceIsTheHostError) {
  errors::Error err = Copy(fs_, "/nope", "/dst");
  EXPECT_EQ(err.errnum(), ENOENT);
  EXPECT_EQ(err.message(), "stat /nope: no such file or directory");
}

// A directory moves here because the rename succeeds; the copy that follows a failed rename takes
// files only.
TEST_F(CopyTest, MoveFileRenamesWithinADevice) {
  tmp_.Write("dir/a.txt", "a");
  ASSERT_TRUE(MoveFile(fs_, "/dir", "/moved").ok());
  EXPECT_EQ(tmp_.Read("moved/a.txt"), "a");
  EXPECT_FALSE(tmp_.Exists("dir"));
}

// The rename fails, then the copy fails on opening the source, before it creates anything for the
// destination.
TEST_F(CopyTest, FailedMoveKeepsAnExistingDestinationItNeverOpened) {
  tmp_.Write("keep.txt", "precious");
  errors::Error err = MoveFile(fs_, "/missing.txt", "/keep.txt");
  EXPECT_EQ(err.errnum(), ENOENT);
  EXPECT_EQ(tmp_.Read("keep.txt"), "precious");
}

// A scope that spans two file systems: the work disk, and tmpfs reached through a link.
class CrossDeviceTest : public CopyTest {
 protected:
  void SetUp() override {
    CopyTest::SetUp();
    if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    shm_ = std::make_unique<TempTree>("/dev/shm");
    if (shm_->path().empty()) GTEST_SKIP() << "cannot write to /dev/shm";
    struct stat here, there;
    ASSERT_EQ(::stat(tmp_.path().c_str(), &here), 0);
    ASSERT_EQ(::stat(shm_->path().c_str(), &there), 0);
    // On one device the rename would succeed and the copy path would go untested.
    if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the same device";
    tmp_.Symlink(shm_->path(), "shm");
  }

  // Held by pointer because the tree can only be made once SetUp knows that /dev/shm exists.
  std::unique_ptr<TempTree> shm_;
};

TEST_F(CrossDeviceTest, FileIsCopiedThenTheSourceRemoved) {
  // The link to the other device leads out of the scope: only a boundary around both lets
  // the view follow it.
  ASSERT_TRUE(errors::IsLinkOutside(fs_.Stat("/shm").error()));
  fs_ = fs_.WithLinkBoundary("/");
  // More than two copy buffers of 131072 bytes, so the content takes at least three reads to
  // arrive.
  shm_->Write("movie.mp4", std::string(300000, 'm'));
  shm_->Chmod("movie.mp4", 0640);
  // The host refuses the plain rename, which is what sends the move down the copy path.
  ASSERT_EQ(fs_.Rename("/shm/movie.mp4", "/movie.mp4").errnum(), EXDEV);

  ASSERT_TRUE(MoveFile(fs_, "/shm/movie.mp4", "/movie.mp4").ok());
  EXPECT_FALSE(shm_->Exists("movie.mp4"));
  EXPECT_EQ(tmp_.Read("movie.mp4"), std::string(300000, 'm'));
  EXPECT_EQ(ModeOf("movie.mp4"), 0640u);
}

// After the failed rename the copy opens the directory and refuses it before making anything at
// the destination. The source is removed only after a successful copy, so it stays.
TEST_F(CrossDeviceTest, DirectoryFailsAndStaysWhereItWas) {
  fs_ = fs_.WithLinkBoundary("/");
  shm_->Write("album/a.jpg", "a");
  errors::Error err = MoveFile(fs_, "/shm/album", "/album");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.errnum(), EISDIR);
  EXPECT_EQ(shm_->Read("album/a.jpg"), "a");
  EXPECT_FALSE(tmp_.Exists("album"));
}

TEST(CommonPrefixTest, Examples) {
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  };
  // Whole components count, not characters: "/ab/c" and "/abc/d" first differ at index 3, and
  // stepping back to the last separator before it leaves "". A path that is itself the parent of
  // another is kept whole, because a separator is appended to each before comparing: "/a/b/"
  // matches the start of "/a/b/c/" and gives "/a/b".
  const Case kCases[] = {
      {{}, ""},
      {{"/docs/a.txt"}, "/docs/a.txt"},
      {{"/docs//sub/../a.txt"}, "/docs/a.txt"},
      {{"/docs/a.txt", "/docs/sub/b.txt"}, "/docs"},
      {{"/a.txt", "/b.txt"}, ""},
      {{"/a/b/x", "/a/b/y"}, "/a/b"},
      {{"/a/b", "/a/b/c"}, "/a/b"},
      {{"/a/b/c", "/a/b"}, "/a/b"},
      {{"/a/b", "/a/b"}, "/a/b"},
      {{"/x", "/y"}, ""},
      {{"/ab/c", "/abc/d"}, ""},
      {{"/photos/2023/a.jpg", "/photos/2023/b.jpg", "/photos/2024/c.jpg"}, "/photos"},
      {{"/a/b/", "/a/b/c/"}, "/a/b"},
      {{"a/x", "a/y"}, "a"},
      {{"a", "b"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    EXPECT_EQ(CommonPrefix('/', c.paths), c.want);
  }
}

}  // namespace
}  // namespace dirvane::fileutils

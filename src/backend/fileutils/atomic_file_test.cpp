#include "backend/fileutils/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/fileutils/partial.h"
#include "backend/testutil/as_nobody.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::fileutils {
namespace {

using testutil::TempTree;

class AtomicFileTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so it is fixed here to make the expected modes exact
  // and put back in TearDown.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    old_mask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_mask_); }

  // The names in `rel` that belong to writes in progress.
  std::vector<std::string> Partials(std::string_view rel = "") const {
    // Lists one directory level only, so a test whose target lies in a subdirectory has to ask for
    // that one by name.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / rel)) {
      std::string name = e.path().filename().string();
      if (IsPartialName(name)) out.push_back(name);
    }
    return out;
  }
  // Does not follow a link, and masks off the file type so that only permission, set-id and sticky
  // bits are compared.
  mode_t ModeOf(std::string_view rel) const { return tmp_.Lstat(rel).st_mode & 07777; }

  // Must be declared before fs_, whose initializer reads its path.
  TempTree tmp_;
  BasePathFs fs_{tmp_.path()};
  mode_t old_mask_ = 0;
};

TEST_F(AtomicFileTest, NewFileAppearsOnlyWhenCommitted) {
  // There is no docs directory: the path is cleaned as text to "/new.txt" before the host is
  // asked.
  AtomicFile file = AtomicFile::Create(fs_, "/docs/../new.txt", 0775).value();
  ASSERT_TRUE(file.Write("hello ").ok());
  ASSERT_TRUE(file.Write("world").ok());
  EXPECT_FALSE(tmp_.Exists("new.txt"));
  EXPECT_EQ(Partials(), std::vector<std::string>{file.temp_name()});

  FileStat st = file.Commit().value();
  // The attributes are read from the descriptor while the file still has its temporary name, so
  // Commit has to put the target's name in.
  EXPECT_EQ(st.name, "new.txt");
  EXPECT_EQ(st.Size(), 11);
  EXPECT_EQ(tmp_.Read("new.txt"), "hello world");
  // 0775 less the umask 022 gives 0755.
  EXPECT_EQ(ModeOf("new.txt"), 0755u);
  EXPECT_EQ(tmp_.Lstat("new.txt").st_mtim.tv_nsec, st.sys.st_mtim.tv_nsec);
  EXPECT_TRUE(Partials().empty());
}

TEST_F(AtomicFileTest, ReplacementKeepsThePermissionBits) {
  tmp_.Write("kept.sh", "old content, longer than the new");
  tmp_.Chmod("kept.sh", 0710);
  AtomicFile file = AtomicFile::Create(fs_, "/kept.sh", 0775).value();
  ASSERT_TRUE(file.Write("new").ok());
  ASSERT_TRUE(file.Commit().ok());
  EXPECT_EQ(tmp_.Read("kept.sh"), "new");
  // The mode passed to Create would have given 0755; the old file's bits are set with fchmod,
  // which the umask does not touch.
  EXPECT_EQ(ModeOf("kept.sh"), 0710u);
}

TEST_F(AtomicFileTest, LinkIsWrittenThrough) {
  tmp_.Write("real/target.txt", "old");
  tmp_.Symlink("real/target.txt", "link.txt");
  AtomicFile file = AtomicFile::Create(fs_, "/link.txt", 0775).value();
  ASSERT_TRUE(file.Write("new").ok());
  ASSERT_TRUE(file.Commit().ok());
  EXPECT_TRUE(S_ISLNK(tmp_.Lstat("link.txt").st_mode));
  EXPECT_EQ(tmp_.Read("real/target.txt"), "new");
  EXPECT_TRUE(Partials().empty());
  // The temporary file is made beside the file the link names, not beside the link, so both
  // directories are checked.
  EXPECT_TRUE(Partials("real").empty());
}

// Every way a write can end short of its commit leaves the old file byte for byte.
TEST_F(AtomicFileTest, UnfinishedWriteLeavesTheOriginal) {
  const std::string original = "the original content\n";
  struct Case {
    const char* name;
    std::function<void(AtomicFile&)> end;
  };
  // In the "dropped" case the move takes the temporary name along, and the destructor of the new
  // owner removes the file when the lambda returns.
  const Case kCases[] = {
      {"discarded", [](AtomicFile& f) { f.Discard(); }},
      {"dropped", [](AtomicFile& f) { AtomicFile gone = std::move(f); }},
      {"twice discarded",
       [](AtomicFile& f) {
         f.Discard();
         f.Discard();
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tmp_.Write("doc.txt", original);
    {
      AtomicFile file = AtomicFile::Create(fs_, "/doc.txt", 0775).value();
      ASSERT_TRUE(file.Write("half of the new").ok());
      EXPECT_EQ(tmp_.Read("doc.txt"), original);
      c.end(file);
      // Discarding and moving away both leave the temporary name empty, and Commit refuses such an
      // object before it touches the disk.
      EXPECT_FALSE(file.Commit().ok());
    }
    EXPECT_EQ(tmp_.Read("doc.txt"), original);
    EXPECT_TRUE(Partials().empty());
  }
}

// A real failing write: the file-size limit makes write(2) fail as a full disk would. It is
// set in a child process so the test runner keeps its own.
TEST_F(AtomicFileTest, FailingWriteLeavesTheOriginalAndNoTemporaryFile) {
  const std::string original(5000, 'o');
  tmp_.Write("doc.txt", original);
  testutil::GiveToNobody(tmp_.path());
  testutil::ChildResult child = testutil::RunAsNobody([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    // The signal must be ignored first, because its default action would kill the child before
    // write could answer EFBIG. The 8192 bytes cross the 4096 limit halfway, so the write fails
    // with part of the data already stored.
    struct rlimit limit = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    auto file = AtomicFile::Create(fs_, "/doc.txt", 0775);
    if (!file.ok()) return "create: " + file.error().message();
    errors::Error err = file->Write(std::string(8192, 'n'));
    // The message is built before `file` goes out of scope; its destructor then removes the
    // temporary file while still in the child.
    return err.message();
  });
  ASSERT_TRUE(child.ran);
  EXPECT_EQ(child.output, "write /doc.txt: file too large");
  EXPECT_EQ(tmp_.Read("doc.txt"), original);
  EXPECT_TRUE(Partials().empty());
}

TEST_F(AtomicFileTest, DirectoryTargetIsRefusedBeforeAnythingIsMade) {
  tmp_.Write("dir/inner.txt", "inner");
  errors::Result<AtomicFile> file = AtomicFile::Create(fs_, "/dir", 0775);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().errnum(), EISDIR);
  EXPECT_EQ(file.error().message(), "open /dir: is a directory");
  EXPECT_TRUE(Partials().empty());
  EXPECT_EQ(tmp_.Read("dir/inner.txt"), "inner");
}

TEST_F(AtomicFileTest, FailedRenameRemovesOnlyTheTemporaryFile) {
  // Nothing is at the target yet, so Create takes it for a new file and the clash shows only at
  // the rename.
  AtomicFile file = AtomicFile::Create(fs_, "/late", 0775).value();
  ASSERT_TRUE(file.Write("content").ok());
  // Something else took the name meanwhile, and it is not a file that can be replaced.
  tmp_.Write("late/keep.txt", "keep");
  errors::Result<FileStat> st = file.Commit();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("rename /late: ")) << st.error().message();
  EXPECT_EQ(tmp_.Read("late/keep.txt"), "keep");
  EXPECT_TRUE(Partials().empty());
}

TEST_F(AtomicFileTest, MissingDirectoryIsTheHostError) {
  errors::Result<AtomicFile> file = AtomicFile::Create(fs_, "/nope/a.txt", 0775);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().errnum(), ENOENT);
  // It is the parent directory that fails to open, but the message names the target as the view
  // knows it, without the host path.
  EXPECT_EQ(file.error().message(), "open /nope/a.txt: no such file or directory");
}

// Readers opening the file while it is rewritten again and again see the old or the new
// content, never a mixture or a part.
TEST_F(AtomicFileTest, ConcurrentReaderSeesOldOrNewNeverPart) {
  // The two contents differ in both letter and length, so a mixture or a cut-off read equals
  // neither.
  const std::string a(256 * 1024, 'a');
  const std::string b(200 * 1024, 'b');
  tmp_.Write("shared.bin", a);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string got = tmp_.Read("shared.bin");
      if (got != a && got != b) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) {
    // The file starts as `a`, so even rounds write `b` and each commit changes the content.
    const std::string& next = i % 2 == 0 ? b : a;
    AtomicFile file = AtomicFile::Create(fs_, "/shared.bin", 0775).value();
    // Small pieces stretch each rewrite over many calls, 50 for `b` and 64 for `a`, giving the
    // reader time to look in between.
    for (std::size_t at = 0; at < next.size(); at += 4096) {
      ASSERT_TRUE(file.Write(std::string_view(next).substr(at, 4096)).ok());
    }
    ASSERT_TRUE(file.Commit().ok());
  }
  stop = true;
  reader.join();
  // Without at least one finished read, a count of zero bad ones would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(Partials().empty());
}

}  // namespace
}  // namespace dirvane::fileutils

namespace dirvane::fileutils {
namespace {

// Whether `fd` is an open descriptor of this process.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each way an AtomicFile hands on or gives up its descriptors, followed by the end of every
// object involved. Linux hands out the lowest free number, so a descriptor opened right after
// a step takes the number an owner just gave back; an owner that closed its number a second
// time would close that descriptor instead, and the trap finds it closed.
TEST_F(AtomicFileTest, EveryWayOutClosesEachDescriptorOnce) {
  struct Case {
    const char* name;
    // Does something with a started write; `trap` opens a descriptor in the number just freed.
    std::function<void(AtomicFile&, const std::function<void()>& trap)> step;
  };
  const Case kCases[] = {
      {"commit",
       [](AtomicFile& f, const auto& trap) {
         ASSERT_TRUE(f.Commit().ok());
         trap();
         f.Discard();
       }},
      {"discard twice",
       [](AtomicFile& f, const auto& trap) {
         f.Discard();
         trap();
         f.Discard();
       }},
      {"move construction",
       [](AtomicFile& f, const auto& trap) {
         AtomicFile moved(std::move(f));
         moved.Discard();
         trap();
       }},
      {"move assignment over a started write",
       [this](AtomicFile& f, const auto& trap) {
         AtomicFile other = AtomicFile::Create(fs_, "/other.txt", 0644).value();
         other = std::move(f);
         trap();
         other.Discard();
       }},
      {"commit after a failed rename",
       [this](AtomicFile& f, const auto& trap) {
         tmp_.Mkdir("t.txt");
         tmp_.Write("t.txt/inside", "x");
         EXPECT_FALSE(f.Commit().ok());
         trap();
         EXPECT_FALSE(f.Commit().ok());
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp_ / "t.txt");
    std::vector<int> traps;
    {
      AtomicFile f = AtomicFile::Create(fs_, "/t.txt", 0644).value();
      ASSERT_TRUE(f.Write("new").ok());
      c.step(f, [&] { traps.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC)); });
    }
    // One more after every object is gone, in the number the last of them gave back.
    traps.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (int fd : traps) {
      EXPECT_TRUE(IsOpen(fd)) << "descriptor " << fd << " closed by a former owner";
      ::close(fd);
    }
    EXPECT_EQ(Partials(), std::vector<std::string>{});
  }
}

TEST(CloseDescriptorTest, ClosingADescriptorNotOpenEndsTheProcess) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(CloseDescriptor(fd), 0);
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_DEATH((void)CloseDescriptor(fd), "close [0-9]+: descriptor not open");
}

}  // namespace
}  // namespace dirvane::fileutils

#include "backend/fileutils/sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "backend/fileutils/atomic_file.h"
#include "backend/fileutils/base_fs.h"
#include "backend/fileutils/partial.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::fileutils {
namespace {

using testutil::TempTree;

void SetMTime(const std::string& path, TimePoint t) {
  // Rounding down, not toward zero, keeps the remainder from going negative for times before 1970,
  // which tv_nsec could not hold.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  struct timespec times[2];
  for (struct timespec& ts : times) {
    ts.tv_sec = static_cast<time_t>(secs.time_since_epoch().count());
    ts.tv_nsec = static_cast<long>((t - secs).count());
  }
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string Partial(std::string_view suffix) {
  return std::string(kPartialPrefix) + std::string(suffix);
}

TEST(SweepTest, RemovesOldUnfinishedFilesOnlyAndFollowsNoLinks) {
  TempTree tree;
  TempTree outside;
  ASSERT_FALSE(tree.path().empty());
  ASSERT_FALSE(outside.path().empty());
  // Serves as the sweep's limit: a file from an hour before it is stale, one from a second after
  // it is kept.
  const TimePoint start = std::chrono::system_clock::now();
  const TimePoint before = start - std::chrono::hours(1);
  const TimePoint after = start + std::chrono::seconds(1);

  struct Entry {
    std::string rel;
    TimePoint mtime;
    bool removed;
  };
  const Entry kFiles[] = {
      {Partial("old"), before, true},
      {"deep/er/" + Partial("old2"), before, true},
      // A write of this run, begun after it started.
      {Partial("fresh"), after, false},
      {"deep/" + Partial("fresh"), after, false},
      // Not a temporary file, however old.
      {"old-but-mine.txt", before, false},
      {"deep/dirvane-partial-lookalike", before, false},
  };
  for (const Entry& e : kFiles) {
    tree.Write(e.rel, "x");
    SetMTime(tree / e.rel, e.mtime);
  }
  // Only regular files go: a directory or a link of that name stays, and neither a linked
  // directory nor a link's target outside the tree is touched.
  tree.Mkdir(Partial("dir"));
  SetMTime(tree / Partial("dir"), before);
  outside.Write(Partial("outside"), "o");
  SetMTime(outside / Partial("outside"), before);
  tree.Symlink(outside.path(), "linked-dir");
  tree.Symlink(outside / Partial("outside"), Partial("link"));
  // The link itself is aged, not its target, so it is its type and not a recent time that must
  // spare it.
  SetMTime(tree / Partial("link"), before);

  SweepResult result = RemoveStalePartials(tree.path(), start);
  EXPECT_TRUE(result.first_error.ok()) << result.first_error.message();
  // Just the two rows marked true count, though the aged directory and link carry such names too.
  EXPECT_EQ(result.removed, 2u);
  for (const Entry& e : kFiles) EXPECT_EQ(tree.Exists(e.rel), !e.removed) << e.rel;
  EXPECT_TRUE(tree.Exists(Partial("dir")));
  EXPECT_TRUE(tree.Exists(Partial("link")));
  EXPECT_TRUE(outside.Exists(Partial("outside")));
}

// A second server started on the same tree (or on a folder above it) sweeps with a start later
// than the writes in progress there: their temporary files are older than its run, yet held.
TEST(SweepTest, WritesInProgressOfAnotherServerAreLeftAlone) {
  TempTree tree;
  ASSERT_FALSE(tree.path().empty());
  tree.Mkdir("d");
  BasePathFs fs(tree.path());
  errors::Result<AtomicFile> held = AtomicFile::Create(fs, "/d/up.bin", 0644);
  ASSERT_TRUE(held.ok()) << held.error().message();
  ASSERT_TRUE(held->Write("first half ").ok());
  // And one a crashed writer left, of the same age.
  tree.Write("d/" + Partial("crashed"), "x");

  const TimePoint later = std::chrono::system_clock::now() + std::chrono::hours(1);
  SweepResult result = RemoveStalePartials(tree.path(), later);
  EXPECT_TRUE(result.first_error.ok()) << result.first_error.message();
  EXPECT_EQ(result.removed, 1u);
  EXPECT_FALSE(tree.Exists("d/" + Partial("crashed")));

  ASSERT_TRUE(held->Write("second half").ok());
  errors::Result<FileStat> done = held->Commit();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(tree.Read("d/up.bin"), "first half second half");

  // Once committed or given up, nothing of it is left for a sweep to find.
  errors::Result<AtomicFile> dropped = AtomicFile::Create(fs, "/d/gone.bin", 0644);
  ASSERT_TRUE(dropped.ok());
  dropped->Discard();
  EXPECT_EQ(RemoveStalePartials(tree.path(), later).removed, 0u);
}

// The lock of a write dies with its writer, even when the writer started a program meanwhile:
// the program must not inherit the temporary file, or the file would look written to until the
// program ends, and the next start would leave it behind.
TEST(SweepTest, AKilledWritersFileIsTakenThoughAProgramItStartedLivesOn) {
  TempTree tree;
  ASSERT_FALSE(tree.path().empty());
  tree.Mkdir("d");
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    BasePathFs fs(tree.path());
    errors::Result<AtomicFile> file = AtomicFile::Create(fs, "/d/up.bin", 0644);
    if (!file.ok() || !file->Write("first half").ok()) ::_exit(1);
    // The program has taken over its process once the exec closed this pipe's copy in it.
    int execed[2];
    if (::pipe2(execed, O_CLOEXEC) != 0) ::_exit(1);
    const pid_t program = ::fork();
    if (program == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(execed[1]);
    char c;
    while (::read(execed[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (::write(report[1], &program, sizeof program) != sizeof program) ::_exit(1);
    while (true) ::pause();
  }
  ::close(report[1]);
  pid_t program = -1;
  const bool started = ::read(report[0], &program, sizeof program) == sizeof program;
  ::close(report[0]);
  ::kill(writer, SIGKILL);
  int status = 0;
  while (::waitpid(writer, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(started && program > 0);

  SweepResult result = RemoveStalePartials(tree.path(), std::chrono::system_clock::now());
  ::kill(program, SIGKILL);
  EXPECT_TRUE(result.first_error.ok()) << result.first_error.message();
  EXPECT_EQ(result.removed, 1u);
  EXPECT_TRUE(std::filesystem::is_empty(tree / "d"));
}

TEST(SweepTest, MissingRootIsReported) {
  SweepResult result =
      RemoveStalePartials("/nonexistent/dirvane-root", std::chrono::system_clock::now());
  EXPECT_EQ(result.removed, 0u);
  // The error is what tells this case from a tree with nothing to sweep, where removed is 0 as
  // well.
  EXPECT_EQ(result.first_error.errnum(), ENOENT);
}

TEST(SweepTest, FoldersOfACrashedExtractionGoWholeHeldOnesStay) {
  TempTree tree;
  ASSERT_FALSE(tree.path().empty());
  const TimePoint start = std::chrono::system_clock::now();
  const std::string crashed = "d/" + std::string(kPartialFolderPrefix) + "1";
  const std::string held = "d/" + std::string(kPartialFolderPrefix) + "2";
  const std::string fresh = std::string(kPartialFolderPrefix) + "3";
  tree.Write(crashed + "/a/b.txt", "x");
  tree.Write(held + "/c.txt", "y");
  tree.Mkdir(fresh);
  int fd = ::open((tree / held).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  for (const std::string& rel : {crashed, held}) {
    SetMTime(tree / rel, start - std::chrono::hours(1));
  }
  SetMTime(tree / fresh, start + std::chrono::seconds(1));

  SweepResult result = RemoveStalePartials(tree.path(), start);
  EXPECT_TRUE(result.first_error.ok()) << result.first_error.message();
  EXPECT_EQ(result.removed, 1u);
  EXPECT_FALSE(tree.Exists(crashed));
  EXPECT_TRUE(tree.Exists(held + "/c.txt"));
  EXPECT_TRUE(tree.Exists(fresh));
  EXPECT_TRUE(tree.Exists("d"));
  ::close(fd);
}

}  // namespace
}  // namespace dirvane::fileutils

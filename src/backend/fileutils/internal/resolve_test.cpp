/*
 * Checks that name resolution below a directory answers alike whichever way it runs. For each test
 * and each way, the fixture builds a new tree in which "root" is the boundary and "outside" lies
 * beside it, fills "root" with links and opens it. One test sends a table of names through the way
 * its parameter picks and compares the entry or error found; the other opens files for real. The
 * ways share a process-wide switch for the kernel's one-call resolution, so it is set before use
 * and turned on again afterwards.
 */
#include "backend/fileutils/internal/resolve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend/testutil/temp_tree.h"

namespace dirvane::fileutils::internal {
namespace {

using testutil::TempTree;

// kLocate tries the kernel first and may still end in the walk; kLocateWithoutKernel enters by
// Locate with the switch off, which trims slashes and hands over to Walk.
enum class Way { kLocate, kWalk, kLocateWithoutKernel };

// The result becomes part of the test's name, as in "Ways/ResolveTest.Table/Walk", so it must be
// unique and hold only letters, digits or underscores.
std::string WayName(const ::testing::TestParamInfo<Way>& info) {
  switch (info.param) {
    case Way::kLocate:
      return "Locate";
    case Way::kWalk:
      return "Walk";
    case Way::kLocateWithoutKernel:
      return "LocateWithoutKernel";
  }
  return "";
}

// What a resolution must come to.
enum class Want {
  kEntry,    // an entry that exists: the host path `host` names the same file
  kMissing,  // the last element does not exist, in the directory `host`
  kOutside,  // kOutside
  kErrno,    // the errno `err`
};

// `host` counts for kEntry and kMissing, `err` for kErrno alone; kOutside rows need neither.
struct Case {
  const char* rel;
  bool follow_last;
  Want want;
  // Relative to the temporary directory (which holds "root" and "outside").
  const char* host = "";
  int err = 0;
};

class ResolveTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // The two bytes of content are what the open test counts when it reads.
    tmp_.Write("root/dir/file.txt", "in");
    tmp_.Mkdir("root/dir/sub");
    tmp_.Write("outside/secret.txt", "secret");
    const std::string root = tmp_ / "root";
    const std::string out = tmp_ / "outside";
    tmp_.Symlink("dir/file.txt", "root/rel-in");
    tmp_.Symlink("dir/sub/../file.txt", "root/dotdot-in");
    tmp_.Symlink(root + "/dir/file.txt", "root/abs-in");
    // The text still begins with the boundary's form; the empty and "." elements after it are
    // dropped when the rest is queued.
    tmp_.Symlink(root + "//./dir/file.txt", "root/abs-in-unclean");
    tmp_.Symlink(root, "root/abs-root");
    tmp_.Symlink(root + "/dir/sub", "root/dir/abs-dir");
    tmp_.Symlink(out + "/secret.txt", "root/abs-out");
    // Begins with the boundary's form, yet the ".." right after it meets an empty stack and so
    // leaves.
    tmp_.Symlink(root + "/../outside/secret.txt", "root/abs-out-dotdot");
    // The element "rootx" is not "root". A comparison of plain string prefixes would wrongly take
    // this for a path inside.
    tmp_.Symlink(root + "x/secret.txt", "root/abs-prefix-only");
    tmp_.Symlink("../outside/secret.txt", "root/dotdot-out");
    // Ends at a file inside, but its first ".." already climbs above the boundary, and no later
    // element makes up for that.
    tmp_.Symlink("../root/dir/file.txt", "root/out-and-back");
    tmp_.Symlink("chain2", "root/chain1");
    tmp_.Symlink("chain3", "root/chain2");
    tmp_.Symlink("dir", "root/chain3");
    tmp_.Symlink("hop2", "root/hop1");
    tmp_.Symlink("dir/up-up", "root/hop2");
    tmp_.Symlink("../..", "root/dir/up-up");
    tmp_.Symlink("..", "root/dir/up");
    tmp_.Symlink("/", "root/slash");
    tmp_.Symlink("loop-b", "root/loop-a");
    tmp_.Symlink("loop-a", "root/loop-b");
    tmp_.Symlink("self", "root/self");
    tmp_.Symlink("missing", "root/dangling");
    tmp_.Symlink("../outside/none", "root/dangling-out");
    tmp_.Symlink(".", "root/dir/dot");
    // Spelled just as in the absolute links above, since forms are matched as text, element by
    // element.
    forms_ = {root};
    fd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  // Runs even when an assertion in SetUp failed, hence the check of the descriptor. A switch left
  // off would carry over into later tests of the process.
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    SetFastPathForTesting(true);
  }

  // Sets the switch on every call, because a kernel without openat2 turns it off by itself. No
  // protected paths are given, so only the boundary limits the links.
  int Resolve(const char* rel, bool follow_last, Located* out) {
    Boundary b{fd_, &forms_};
    switch (GetParam()) {
      case Way::kLocate:
        SetFastPathForTesting(true);
        return Locate(b, rel, follow_last, out);
      case Way::kWalk:
        return Walk(b, rel, follow_last, out);
      case Way::kLocateWithoutKernel:
        SetFastPathForTesting(false);
        return Locate(b, rel, follow_last, out);
    }
    return EINVAL;
  }

  TempTree tmp_;
  std::vector<std::string> forms_;
  int fd_ = -1;
};

// Uses lstat so that a row expecting a link compares the link itself, not its target. Device and
// inode together identify a file; a missing `host` gives false.
bool SameFile(const struct stat& a, const std::string& host) {
  struct stat b;
  return ::lstat(host.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

TEST_P(ResolveTest, Table) {
  const Case kCases[] = {
      {"dir/file.txt", true, Want::kEntry, "root/dir/file.txt"},
      {"", true, Want::kEntry, "root"},
      {"dir", false, Want::kEntry, "root/dir"},
      // Links that stay inside, however written.
      {"rel-in", true, Want::kEntry, "root/dir/file.txt"},
      {"rel-in", false, Want::kEntry, "root/rel-in"},
      {"dotdot-in", true, Want::kEntry, "root/dir/file.txt"},
      {"abs-in", true, Want::kEntry, "root/dir/file.txt"},
      {"abs-in-unclean", true, Want::kEntry, "root/dir/file.txt"},
      {"abs-root/dir/file.txt", true, Want::kEntry, "root/dir/file.txt"},
      {"abs-root", true, Want::kEntry, "root"},
      {"dir/abs-dir", true, Want::kEntry, "root/dir/sub"},
      {"dir/up/dir/file.txt", true, Want::kEntry, "root/dir/file.txt"},
      {"dir/dot/file.txt", true, Want::kEntry, "root/dir/file.txt"},
      {"chain1/file.txt", true, Want::kEntry, "root/dir/file.txt"},
      {"chain1", false, Want::kEntry, "root/chain1"},
      // Links that lead out, directly, nested or in the middle of a path.
      {"abs-out", true, Want::kOutside},
      {"abs-out-dotdot", true, Want::kOutside},
      {"abs-prefix-only", true, Want::kOutside},
      {"dotdot-out", true, Want::kOutside},
      {"out-and-back", true, Want::kOutside},
      {"dir/up-up", true, Want::kOutside},
      {"dir/up-up/outside/secret.txt", true, Want::kOutside},
      {"hop1/outside", true, Want::kOutside},
      {"slash/etc/passwd", true, Want::kOutside},
      {"dangling-out", true, Want::kOutside},
      // Not followed in the last place, a link that leads out is only itself.
      {"abs-out", false, Want::kEntry, "root/abs-out"},
      {"dotdot-out", false, Want::kEntry, "root/dotdot-out"},
      {"slash", false, Want::kEntry, "root/slash"},
      // But never on the way.
      {"slash/etc", false, Want::kOutside},
      // Loops end.
      {"loop-a", true, Want::kErrno, "", ELOOP},
      {"self/x", false, Want::kErrno, "", ELOOP},
      // What does not exist.
      {"dangling", true, Want::kMissing, "root"},
      {"dir/none", true, Want::kMissing, "root/dir"},
      {"none/x", true, Want::kErrno, "", ENOENT},
      {"dir/file.txt/x", true, Want::kErrno, "", ENOTDIR},
  };
  // A failed ASSERT ends the whole table, while a failed EXPECT lets the later rows run.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.rel) + (c.follow_last ? " (following)" : ""));
    Located at;
    const int err = Resolve(c.rel, c.follow_last, &at);
    switch (c.want) {
      case Want::kEntry: {
        ASSERT_EQ(err, 0);
        ASSERT_TRUE(at.exists);
        EXPECT_TRUE(SameFile(at.st, tmp_ / c.host));
        struct stat again;
        // The attributes may be right while the directory and leaf are not, so the pair is looked
        // up afresh, as a caller would use it.
        ASSERT_EQ(::fstatat(at.dir.get(), at.leaf.c_str(), &again, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_TRUE(SameFile(again, tmp_ / c.host));
        break;
      }
      case Want::kMissing: {
        ASSERT_EQ(err, 0);
        EXPECT_FALSE(at.exists);
        struct stat dir;
        // For "dangling" the link is followed to "missing", which is absent from "root", so the
        // directory handed back must be "root" itself.
        ASSERT_EQ(::fstat(at.dir.get(), &dir), 0);
        EXPECT_TRUE(SameFile(dir, tmp_ / c.host));
        break;
      }
      case Want::kOutside:
        // The bare name is the constant from resolve.h, -1, which no errno equals; the enumerator
        // needs its `Want::` prefix.
        EXPECT_EQ(err, kOutside);
        break;
      case Want::kErrno:
        EXPECT_EQ(err, c.err);
        break;
    }
  }
}

TEST_P(ResolveTest, OpenFollowsOnlyInside) {
  Boundary b{fd_, &forms_};
  // Open has no variant of its own for each way, so both other ways turn the switch off and take
  // the walk.
  SetFastPathForTesting(GetParam() == Way::kLocate);
  for (const char* rel : {"rel-in", "abs-in", "chain1/file.txt", "dir/up/abs-in"}) {
    SCOPED_TRACE(rel);
    OpenResult r = Open(b, rel, O_RDONLY, 0);
    ASSERT_GE(r.fd, 0);
    char buf[8];
    // The buffer is larger than the file, so a count of 2 means the whole of "in" was read.
    EXPECT_EQ(::read(r.fd, buf, sizeof buf), 2);
    ::close(r.fd);
  }
  for (const char* rel : {"abs-out", "dotdot-out", "slash/etc/passwd", "hop1/outside"}) {
    SCOPED_TRACE(rel);
    OpenResult r = Open(b, rel, O_RDONLY, 0);
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.err, kOutside);
  }
  // A file created through a dangling link that leads out is never made.
  OpenResult r = Open(b, "dangling-out", O_WRONLY | O_CREAT, 0644);
  // Resolution fails at the ".." in the link's target, before any call could create the file.
  EXPECT_EQ(r.err, kOutside);
  EXPECT_FALSE(tmp_.Exists("outside/none"));
  // The same link opened above when following was allowed; with O_NOFOLLOW it must fail although
  // its target lies inside.
  r = Open(b, "abs-in", O_RDONLY | O_NOFOLLOW, 0);
  EXPECT_EQ(r.err, ELOOP);
}

INSTANTIATE_TEST_SUITE_P(Ways, ResolveTest,
                         ::testing::Values(Way::kLocate, Way::kWalk, Way::kLocateWithoutKernel),
                         WayName);

}  // namespace
}  // namespace dirvane::fileutils::internal

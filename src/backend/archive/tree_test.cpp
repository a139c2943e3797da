/*
 * Builds small directory trees on the real disk and checks which entries the walk archives and
 * what it logs. Tests create files, links and special files through the fixture, then call
 * ArchiveTar, which runs a Writer and AddTrees into memory, saves the bytes and has Python's
 * tarfile list them. Names are compared as sets and full logs are sorted first, so no test depends
 * on the order in which a directory's names are read.
 */
#include "backend/archive/tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/archive/internal/testing.h"

namespace dirvane::archive {
namespace {

using testutil::RunTool;
using testutil::TempDir;

// Collects an archive in memory, refusing to grow past a bound: a walk that never ends fails
// the test instead of filling the disk.
struct BoundedSink {
  // Not owned. ArchiveTar points it at its result's bytes, which outlive the writer.
  std::string* out;
  std::size_t limit;
  errors::Error operator()(std::string_view bytes) const {
    // Checked before appending, so `out` never passes the limit, though it may reach it exactly.
    // The refusal surfaces as a failed Finish in ArchiveTar.
    if (out->size() + bytes.size() > limit) return errors::Error::Message("archive too large");
    out->append(bytes);
    return {};
  }
};

// What one run produced: `names` drops order and duplicates, while `log` keeps the lines in the
// order they were reported.
struct Archived {
  std::set<std::string> names;
  std::vector<std::string> log;
  std::string bytes;
};

// Archives `paths` of the view rooted at `root` as tar, then lists the archive with Python's
// tarfile (names as bytes, directories with a trailing "/").
// With `links_within`, links may lead anywhere below that host directory.
Archived ArchiveTar(const std::string& root, const std::vector<std::string>& paths,
                    const std::string& common_dir, const TreeOptions& base = {},
                    const std::string& links_within = "") {
  Archived result;
  fileutils::BasePathFs fs = fileutils::BasePathFs(root).WithLinkBoundary(links_within);
  // A copy, because the log callback is replaced below; one set in `base` would never be called.
  TreeOptions options = base;
  options.log = [&result](const std::string& line) { result.log.push_back(line); };
  {
    // The bound is 16 MiB (16 << 20 = 16777216 bytes), far above what these trees need. The inner
    // scope destroys the writer before the bytes are saved.
    Writer writer(Format::kTar, BoundedSink{&result.bytes, 16 << 20});
    EXPECT_TRUE(writer.Start().ok());
    AddTrees(writer, fs, paths, common_dir, options);
    EXPECT_TRUE(writer.Finish().ok()) << "the archive outgrew its bound";
  }
  // Beside the root rather than in it, so that a second run in the same test does not find the
  // first archive in its tree.
  const std::string tar = root + "/../out.tar";
  testutil::WriteFile(tar, result.bytes);
  auto listed = RunTool({"/usr/bin/python3", "-c",
                         "import sys, tarfile\n"
                         "for m in tarfile.open(sys.argv[1]).getmembers():\n"
                         "    print(m.name + ('/' if m.isdir() else ''))\n",
                         tar});
  EXPECT_EQ(listed.status, 0) << listed.output;
  std::istringstream lines(listed.output);
  // One name per line, so test names must not contain a newline.
  for (std::string line; std::getline(lines, line);) result.names.insert(line);
  return result;
}

// Gives each test an empty view root one level below its temporary directory, which leaves room
// beside it for files outside the view.
class ArchiveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path() + "/root";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  }
  // Maps a name relative to the root to its host path. The walk is given view paths instead: the
  // file Host("t/f.txt") is "/t/f.txt" there.
  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }
  // A failed ASSERT leaves only this helper; the test is marked failed but its body runs on.
  void Mkdir(const std::string& rel) const { ASSERT_EQ(::mkdir(Host(rel).c_str(), 0755), 0); }
  void Write(const std::string& rel, const std::string& content) const {
    testutil::WriteFile(Host(rel), content);
  }
  // The target is stored as written and resolved from the link's own directory: "../other" at
  // "t/o1" leads to "other".
  void Link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), Host(rel).c_str()), 0) << rel;
  }

  TempDir tmp_;
  std::string root_;
};

// All three links resolve to the directory behind "/t", which is still among the walk's ancestors
// when they are met. Device and inode are compared, so the detour of "../../t" from "t/b" is
// recognised as well.
TEST_F(ArchiveTreeTest, LinksBackToAnEnclosingDirectoryAreLeftOut) {
  Mkdir("t");
  Write("t/f.txt", "f");
  Link(".", "t/self");
  Mkdir("t/b");
  Write("t/b/g.txt", "g");
  Link("..", "t/b/up");
  Link("../../t", "t/b/round");
  // Not a cycle: the same directory twice side by side is archived twice.
  Mkdir("other");
  Write("other/o.txt", "o");
  // The walk drops a directory from its ancestors on leaving it, so "other" is no ancestor when
  // the second link reaches it.
  Link("../other", "t/o1");
  Link("../other", "t/o2");

  Archived a = ArchiveTar(root_, {"/t"}, "/t");
  EXPECT_EQ(a.names, (std::set<std::string>{"f.txt", "b/", "b/g.txt", "o1/", "o1/o.txt", "o2/",
                                            "o2/o.txt"}));
  std::vector<std::string> log = a.log;
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Failed to archive /t/b/round: a link back to a directory that holds it",
                     "Failed to archive /t/b/up: a link back to a directory that holds it",
                     "Failed to archive /t/self: a link back to a directory that holds it",
                 }));
}

// Without `links_within` the view refuses such links at the walk's first Stat, hence the "stat" in
// each reason. The link to "kept.txt" stays inside and is archived under its own name.
TEST_F(ArchiveTreeTest, LinksLeadingOutOfTheViewAreLeftOut) {
  Mkdir("t");
  Write("t/kept.txt", "k");
  Link("/", "t/rootlink");
  Link("/etc/passwd", "t/passwd");
  Link("../../outside", "t/up");
  Link("kept.txt", "t/inside.txt");
  // The target of "t/up" really exists, so its refusal cannot be mistaken for a dangling link.
  testutil::WriteFile(tmp_.path() + "/outside", "outside");
  Archived a = ArchiveTar(root_, {"/t"}, "/t");
  EXPECT_EQ(a.names, (std::set<std::string>{"kept.txt", "inside.txt"}));
  // Two one-byte files need little beyond headers and padding; a larger archive would mean that
  // outside content got in.
  EXPECT_LT(a.bytes.size(), 64u * 1024);
  std::vector<std::string> log = a.log;
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Failed to archive /t/passwd: stat /t/passwd: link leads outside the scope",
                     "Failed to archive /t/rootlink: stat /t/rootlink: link leads outside the "
                     "scope",
                     "Failed to archive /t/up: stat /t/up: link leads outside the scope",
                 }));
}

// Of 25 failing links the first 10 get a line each and the other 15 share the last one, 11 lines
// in all. Which ten are named depends on the directory's order, so only the prefix is checked.
TEST_F(ArchiveTreeTest, RepeatedFailuresAreLoggedAFewTimesThenCounted) {
  Mkdir("t");
  Write("t/kept.txt", "k");
  constexpr int kLinks = 25;
  for (int i = 0; i < kLinks; ++i) Link(".", "t/l" + std::to_string(i));
  Archived a = ArchiveTar(root_, {"/t"}, "/t");
  EXPECT_EQ(a.names, std::set<std::string>{"kept.txt"});
  ASSERT_EQ(a.log.size(), kMaxLoggedEntries + 1);
  for (std::size_t i = 0; i < kMaxLoggedEntries; ++i) {
    EXPECT_TRUE(a.log[i].starts_with("Failed to archive /t/l")) << a.log[i];
  }
  EXPECT_EQ(a.log.back(),
            "Failed to archive " + std::to_string(kLinks - kMaxLoggedEntries) + " more entries");
}

TEST_F(ArchiveTreeTest, SpecialFilesAreNeverOpenedAndLeftOut) {
  Mkdir("t");
  Write("t/regular.txt", "r");
  ASSERT_EQ(::mkfifo(Host("t/pipe").c_str(), 0644), 0);
  Link("pipe", "t/pipe-link.txt");
  Link("/dev/zero", "t/zero.txt");
  Link("/dev/null", "t/null");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = Host("t/sock");
  // Strictly smaller, so that the zeroed address keeps a terminating null after the copied path.
  // The bind below is what creates the socket file.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The devices lie outside the tree: only a boundary as wide as the host lets the links
  // reach them at all.
  Archived a = ArchiveTar(root_, {"/t"}, "/t", {}, "/");
  ::close(sock);
  EXPECT_EQ(a.names, std::set<std::string>{"regular.txt"});
  std::vector<std::string> log = a.log;
  std::sort(log.begin(), log.end());
  std::vector<std::string> want;
  for (const char* name : {"null", "pipe", "pipe-link.txt", "sock", "zero.txt"}) {
    want.push_back(std::string("Failed to archive /t/") + name +
                   ": not a regular file or directory");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(log, want);
  // Nobody holds the pipe open for reading: a writer that does not wait is refused.
  int w = ::open(Host("t/pipe").c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_LT(w, 0);
  // ENXIO is the answer to a non-blocking, write-only open of a pipe without a reader; a
  // descriptor leaked by the walk would let the open succeed.
  EXPECT_EQ(errno, ENXIO);
  if (w >= 0) ::close(w);
}

TEST_F(ArchiveTreeTest, RefusedPathsAndSelections) {
  Mkdir("t");
  Write("t/a.txt", "a");
  Mkdir("t/secret");
  Write("t/secret/s.txt", "s");
  Mkdir("t/sub");
  Write("t/sub/b.txt", "b");
  TreeOptions options;
  // Matches the directory alone, not "/t/secret/s.txt": the file is left out because the walk
  // never reads a refused directory.
  options.allowed = [](const std::string& path) { return path != "/t/secret"; };

  Archived whole = ArchiveTar(root_, {"/t"}, "/t", options);
  EXPECT_EQ(whole.names, (std::set<std::string>{"a.txt", "sub/", "sub/b.txt"}));
  // A refusal returns no error to the walk, so there is nothing to report.
  EXPECT_TRUE(whole.log.empty());

  Archived selection =
      ArchiveTar(root_, {"/t/a.txt", "/t/secret", "/t/missing", "/t/sub"}, "/t", options);
  EXPECT_EQ(selection.names, (std::set<std::string>{"a.txt", "sub/", "sub/b.txt"}));
  // "/t/secret" is refused silently, while "/t/missing" passes the access test and fails at Stat.
  // Only the start is compared, as the reason comes from the file system.
  ASSERT_EQ(selection.log.size(), 1u);
  EXPECT_TRUE(selection.log[0].starts_with("Failed to archive /t/missing: ")) << selection.log[0];
}

}  // namespace
}  // namespace dirvane::archive

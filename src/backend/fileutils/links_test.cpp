// The view's operations on a tree with links that stay inside it and links that lead out,
// each run with the kernel's one-call resolution and with the walk alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/fileutils/atomic_file.h"
#include "backend/fileutils/base_fs.h"
#include "backend/fileutils/copy.h"
#include "backend/fileutils/internal/resolve.h"
#include "backend/fileutils/protected_paths.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::fileutils {
namespace {

using testutil::TempTree;

// One Read call fills at most 4096 bytes and the string is then cut to the count it returned,
// which is enough for the few bytes these tests store.
std::string ReadAll(File& f) {
  std::string out(4096, '\0');
  out.resize(f.Read(out.data(), out.size()).value());
  return out;
}

// The view is rooted at home/alice, with home/bob, shared and outside as its neighbours in the
// same temporary tree. The bool parameter picks the way names are resolved, so each expectation
// must hold for both. The tree is declared before the view and so is destroyed after it.
class LinksTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The switch is set through a free function and outlives the fixture object, which is why
    // TearDown turns it on again for whatever runs next.
    internal::SetFastPathForTesting(GetParam());
    // A fatal failure here ends SetUp and keeps the test body from running, so no test works on a
    // tree that was not made.
    ASSERT_FALSE(tmp_.path().empty());
    tmp_.Write("home/alice/docs/a.txt", "alice");
    tmp_.Write("home/bob/private.txt", "bob");
    tmp_.Write("shared/team.txt", "team");
    tmp_.Write("outside/secret.txt", "secret");
    tmp_.Mkdir("outside/dir");
    const std::string alice = tmp_ / "home/alice";
    tmp_.Symlink("docs/a.txt", "home/alice/rel-in");
    tmp_.Symlink(alice + "/docs", "home/alice/abs-in");
    // The target is the host's root, so /hostroot/etc/passwd would name the real /etc/passwd if
    // the link were followed.
    tmp_.Symlink("/", "home/alice/hostroot");
    tmp_.Symlink(tmp_ / "outside/secret.txt", "home/alice/abs-out");
    // Taken from home/alice, the two steps up reach the top of the temporary tree, so this names
    // its outside folder. The next two links leave the view the same way, for home/bob and shared.
    tmp_.Symlink("../../outside", "home/alice/dotdot-out");
    tmp_.Symlink("../bob", "home/alice/bob");
    tmp_.Symlink("../../shared", "home/alice/shared");
    // docs/.. is home/alice again, so this link comes back to itself by a detour, while the next
    // one names itself directly.
    tmp_.Symlink("docs/../hop", "home/alice/hop");
    tmp_.Symlink("loop", "home/alice/loop");
    // Two links in a row: ../dotdot-out is still in home/alice, and only the second link,
    // ../../outside, leaves it. Checking the first target alone would miss this.
    tmp_.Symlink("../dotdot-out", "home/alice/docs/nested-out");
    // The view can be made only now that its root exists; the empty path in the member's
    // initialiser just holds the place.
    fs_ = BasePathFs(alice);
  }
  void TearDown() override { internal::SetFastPathForTesting(true); }

  TempTree tmp_;
  BasePathFs fs_{""};
};

TEST_P(LinksTest, LinksInsideKeepWorking) {
  File rel = fs_.Open("/rel-in").value();
  EXPECT_EQ(ReadAll(rel), "alice");
  File abs = fs_.Open("/abs-in/a.txt").value();
  EXPECT_EQ(ReadAll(abs), "alice");
  EXPECT_TRUE(fs_.Stat("/abs-in").value().IsDir());
  // The comparison depends on order, and nested-out is listed although it leads out, since listing
  // a name does not follow it.
  EXPECT_EQ(fs_.ReadDirNames("/abs-in").value(), (std::vector<std::string>{"a.txt", "nested-out"}));
  ASSERT_TRUE(fs_.MkdirAll("/abs-in/new/deeper", 0755).ok());
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "home/alice/docs/new/deeper"));
  ASSERT_TRUE(fs_.Rename("/abs-in/a.txt", "/abs-in/b.txt").ok());
  EXPECT_EQ(tmp_.Read("home/alice/docs/b.txt"), "alice");
}

// The first group of names is refused by operations that follow a link in the last place; the
// second has the link further up, so that operations acting on the last name itself must cross it
// too. The checks on the outside files at the end show that the refusals came before any effect.
TEST_P(LinksTest, EveryOperationRefusesLinksLeadingOut) {
  const char* kNames[] = {"/hostroot/etc/passwd", "/abs-out",         "/dotdot-out/secret.txt",
                          "/bob/private.txt",     "/shared/team.txt", "/docs/nested-out/x"};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(errors::IsLinkOutside(fs_.Stat(name).error()));
    EXPECT_TRUE(errors::IsLinkOutside(fs_.Open(name).error()));
    // O_TRUNC would empty a file reached through the link, which the later reads of secret.txt and
    // private.txt would show.
    EXPECT_TRUE(
        errors::IsLinkOutside(fs_.OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, 0644).error()));
    EXPECT_TRUE(errors::IsLinkOutside(fs_.OpenParent(name).error()));
    EXPECT_TRUE(errors::IsLinkOutside(fs_.Chmod(name, 0777)));
    EXPECT_TRUE(errors::IsLinkOutside(fs_.Sub(name).error()));
    // With true, a link in the last place is followed, so /abs-out itself is refused. With false
    // only the links before the last name count, which is why /hostroot alone passes in the next
    // test.
    EXPECT_TRUE(errors::IsLinkOutside(fs_.CheckInside(name, true)));
  }
  // Through a link that leads out, nothing is made, moved or removed.
  const char* kWithin[] = {"/hostroot/tmp/x", "/dotdot-out/secret.txt", "/dotdot-out/dir/x"};
  // /abs-out is absent from these names because Lstat, Remove and Rename would act on the link
  // itself, which is allowed.
  for (const char* name : kWithin) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(errors::IsLinkOutside(fs_.Lstat(name).error()));
    EXPECT_TRUE(errors::IsLinkOutside(fs_.MkdirAll(name, 0755)));
    EXPECT_TRUE(errors::IsLinkOutside(fs_.Remove(name)));
    EXPECT_TRUE(errors::IsLinkOutside(fs_.RemoveAll(name)));
    // Both directions are tried: the first would carry a file out of the view, the second would
    // bring one in.
    EXPECT_TRUE(errors::IsLinkOutside(fs_.Rename("/docs/a.txt", name)));
    EXPECT_TRUE(errors::IsLinkOutside(fs_.Rename(name, "/docs/moved")));
    EXPECT_TRUE(errors::IsLinkOutside(fs_.ReadDir(name).error()));
    EXPECT_TRUE(errors::IsLinkOutside(fs_.CheckInside(name, false)));
    EXPECT_TRUE(errors::IsLinkOutside(fs_.Symlink("x", name)));
  }
  // The message gives the operation and the name as the view knows it, and no host path or link
  // target.
  EXPECT_EQ(fs_.Stat("/abs-out").error().message(), "stat /abs-out: link leads outside the scope");
  // Create follows a link in the last place, as the write through /rel-in below shows, so it has
  // to refuse one whose target is outside.
  EXPECT_TRUE(errors::IsLinkOutside(AtomicFile::Create(fs_, "/abs-out", 0644).error()));
  EXPECT_TRUE(errors::IsLinkOutside(AtomicFile::Create(fs_, "/hostroot/tmp/x", 0644).error()));
  EXPECT_EQ(tmp_.Read("outside/secret.txt"), "secret");
  EXPECT_EQ(tmp_.Read("home/bob/private.txt"), "bob");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "outside/dir"));
  // A link that only names itself never leaves the view, so the failure is the host's ELOOP and
  // not the one for links leading out.
  EXPECT_EQ(fs_.Open("/loop").error().errnum(), ELOOP);
}

TEST_P(LinksTest, TheLinksThemselvesCanBeListedMovedAndRemoved) {
  std::vector<FileStat> entries = fs_.ReadDir("/").value();
  int links = 0;
  for (const FileStat& e : entries) links += e.IsSymlink() ? 1 : 0;
  // These are the links directly in home/alice: rel-in, abs-in, hostroot, abs-out, dotdot-out,
  // bob, shared, hop and loop. The tenth, nested-out, lies in docs and is not counted.
  EXPECT_EQ(links, 9);
  EXPECT_TRUE(fs_.Lstat("/hostroot").value().IsSymlink());
  EXPECT_EQ(fs_.Readlink("/hostroot").value(), "/");
  EXPECT_TRUE(fs_.CheckInside("/hostroot", false).ok());
  ASSERT_TRUE(fs_.Rename("/hostroot", "/docs/root-link").ok());
  EXPECT_EQ(fs_.Readlink("/docs/root-link").value(), "/");
  ASSERT_TRUE(fs_.Remove("/docs/root-link").ok());
  // RemoveAll takes the link away without descending into it; had it followed the link, secret.txt
  // would be gone.
  ASSERT_TRUE(fs_.RemoveAll("/dotdot-out").ok());
  EXPECT_FALSE(tmp_.Exists("home/alice/dotdot-out"));
  EXPECT_EQ(tmp_.Read("outside/secret.txt"), "secret");
}

TEST_P(LinksTest, WritesLandInsideAndReplaceNoTargetOutside) {
  // Through a link that stays inside, the write lands on its target.
  {
    AtomicFile f = AtomicFile::Create(fs_, "/rel-in", 0644).value();
    ASSERT_TRUE(f.Write("new").ok());
    ASSERT_TRUE(f.Commit().ok());
  }
  EXPECT_EQ(tmp_.Read("home/alice/docs/a.txt"), "new");
  // Create settled on the link's target, docs/a.txt, so the commit replaced that file and left the
  // link in place.
  EXPECT_TRUE(S_ISLNK(tmp_.Lstat("home/alice/rel-in").st_mode));

  // A link put in the target's place while the write runs is replaced, not written through.
  AtomicFile f = AtomicFile::Create(fs_, "/docs/swapped.txt", 0644).value();
  ASSERT_TRUE(f.Write("mine").ok());
  // The link appears after Create has accepted the name and before Commit, the moment at which a
  // check made only at the start would be out of date.
  tmp_.Symlink(tmp_ / "outside/secret.txt", "home/alice/docs/swapped.txt");
  ASSERT_TRUE(f.Commit().ok());
  EXPECT_TRUE(S_ISREG(tmp_.Lstat("home/alice/docs/swapped.txt").st_mode));
  EXPECT_EQ(tmp_.Read("home/alice/docs/swapped.txt"), "mine");
  EXPECT_EQ(tmp_.Read("outside/secret.txt"), "secret");
}

TEST_P(LinksTest, ADirectorySwappedForALinkBetweenTwoCallsLeadsNowhere) {
  tmp_.Write("home/alice/work/report.txt", "report");
  // A successful lookup comes first, so the refusals below show that an earlier result for the
  // same name is not relied on.
  EXPECT_EQ(fs_.Stat("/work/report.txt").value().Size(), 6);
  BasePathFs work = fs_.Sub("/work").value();

  // The directory is moved away and a link to the outside takes its name.
  std::filesystem::rename(tmp_ / "home/alice/work", tmp_ / "home/alice/moved");
  // The new target does hold a secret.txt, so a refusal below cannot be mistaken for a missing
  // file.
  tmp_.Symlink(tmp_ / "outside", "home/alice/work");
  EXPECT_TRUE(errors::IsLinkOutside(fs_.Open("/work/secret.txt").error()));
  EXPECT_TRUE(errors::IsLinkOutside(fs_.Stat("/work/secret.txt").error()));
  EXPECT_TRUE(errors::IsLinkOutside(fs_.ReadDirNames("/work").error()));
  EXPECT_TRUE(errors::IsLinkOutside(fs_.Sub("/work").error()));

  // A view made before keeps the directory it was made of, wherever it went.
  File kept = work.Open("/report.txt").value();
  EXPECT_EQ(ReadAll(kept), "report");
  // The kept directory holds only report.txt. Had the view looked its root up again by path, it
  // would have come upon the outside folder and its secret.txt.
  EXPECT_EQ(work.Open("/secret.txt").error().errnum(), ENOENT);
  EXPECT_EQ(work.ReadDirNames("/").value(), std::vector<std::string>{"report.txt"});
}

TEST_P(LinksTest, ASharedItemConfinesItsLinksToItself) {
  tmp_.Write("home/alice/pub/readme.txt", "readme");
  tmp_.Symlink("readme.txt", "home/alice/pub/inside");
  tmp_.Symlink("../docs/a.txt", "home/alice/pub/up");
  tmp_.Symlink(tmp_ / "home/alice/pub/readme.txt", "home/alice/pub/abs-inside");
  // Sub moves the boundary for links along with the root: /up leads to home/alice/docs/a.txt,
  // which fs_ may open and pub may not.
  BasePathFs pub = fs_.Sub("/pub").value();
  EXPECT_EQ(pub.root(), tmp_ / "home/alice/pub");
  File in = pub.Open("/inside").value();
  EXPECT_EQ(ReadAll(in), "readme");
  File abs = pub.Open("/abs-inside").value();
  EXPECT_EQ(ReadAll(abs), "readme");
  // Inside the owner's scope, yet outside what was shared.
  EXPECT_TRUE(errors::IsLinkOutside(pub.Open("/up").error()));

  // An item that is itself a link is rooted at what it points to, if that is inside.
  BasePathFs via = fs_.Sub("/abs-in").value();
  EXPECT_EQ(via.root(), tmp_ / "home/alice/docs");
  BasePathFs file = fs_.Sub("/rel-in").value();
  // The root of this view is a single file, so "/" names the file itself, and a name below it
  // fails with ENOTDIR.
  File one = file.Open("/").value();
  EXPECT_EQ(ReadAll(one), "alice");
  EXPECT_EQ(file.Stat("/x").error().errnum(), ENOTDIR);

  // A shared file replaced by a link afterwards is not followed.
  BasePathFs single = fs_.Sub("/pub/readme.txt").value();
  std::filesystem::remove(tmp_ / "home/alice/pub/readme.txt");
  tmp_.Symlink(tmp_ / "outside/secret.txt", "home/alice/pub/readme.txt");
  EXPECT_TRUE(errors::IsLinkOutside(single.Open("/").error()));
  // Lstat looks at the link without following it, so it succeeds where Open is refused.
  EXPECT_TRUE(single.Lstat("/").value().IsSymlink());
}

// The boundary set here is home, one level above the root. The link /bob ends in home/bob and
// passes, while /shared ends beside home and is refused. Only links gain from this: in a name,
// ".." stops at the root, so /../bob/../private.txt comes down to /private.txt, which home/alice
// does not have.
TEST_P(LinksTest, AWiderBoundaryLetsLinksStayWithinIt) {
  BasePathFs wide = fs_.WithLinkBoundary(tmp_ / "home");
  File bob = wide.Open("/bob/private.txt").value();
  EXPECT_EQ(ReadAll(bob), "bob");
  EXPECT_TRUE(errors::IsLinkOutside(wide.Open("/shared/team.txt").error()));
  EXPECT_TRUE(errors::IsLinkOutside(wide.Open("/hostroot/etc/passwd").error()));
  EXPECT_TRUE(errors::IsLinkOutside(wide.Open("/abs-out").error()));
  File own = wide.Open("/abs-in/a.txt").value();
  EXPECT_EQ(ReadAll(own), "alice");
  // The view's own names still cannot climb out of its root.
  EXPECT_EQ(wide.Open("/../bob/../private.txt").error().errnum(), ENOENT);
  // A boundary that does not hold the root changes nothing.
  BasePathFs unrelated = fs_.WithLinkBoundary(tmp_ / "shared");
  EXPECT_TRUE(errors::IsLinkOutside(unrelated.Open("/bob/private.txt").error()));
}

TEST_P(LinksTest, CopiesNeverCarryWhatLinksOutsidePointTo) {
  tmp_.Write("home/alice/tree/plain.txt", "plain");
  // Following this link during the copy would pull in the whole host file system.
  tmp_.Symlink("/", "home/alice/tree/rootlink");
  tmp_.Symlink(tmp_ / "outside/secret.txt", "home/alice/tree/secret");
  tmp_.Symlink("../docs/a.txt", "home/alice/tree/inside");
  ASSERT_TRUE(Copy(fs_, "/tree", "/copy").ok());
  EXPECT_EQ(tmp_.Read("home/alice/copy/plain.txt"), "plain");
  EXPECT_EQ(tmp_.Read("home/alice/copy/inside"), "alice");
  // The links that lead out are copied as links, which lead out just as much.
  EXPECT_TRUE(S_ISLNK(tmp_.Lstat("home/alice/copy/rootlink").st_mode));
  EXPECT_TRUE(S_ISLNK(tmp_.Lstat("home/alice/copy/secret").st_mode));
  EXPECT_TRUE(errors::IsLinkOutside(fs_.Open("/copy/secret").error()));
  // Inside a tree such a link is copied as a link, but named as the source itself it makes the
  // copy fail.
  EXPECT_TRUE(errors::IsLinkOutside(Copy(fs_, "/abs-out", "/stolen")));
  EXPECT_TRUE(errors::IsLinkOutside(MoveFile(fs_, "/abs-in/a.txt", "/dotdot-out/a.txt")));
  EXPECT_FALSE(tmp_.Exists("home/alice/stolen"));
  EXPECT_FALSE(tmp_.Exists("outside/a.txt"));
}

TEST_P(LinksTest, NoLinkLeadsToAProtectedPath) {
  tmp_.Write("home/alice/server.db", "KEY");
  tmp_.Write("home/alice/cache/entry", "cached");
  tmp_.Symlink("server.db", "home/alice/db-link");
  tmp_.Symlink(tmp_ / "home/alice/cache", "home/alice/docs/cache-link");
  // The view is handed the address of this set, so the set is declared first and outlives it.
  ProtectedPaths protect(tmp_ / "home/alice");
  protect.AddFile(tmp_ / "home/alice/server.db");
  protect.AddTree(tmp_ / "home/alice/cache");
  BasePathFs fs = fs_.WithProtectedPaths(&protect);
  // The target lies inside the root, yet the error is the same as for a link that leaves it.
  EXPECT_TRUE(errors::IsLinkOutside(fs.Open("/db-link").error()));
  EXPECT_TRUE(errors::IsLinkOutside(fs.Open("/docs/cache-link/entry").error()));
  EXPECT_TRUE(errors::IsLinkOutside(fs.ReadDirNames("/docs/cache-link").error()));
  EXPECT_TRUE(errors::IsLinkOutside(fs.Sub("/docs/cache-link").error()));
  // Links elsewhere still work, and names are judged by their callers, not here.
  File a = fs.Open("/rel-in").value();
  EXPECT_EQ(ReadAll(a), "alice");
  EXPECT_TRUE(fs.Open("/server.db").ok());
  // WithProtectedPaths returns another view and leaves fs_ as it was, without the set.
  EXPECT_TRUE(fs_.Open("/db-link").ok());
}

INSTANTIATE_TEST_SUITE_P(Resolution, LinksTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The suffix ends up in the test's name, as in
                           // Resolution/LinksTest.LinksInsideKeepWorking/Walk, so a failure tells
                           // which way of resolving broke.
                           return info.param ? std::string("Kernel") : std::string("Walk");
                         });

}  // namespace
}  // namespace dirvane::fileutils

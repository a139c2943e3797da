/*
 * Checks BasePathFs against real directory trees: names are cleaned and confined to the root, host
 * errors carry the view's path, and links, modes, listings and walks behave as the header
 * promises. Apart from the purely lexical RealPath test, the tests lay out files through TempTree,
 * act through a view rooted there, and look at the result from outside the view as well. Two
 * fixtures share a prepared tree, one with a forbidden sibling directory and one shaped for walks.
 * Exact mode checks depend on a fixed umask, which is process-wide, and the unreadable directory
 * case needs an unprivileged user.
 */
#include "backend/fileutils/base_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backend/testutil/as_nobody.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::fileutils {
namespace {

using testutil::TempTree;

// The mask 07777 keeps set-user-id, set-group-id and sticky along with the permission bits, which
// the 04751 check needs. A failed stat gives 0, which equals none of the modes expected here, so a
// missing entry still fails its test.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Keeps the order of `entries`, so the sort order itself can be compared.
std::vector<std::string> Names(const std::vector<FileStat>& entries) {
  std::vector<std::string> names;
  for (const FileStat& e : entries) names.push_back(e.name);
  return names;
}

// Fixes the umask for one scope and puts the old one back at its end. umask(2) returns the mask it
// replaces, which is how `old_` is filled. Without a fixed mask, the modes of newly created
// entries would depend on the environment the tests run in.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Nothing touches the disk here: RealPath works on the text alone, so /srv/data need not exist.
TEST(BasePathFsTest, RealPathStaysBelowRoot) {
  BasePathFs fs("/srv/data");
  EXPECT_EQ(fs.RealPath(""), "/srv/data");
  EXPECT_EQ(fs.RealPath("/"), "/srv/data");
  EXPECT_EQ(fs.RealPath("docs/a.txt"), "/srv/data/docs/a.txt");
  EXPECT_EQ(fs.RealPath("/docs/../a.txt"), "/srv/data/a.txt");
  // The name is cleaned as "/../../etc/passwd"; a ".." at the top has nowhere to go, which leaves
  // "/etc/passwd" to be joined to the root.
  EXPECT_EQ(fs.RealPath("../../etc/passwd"), "/srv/data/etc/passwd");
  // Two of the four ".." cancel b and a, the other two stay at the top, and the result is the root
  // without a trailing slash.
  EXPECT_EQ(fs.RealPath("/a/b/../../../.."), "/srv/data");

  // A trailing slash on the root, or a root that is only a slash, must not put a double slash into
  // the joined path.
  EXPECT_EQ(BasePathFs("/srv/data/").RealPath("x"), "/srv/data/x");
  EXPECT_EQ(BasePathFs("/").RealPath("../x"), "/x");
  EXPECT_EQ(BasePathFs("").RealPath("x/.."), "/");

  ASSERT_TRUE(fs.Resolve("/a/../b").ok());
  EXPECT_EQ(*fs.Resolve("/a/../b"), "/srv/data/b");
}

TEST(BasePathFsTest, MkdirAllCreatesParentsWithModeAndAcceptsExisting) {
  TempTree tmp;
  ASSERT_FALSE(tmp.path().empty());
  Umask mask(022);
  BasePathFs fs(tmp / "root");

  // The root does not exist yet when the view is built, so this call has to create it too. Mode
  // 0750 has no bit in common with the mask 022 and comes through unchanged.
  ASSERT_TRUE(fs.MkdirAll("/a/b/c", 0750).ok());
  EXPECT_EQ(ModeOf(tmp / "root"), 0750u);
  EXPECT_EQ(ModeOf(tmp / "root/a/b"), 0750u);
  EXPECT_EQ(ModeOf(tmp / "root/a/b/c"), 0750u);

  // The umask applies: 0777 becomes 0755.
  ASSERT_TRUE(fs.MkdirAll("/a/d", 0777).ok());
  EXPECT_EQ(ModeOf(tmp / "root/a/d"), 0755u);

  // Existing directories are fine; a climbing name lands inside the root.
  EXPECT_TRUE(fs.MkdirAll("/a/b/c", 0700).ok());
  // Still 0750 after a call with 0700: the mode is applied to directories being created, not to
  // those already there.
  EXPECT_EQ(ModeOf(tmp / "root/a/b/c"), 0750u);
  ASSERT_TRUE(fs.MkdirAll("../../escaped", 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "root/escaped"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "escaped"));

  // A file in the way is reported with the path the view knows.
  tmp.Write("root/file", "x");
  // The obstacle is /file, but the message names the whole path that was asked for.
  errors::Error err = fs.MkdirAll("/file/sub", 0700);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.errnum(), ENOTDIR);
  EXPECT_EQ(err.message(), "mkdir /file/sub: not a directory");
}

TEST(BasePathFsTest, MkdirAllHostFailures) {
  TempTree tmp;
  ASSERT_FALSE(tmp.path().empty());
  tmp.Write("file", "x");
  std::string file = tmp / "file";

  // A plain mkdir(2) would answer EEXIST for a file in the last place; the helper reports ENOTDIR,
  // the same as for a file in the middle of the path.
  errors::Error err = MkdirAllHost(file, 0700);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.kind(), errors::Kind::kHost);
  EXPECT_EQ(err.errnum(), ENOTDIR);

  err = MkdirAllHost(file + "/sub/dir", 0700);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.errnum(), ENOTDIR);

  // Doubled and trailing slashes must not count as components of their own.
  EXPECT_TRUE(MkdirAllHost(tmp / "x//y/", 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "x/y"));
}

TEST(BasePathFsTest, NulBytesAreRefusedBeforeTheHostIsAsked) {
  TempTree tmp;
  ASSERT_FALSE(tmp.path().empty());
  tmp.Write("a", "keep");
  BasePathFs fs(tmp.path());
  // Cut at the NUL, each of these names would reach the existing file "a".
  const std::string bad("/a\0/x", 5);
  // Taken before the operations run, because the Chmod entry below asks for mode 0 and would
  // change "a" if the name were cut.
  const mode_t mode_before = tmp.Lstat("a").st_mode & 07777;

  // Each operation is reduced to its error, so that calls returning a Result and calls returning a
  // plain Error go through one loop. The arguments would leave traces on a cut name: O_TRUNC would
  // empty "a", Remove would delete it, and "Rename from" would make "b".
  std::vector<std::pair<std::string, std::function<errors::Error()>>> ops = {
      {"Resolve", [&] { return fs.Resolve(bad).error(); }},
      {"Sub", [&] { return fs.Sub(bad).error(); }},
      {"Stat", [&] { return fs.Stat(bad).error(); }},
      {"Lstat", [&] { return fs.Lstat(bad).error(); }},
      {"Open", [&] { return fs.Open(bad).error(); }},
      {"OpenFile", [&] { return fs.OpenFile(bad, O_RDWR | O_CREAT | O_TRUNC, 0644).error(); }},
      {"MkdirAll", [&] { return fs.MkdirAll(bad, 0755); }},
      {"Remove", [&] { return fs.Remove(bad); }},
      {"RemoveAll", [&] { return fs.RemoveAll(bad); }},
      {"Rename from", [&] { return fs.Rename(bad, "/b"); }},
      {"Rename to", [&] { return fs.Rename("/a", bad); }},
      {"Chmod", [&] { return fs.Chmod(bad, 0); }},
      {"ReadDir", [&] { return fs.ReadDir(bad).error(); }},
      {"ReadDirNames", [&] { return fs.ReadDirNames(bad).error(); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    errors::Error err = op();
    EXPECT_EQ(err.kind(), errors::Kind::kInvalidRequestParams);
  }
  EXPECT_EQ(tmp.Read("a"), "keep");
  EXPECT_EQ(tmp.Lstat("a").st_mode & 07777, mode_before);
  EXPECT_FALSE(tmp.Exists("b"));

  // Walk returns nothing, so its refusal can only arrive through the callback: exactly one call,
  // with a null `info`.
  std::vector<std::string> walked_errors;
  fs.Walk(bad, [&](const std::string&, const FileStat* info, const errors::Error& err) {
    EXPECT_EQ(info, nullptr);
    walked_errors.push_back(err.message());
    return WalkStep::kContinue;
  });
  EXPECT_EQ(walked_errors, std::vector<std::string>{"invalid request params"});
}

// A scope next to a directory it must never reach.
class ConfinementTest : public ::testing::Test {
 protected:
  // "scope" and "outside" are siblings, so an unconfined "../outside/secret.txt" would really
  // reach the secret file instead of failing for lack of a target.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    tmp_.Write("scope/inside.txt", "inside");
    tmp_.Write("outside/secret.txt", "secret");
    tmp_.Mkdir("outside/dir");
    fs_ = BasePathFs(tmp_ / "scope");
  }

  TempTree tmp_;
  // BasePathFs has no default constructor, so the member needs some root here; SetUp assigns the
  // real view before a test body runs.
  BasePathFs fs_{""};
};

TEST_F(ConfinementTest, TraversalNamesStayInsideTheScope) {
  // Percent-encoded forms arrive here already decoded by the HTTP layer, so they are the
  // same plain names.
  const std::string kNames[] = {
      "../outside/secret.txt",      "/../outside/secret.txt",   "../../outside/secret.txt",
      "a/../../outside/secret.txt", "/./../outside/secret.txt", "..//outside//secret.txt",
      tmp_ / "outside/secret.txt",
  };
  // Every name is cleaned to a path below the scope, "a/../../outside/secret.txt" for one to
  // "/outside/secret.txt". The scope holds no such entry yet, so ENOENT shows that the lookup
  // stayed inside. The last name is the absolute host path of the secret, which is taken relative
  // to the root like the rest.
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs_.Stat(name).error().errnum(), ENOENT);
    EXPECT_EQ(fs_.Lstat(name).error().errnum(), ENOENT);
    EXPECT_EQ(fs_.Open(name).error().errnum(), ENOENT);
    EXPECT_TRUE(fs_.RemoveAll(name).ok());  // nothing there, inside the scope
    EXPECT_EQ(fs_.Chmod(name, 0).errnum(), ENOENT);
    EXPECT_EQ(fs_.Rename(name, "/moved").errnum(), ENOENT);
    EXPECT_FALSE(fs_.Rename("/inside.txt", name).ok());  // no such directory in the scope
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(fs_.RealPath(name).rfind(tmp_ / "scope", 0), 0u);
  }
  EXPECT_EQ(tmp_.Read("outside/secret.txt"), "secret");
  EXPECT_EQ(tmp_.Read("scope/inside.txt"), "inside");
  EXPECT_EQ(fs_.Stat("/../inside.txt").value().name, "inside.txt");

  // Writing through a climbing name creates the file inside the scope.
  EXPECT_EQ(fs_.OpenFile("../outside/new.txt", O_WRONLY | O_CREAT, 0644).error().errnum(), ENOENT);
  // O_CREAT makes the file but not its parent, hence the ENOENT just before and the success after
  // this call. It must come after the loop, which relies on the scope having no "outside"
  // directory.
  ASSERT_TRUE(fs_.MkdirAll("../outside", 0755).ok());
  ASSERT_TRUE(fs_.OpenFile("../outside/new.txt", O_WRONLY | O_CREAT, 0644).ok());
  EXPECT_TRUE(tmp_.Exists("scope/outside/new.txt"));
  EXPECT_FALSE(tmp_.Exists("outside/new.txt"));

  // A view of a sub-directory is confined to it in turn.
  ASSERT_TRUE(fs_.MkdirAll("/shared", 0755).ok());
  BasePathFs shared = fs_.Sub("/shared/../shared/").value();
  EXPECT_EQ(shared.root(), tmp_ / "scope/shared");
  // The file exists one level up in the scope, but the name is cleaned to "/inside.txt" below the
  // shared directory, where there is none.
  EXPECT_EQ(shared.Stat("../inside.txt").error().errnum(), ENOENT);
}

TEST_F(ConfinementTest, RemoveAllDoesNotFollowLinksOutOfTheTree) {
  // The links sit at different depths: one nested in the tree, one directly in it, and one that is
  // itself the name to remove. All point out of the scope, so following any of them would damage
  // the files checked at the end.
  tmp_.Write("scope/tree/a/file", "x");
  tmp_.Symlink(tmp_ / "outside/dir", "scope/tree/a/link-to-dir");
  tmp_.Symlink(tmp_ / "outside/secret.txt", "scope/tree/link-to-file");
  tmp_.Symlink(tmp_ / "outside", "scope/top-link");

  ASSERT_TRUE(fs_.RemoveAll("/tree").ok());
  EXPECT_FALSE(tmp_.Exists("scope/tree"));
  // A link named directly goes, its target stays.
  ASSERT_TRUE(fs_.RemoveAll("/top-link").ok());
  EXPECT_FALSE(tmp_.Exists("scope/top-link"));

  EXPECT_EQ(tmp_.Read("outside/secret.txt"), "secret");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "outside/dir"));
  EXPECT_TRUE(fs_.RemoveAll("/never-was").ok());
}

TEST(BasePathFsTest, StatFollowsLinksAndLstatDoesNot) {
  TempTree tmp;
  ASSERT_FALSE(tmp.path().empty());
  tmp.Write("dir/file.txt", "12345");
  tmp.Symlink("dir/file.txt", "link");
  tmp.Symlink("missing", "dangling");
  BasePathFs fs(tmp.path());

  FileStat st = fs.Stat("/link").value();
  EXPECT_TRUE(st.IsRegular());
  // The size comes from the target, the name from the link that was asked for.
  EXPECT_EQ(st.Size(), 5);
  EXPECT_EQ(st.name, "link");
  FileStat lst = fs.Lstat("/link").value();
  EXPECT_TRUE(lst.IsSymlink());
  EXPECT_EQ(lst.name, "link");

  // A dangling link still has attributes of its own; only following it fails.
  EXPECT_TRUE(fs.Lstat("dangling").value().IsSymlink());
  errors::Error err = fs.Stat("dangling").error();
  EXPECT_EQ(err.kind(), errors::Kind::kHost);
  EXPECT_EQ(err.errnum(), ENOENT);
  EXPECT_EQ(err.message(), "stat /dangling: no such file or directory");
  // The message shows the cleaned name, not the one passed in.
  EXPECT_EQ(fs.Open("/dir/../nope").error().message(), "open /nope: no such file or directory");

  // The root is named after the scope's directory on disk.
  EXPECT_EQ(fs.Stat("/").value().name, std::filesystem::path(tmp.path()).filename().string());
}

TEST(BasePathFsTest, OpenFileHonoursFlagsAndMode) {
  TempTree tmp;
  ASSERT_FALSE(tmp.path().empty());
  Umask mask(022);
  BasePathFs fs(tmp.path());

  File f = fs.OpenFile("/new.txt", O_RDWR | O_CREAT | O_EXCL, 0664).value();
  // 0664 without the bits of mask 022 is 0644.
  EXPECT_EQ(ModeOf(tmp / "new.txt"), 0644u);
  ASSERT_TRUE(f.Write("hello world").ok());
  // Moving by 0 from the current position only reports it: 11, the length of "hello world".
  EXPECT_EQ(f.Seek(0, SEEK_CUR).value(), 11);
  char buf[5];
  // Offset 6 skips "hello ". The buffer holds exactly the five bytes and no terminator, so the
  // string is built with its length.
  EXPECT_EQ(f.ReadAt(buf, sizeof buf, 6).value(), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(f.Stat().value().Size(), 11);
  EXPECT_EQ(f.Stat().value().name, "new.txt");
  ASSERT_TRUE(f.Close().ok());
  // Closing a second time is no error.
  EXPECT_TRUE(f.Close().ok());

  EXPECT_EQ(fs.OpenFile("/new.txt", O_RDWR | O_CREAT | O_EXCL, 0664).error().errnum(), EEXIST);
  File r = fs.Open("/new.txt").value();
  EXPECT_EQ(r.name(), "/new.txt");
  std::string all(32, '\0');
  // The 32 byte buffer is larger than the content, and the resize cuts it to the 11 bytes read.
  // The next read then meets the end of the file, which is a count of 0 and not an error.
  all.resize(r.Read(all.data(), all.size()).value());
  EXPECT_EQ(all, "hello world");
  EXPECT_EQ(r.Read(all.data(), all.size()).value(), 0u);
  // Open asks for reading only, so the host refuses the write with EBADF.
  EXPECT_EQ(r.Write("x").errnum(), EBADF);

  // Truncation through the flags.
  fs.OpenFile("/new.txt", O_WRONLY | O_TRUNC, 0).value();
  EXPECT_EQ(tmp.Read("new.txt"), "");

  // Reading a directory's content is the host's EISDIR, named by the view path.
  tmp.Mkdir("d");
  // Opening the directory succeeds; only the read fails.
  File d = fs.Open("/d").value();
  EXPECT_EQ(d.Read(buf, sizeof buf).error().message(), "read /d: is a directory");
}

TEST(BasePathFsTest, ReadDirSortsByBytesWithOwnAttributes) {
  TempTree tmp;
  ASSERT_FALSE(tmp.path().empty());
  // The names tell byte order from other orders: "10" comes before "9", "B" before "a", and names
  // starting with a byte above 0x7F come last. Each file holds its own name, so "10" has size 2.
  for (const char* name : {"b", "B", "a", "\xC3\xA9t\xC3\xA9", "\xC3\xA4", "10", "9"}) {
    tmp.Write(std::string("d/") + name, name);
  }
  tmp.Mkdir("d/sub");
  tmp.Symlink("sub", "d/link");
  BasePathFs fs(tmp.path());

  std::vector<FileStat> entries = fs.ReadDir("/d").value();
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"10", "9", "B", "a", "b", "link", "sub",
                                                      "\xC3\xA4", "\xC3\xA9t\xC3\xA9"}));
  // Positions 5 and 6 are "link" and "sub". The link points to that directory yet is reported as a
  // link, since entries carry their own attributes.
  EXPECT_TRUE(entries[5].IsSymlink());
  EXPECT_TRUE(entries[6].IsDir());
  EXPECT_EQ(entries[0].Size(), 2);
  EXPECT_EQ(fs.ReadDirNames("/d").value(), Names(entries));

  // The open directory gives the same entries in the host's order.
  File dir = fs.Open("/d").value();
  std::vector<FileStat> unsorted = dir.ReadDir().value();
  // Only the number is compared, because the host's order cannot be foretold.
  EXPECT_EQ(unsorted.size(), entries.size());

  EXPECT_EQ(fs.ReadDir("/d/a").error().errnum(), ENOTDIR);
  // Listing starts by opening the directory, so a missing one is reported as a failed "open".
  EXPECT_EQ(fs.ReadDir("/none").error().message(), "open /none: no such file or directory");
}

TEST(BasePathFsTest, RemoveRenameChmod) {
  TempTree tmp;
  ASSERT_FALSE(tmp.path().empty());
  tmp.Write("full/file", "x");
  tmp.Mkdir("empty");
  tmp.Write("f", "content");
  BasePathFs fs(tmp.path());

  EXPECT_TRUE(fs.Remove("/empty").ok());
  EXPECT_FALSE(tmp.Exists("empty"));
  // Unlike RemoveAll, Remove refuses a directory that still has entries.
  EXPECT_EQ(fs.Remove("/full").errnum(), ENOTEMPTY);
  EXPECT_EQ(fs.Remove("/missing").errnum(), ENOENT);
  EXPECT_EQ(fs.Remove("/missing").message(), "remove /missing: no such file or directory");

  ASSERT_TRUE(fs.Rename("/f", "/full/g").ok());
  EXPECT_EQ(tmp.Read("full/g"), "content");
  // The source was moved away just above, so the same name is now missing. A failed rename names
  // both paths.
  EXPECT_EQ(fs.Rename("/f", "/h").message(), "rename /f /h: no such file or directory");

  // The leading 4 is the set-user-id bit, which has to survive both the change and the reading
  // back. No fixed umask is needed, since it affects creation and not chmod.
  ASSERT_TRUE(fs.Chmod("/full/g", 04751).ok());
  EXPECT_EQ(ModeOf(tmp / "full/g"), 04751u);
  EXPECT_EQ(fs.Stat("/full/g").value().Perm(), 04751u);
  // The directory that was refused with ENOTEMPTY can be removed once both its files are gone.
  ASSERT_TRUE(fs.Remove("/full/g").ok());
  ASSERT_TRUE(fs.Remove("/full/file").ok());
  EXPECT_TRUE(fs.Remove("/full").ok());
}

TEST(BasePathFsSpecialTest, OnlyRegularFilesAndDirectoriesAreOpened) {
  TempTree tmp;
  tmp.Write("plain.txt", "plain");
  tmp.Mkdir("dir");
  tmp.Fifo("pipe");
  tmp.Symlink("/dev/zero", "zero.txt");
  tmp.Symlink("pipe", "pipe-link");
  // The device lies outside the directory, so only a boundary as wide as the host lets the
  // link reach it at all.
  EXPECT_TRUE(errors::IsLinkOutside(BasePathFs(tmp.path()).Open("/zero.txt").error()));
  BasePathFs fs = BasePathFs(tmp.path()).WithLinkBoundary("/");

  for (const char* name : {"/pipe", "/zero.txt", "/pipe-link"}) {
    SCOPED_TRACE(name);
    // A blocking open of a pipe for reading waits until a writer comes. Running it on another
    // thread lets the test give up after 20 seconds instead of hanging.
    auto future = std::async(std::launch::async, [&] { return fs.Open(name); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Opening the write end releases a reader stuck in open. O_NONBLOCK keeps this call from
      // getting stuck itself when no reader is there. The descriptor stays open until the waiting
      // thread has finished, and without this step both the wait and the destructor of the future
      // would block.
      int fd = ::open((tmp / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
      future.wait();
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the pipe was opened";
    }
    errors::Result<File> file = future.get();
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), std::string("open ") + name + ": not a regular file");
  }
  // Asking for writing gets no further than asking for reading.
  EXPECT_FALSE(fs.OpenFile("/zero.txt", O_WRONLY | O_TRUNC, 0).ok());

  // What is opened blocks as usual: the descriptor does not keep the non-blocking flag.
  File plain = fs.Open("/plain.txt").value();
  EXPECT_EQ(::fcntl(plain.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(fs.Open("/dir").ok());
}

// What one callback was told, copied into plain values so that nothing refers to the entry after
// the callback returns. `has_info` and `err` are kept apart because a directory that cannot be
// listed has both attributes and an error.
struct Visit {
  std::string path;
  bool has_info;
  bool is_dir;
  std::string err;
  bool operator==(const Visit&) const = default;
};

// Lets a failed comparison print readable visits; it has to live in the namespace of Visit for the
// test library to find it.
std::ostream& operator<<(std::ostream& os, const Visit& v) {
  return os << "{" << v.path << " info=" << v.has_info << " dir=" << v.is_dir << " err=" << v.err
            << "}";
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // Entries are written out of name order, y before x and b before a, so a walk in order of
    // creation would not pass.
    tmp_.Write("root/b/y", "");
    tmp_.Write("root/b/x", "");
    tmp_.Write("root/a", "");
    tmp_.Write("root/c/z", "");
    tmp_.Mkdir("root/b/deep/er");
    // A link to a sibling directory: a walk that followed it would report the content of "b" a
    // second time.
    tmp_.Symlink("b", "root/link");
    fs_ = BasePathFs(tmp_.path());
  }

  // Records the visit before asking `decide`, so the entry at which a walk is stopped or skipped
  // is itself part of the result.
  std::vector<Visit> WalkWith(std::string_view root,
                              std::function<WalkStep(const std::string&)> decide) {
    std::vector<Visit> seen;
    fs_.Walk(root, [&](const std::string& path, const FileStat* info, const errors::Error& err) {
      seen.push_back(
          {path, info != nullptr, info != nullptr && info->IsDir(), err.ok() ? "" : err.message()});
      return decide(path);
    });
    return seen;
  }

  TempTree tmp_;
  BasePathFs fs_{""};
};

TEST_F(WalkTest, DepthFirstInNameOrderWithoutFollowingLinks) {
  std::vector<Visit> seen =
      WalkWith("/root", [](const std::string&) { return WalkStep::kContinue; });
  // "deep/er" comes before "x" because a directory is finished before its next sibling. The link
  // is not marked as a directory, although it points to one.
  std::vector<Visit> want = {
      {"/root", true, true, ""},           {"/root/a", true, false, ""},
      {"/root/b", true, true, ""},         {"/root/b/deep", true, true, ""},
      {"/root/b/deep/er", true, true, ""}, {"/root/b/x", true, false, ""},
      {"/root/b/y", true, false, ""},      {"/root/c", true, true, ""},
      {"/root/c/z", true, false, ""},      {"/root/link", true, false, ""},
  };
  EXPECT_EQ(seen, want);
}

TEST_F(WalkTest, SkipAndStop) {
  // Skipping a directory leaves out what is below it; skipping at a file leaves out the rest
  // of its directory.
  std::vector<Visit> seen = WalkWith("/root", [](const std::string& path) {
    // One skip at a directory and one at a file. The first drops only "er", and x and y still
    // follow. The second falls on the sole entry of "c", so it drops nothing and the walk goes on
    // with "link" one level up.
    if (path == "/root/b/deep" || path == "/root/c/z") return WalkStep::kSkipDir;
    return WalkStep::kContinue;
  });
  std::vector<std::string> paths;
  for (const Visit& v : seen) paths.push_back(v.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/root", "/root/a", "/root/b", "/root/b/deep", "/root/b/x",
                                      "/root/b/y", "/root/c", "/root/c/z", "/root/link"}));

  // Here the skip at x costs only y; "deep/er" was already visited, and the walk resumes at "c".
  seen = WalkWith("/root", [](const std::string& path) {
    return path == "/root/b/x" ? WalkStep::kSkipDir : WalkStep::kContinue;
  });
  paths.clear();
  for (const Visit& v : seen) paths.push_back(v.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/root", "/root/a", "/root/b", "/root/b/deep",
                                             "/root/b/deep/er", "/root/b/x", "/root/c", "/root/c/z",
                                             "/root/link"}));

  seen = WalkWith("/root", [](const std::string& path) {
    return path == "/root/b/deep" ? WalkStep::kStop : WalkStep::kContinue;
  });
  EXPECT_EQ(seen.back().path, "/root/b/deep");
  // Root, a, b and deep: nothing is reported after the stop.
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(WalkTest, FailuresAreHandedToTheCallback) {
  std::vector<Visit> seen =
      WalkWith("/root/missing", [](const std::string&) { return WalkStep::kContinue; });
  EXPECT_EQ(seen, (std::vector<Visit>{{"/root/missing", false, false,
                                       "lstat /root/missing: no such file or directory"}}));

  // The superuser lists any directory; the walk runs as an unprivileged user.
  testutil::GiveToNobody(tmp_.path());
  // Mode 0300 leaves the owner write and search but no read, so "b" cannot be listed while its own
  // attributes are still readable.
  tmp_.Chmod("root/b", 0300);
  // The visits come back as text, one line each: path, two flag digits and the error, separated by
  // bars. The unreadable directory gives "/root/b|11|open /root/b: permission denied".
  testutil::ChildResult child = testutil::RunAsNobody([&] {
    std::string out;
    for (const Visit& v :
         WalkWith("/root", [](const std::string&) { return WalkStep::kContinue; })) {
      out += v.path + "|" + (v.has_info ? "1" : "0") + (v.is_dir ? "1" : "0") + "|" + v.err + "\n";
    }
    return out;
  });
  // Without this check, a run that never took place would look like a walk with wrong results.
  ASSERT_TRUE(child.ran);
  // Still holds the visit of the missing root from the first part.
  seen.clear();
  std::istringstream lines(child.output);
  for (std::string line; std::getline(lines, line);) {
    // For "/root/a|10|" the bars are at 7 and 10, the flags at 8 and 9, and the error is the empty
    // rest. This works because no path in this tree contains a bar.
    std::size_t a = line.find('|');
    std::size_t b = line.find('|', a + 1);
    seen.push_back({line.substr(0, a), line[a + 1] == '1', line[a + 2] == '1', line.substr(b + 1)});
  }
  // "b" appears once, with attributes and the listing error together, and nothing below it. The
  // failure does not end the walk, which goes on to "c".
  std::vector<Visit> want = {
      {"/root", true, true, ""},
      {"/root/a", true, false, ""},
      {"/root/b", true, true, "open /root/b: permission denied"},
      {"/root/c", true, true, ""},
      {"/root/c/z", true, false, ""},
      {"/root/link", true, false, ""},
  };
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace dirvane::fileutils

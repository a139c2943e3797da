/*
 * Checks archive extraction on two levels: tables of inputs for the pure name functions, and whole
 * extractions of small tars built on the spot. The extraction tests follow one path: MakeTar
 * writes a.tar under a temporary root, Extract unpacks it to /out through a view of that root, and
 * the host's own file system is then inspected. Names lists the whole root, so a stray hidden
 * folder fails a test just as a wrong file does.
 */
#include "backend/archive/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "backend/archive/internal/testing.h"
#include "backend/fileutils/partial.h"

namespace dirvane::archive {
namespace {

using testutil::RunTool;
using testutil::TempDir;

// In "a/../../x" the first ".." takes back "a" and the second finds nothing left to take, so the
// name is refused, while "a/../b" ends as "b".
TEST(ExtractTest, EntryNames) {
  const struct {
    std::string_view name;
    // An empty string and nullopt are different answers here: the destination itself against a
    // refusal.
    std::optional<std::string> want;
  } cases[] = {
      {"a.txt", "a.txt"},
      {"./a/b.txt", "a/b.txt"},
      {"a//b/./c", "a/b/c"},
      {"a/../b", "b"},
      {"dir/", "dir"},
      {"./", ""},
      {"", ""},
      {"\xff\xfe.bin", "\xff\xfe.bin"},
      {"../x", std::nullopt},
      {"../../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"/etc/x", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanEntryName(c.name), c.want) << c.name;
}

// Targets count from the link's own folder: "../a.txt" at "d/l" becomes "d/../a.txt", thus
// "a.txt", but "../../a" climbs once too often. A target of "." resolves to the destination
// itself, which still counts as inside.
TEST(ExtractTest, LinkTargets) {
  const struct {
    std::string_view link;
    std::string_view target;
    bool inside;
  } cases[] = {
      {"l", "a.txt", true},       {"d/l", "../a.txt", true},
      {"d/e/l", "../../a", true}, {"l", ".", true},
      {"l", "..", false},         {"d/l", "../../a", false},
      {"l", "/", false},          {"l", "/etc/passwd", false},
      {"l", "", false},           {"d/l", "x/../../../y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinkStaysInside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
  }
}

// ".zip" keeps its name because an extension is cut only when something remains before it.
TEST(ExtractTest, FolderNames) {
  const struct {
    std::string_view archive;
    std::string_view folder;
  } cases[] = {
      {"photos.tar.gz", "photos"},
      {"a.zip", "a"},
      {"b.TAR.BZ2", "b"},
      {"c.tgz", "c"},
      {"d.7z", "d"},
      {"notes", "notes"},
      {".zip", ".zip"},
      {"e.tar.zst", "e"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderNameOf(c.archive), c.folder) << c.archive;
}

// Builds a tar at `out` with Python's tarfile from lines "f NAME CONTENT", "d NAME",
// "l NAME TARGET", "h NAME TARGET", "p NAME" (a FIFO), "s NAME" (a set-uid file).
void MakeTar(const std::string& out, const std::vector<std::string>& lines) {
  // The script splits on line ends and single spaces, so names and contents here must hold
  // neither.
  std::string listing;
  for (const std::string& l : lines) listing += l + "\n";
  // TarInfo keeps the name it is given, so "../../x" and "/etc/x" reach the archive unaltered.
  auto made = RunTool({"/usr/bin/python3", "-c", R"py(
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w") as t:
    for line in sys.argv[2].splitlines():
        kind, name, *rest = line.split(" ")
        i = tarfile.TarInfo(name)
        data = None
        if kind == "f" or kind == "s":
            data = (rest[0] if rest else "").encode()
            i.size = len(data)
            i.mode = 0o4755 if kind == "s" else 0o644
        elif kind == "d":
            i.type = tarfile.DIRTYPE; i.mode = 0o755
        elif kind == "l":
            i.type = tarfile.SYMTYPE; i.linkname = rest[0]
        elif kind == "h":
            i.type = tarfile.LNKTYPE; i.linkname = rest[0]
        elif kind == "p":
            i.type = tarfile.FIFOTYPE
        t.addfile(i, io.BytesIO(data) if data is not None else None)
)py",
                       out, listing});
  // A fatal assertion needs a void function and leaves only this helper; the calling test carries
  // on.
  ASSERT_EQ(made.status, 0) << made.output;
}

// Everything the directory `dir` holds, as names relative to it.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // Links to directories are listed but not followed, the iterator's default.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(e.path().lexically_relative(dir).string());
  }
  // Iteration order is unspecified, and callers compare with sorted lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExtractTest, UnpacksFilesFoldersAndInsideLinks) {
  TempDir dir;
  dir.Mkdir("root");
  // The hard link must come after top/a.txt, since extraction copies a file already unpacked.
  MakeTar(dir / "root/a.tar", {"d top", "f top/a.txt hello", "l top/l a.txt",
                               "h top/h.txt top/a.txt", "p top/fifo", "s top/suid x"});
  fileutils::BasePathFs fs(dir / "root");
  ASSERT_TRUE(Extract(fs, "/a.tar", "/out", {}).ok());
  EXPECT_EQ(dir.Read("root/out/top/a.txt"), "hello");
  EXPECT_EQ(dir.Read("root/out/top/l"), "hello");
  EXPECT_TRUE(S_ISLNK(dir.Lstat("root/out/top/l").st_mode));
  // A hard link becomes a file of its own.
  EXPECT_EQ(dir.Read("root/out/top/h.txt"), "hello");
  // A real hard link would show a count of 2.
  EXPECT_EQ(dir.Lstat("root/out/top/h.txt").st_nlink, 1u);
  EXPECT_FALSE(dir.Exists("root/out/top/fifo"));
  EXPECT_EQ(dir.Lstat("root/out/top/suid").st_mode & 07000, 0u);
  EXPECT_EQ(Names(dir / "root"),
            (std::vector<std::string>{"a.tar", "out", "out/top", "out/top/a.txt", "out/top/h.txt",
                                      "out/top/l", "out/top/suid"}));
  // The destination is new: an extraction never merges into what is there.
  EXPECT_EQ(Extract(fs, "/a.tar", "/out", {}).errnum(), EEXIST);
}

// In the first case ok.txt is already unpacked when the second entry is refused, so the listing
// also proves the cleanup.
TEST(ExtractTest, HostileArchivesAreRefusedWithNothingLeft) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
  } cases[] = {
      {"climbs out", {"f ok.txt x", "f ../../x evil"}},
      {"absolute", {"f /etc/x evil"}},
      {"link to the root", {"l l /"}},
      {"link out then a file through it", {"l l ../..", "f l/x evil"}},
      {"hard link out", {"h h ../../outside.txt"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Mkdir("root");
    dir.Write("outside.txt", "keep");
    MakeTar(dir / "root/a.tar", c.lines);
    fileutils::BasePathFs fs(dir / "root");
    errors::Error err = Extract(fs, "/a.tar", "/out", {});
    EXPECT_TRUE(err.Is(errors::Kind::kInvalidRequestParams)) << c.what << ": " << err.message();
    EXPECT_EQ(Names(dir / "root"), std::vector<std::string>{"a.tar"}) << c.what;
    EXPECT_EQ(dir.Read("outside.txt"), "keep") << c.what;
    // Counted from root/out, "../../x" would land here, beside root.
    EXPECT_FALSE(dir.Exists("x")) << c.what;
  }
}

// The content is 30 bytes in three entries, and a limit met exactly passes. With 29, the third
// file's declared 10 bytes exceed the 9 left. The ratio is not judged at this size, far below
// kRatioFloorBytes.
TEST(ExtractTest, LimitsRefuseTheWholeArchive) {
  TempDir dir;
  dir.Mkdir("root");
  MakeTar(dir / "root/a.tar", {"f a 0123456789", "f b 0123456789", "f c 0123456789"});
  fileutils::BasePathFs fs(dir / "root");
  const struct {
    const char* what;
    ExtractLimits limits;
    bool ok;
  } cases[] = {
      {"within", {.max_bytes = 30, .max_entries = 3, .max_ratio = 1000}, true},
      {"too many entries", {.max_bytes = 30, .max_entries = 2, .max_ratio = 1000}, false},
      {"too many bytes", {.max_bytes = 29, .max_entries = 3, .max_ratio = 1000}, false},
      {"no limits", {.max_bytes = 0, .max_entries = 0, .max_ratio = 0}, true},
  };
  for (const auto& c : cases) {
    errors::Error err = Extract(fs, "/a.tar", "/out", c.limits);
    EXPECT_EQ(err.ok(), c.ok) << c.what << ": " << err.message();
    EXPECT_EQ(dir.Exists("root/out"), c.ok) << c.what;
    // The next case needs /out free, or it would fail with EEXIST; removing a missing folder is no
    // error.
    std::filesystem::remove_all(dir / "root/out");
    EXPECT_EQ(Names(dir / "root"), std::vector<std::string>{"a.tar"}) << c.what;
  }
}

}  // namespace
}  // namespace dirvane::archive

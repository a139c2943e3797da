#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "backend/archive/archive.h"
#include "backend/archive/internal/testing.h"
#include "backend/strings/strings.h"

namespace dirvane::archive {
namespace {

using testutil::FileSink;
using testutil::Listed;
using testutil::ParseTarListing;
using testutil::ParseZipinfoListing;
using testutil::ParseZipMethods;
using testutil::RandomBytes;
using testutil::ReadFile;
using testutil::RunTool;
using testutil::TempDir;
using testutil::TextBytes;
using testutil::ToolResult;

// A file or directory of the source tree, with the attributes the archive must carry.
struct SourceEntry {
  std::string name;
  bool is_dir;
  mode_t mode;
  std::int64_t mtime;  // even seconds: zip's DOS time has two-second steps
  std::string content;
};

const std::vector<SourceEntry>& Tree() {
  static const std::vector<SourceEntry> tree = {
      {"café + 100% ,x.txt", false, 0640, 1600000000, TextBytes(10000, 1)},
      {"empty", false, 0600, 1600000100, ""},
      {"sub dir", true, 0750, 1500000000, ""},
      // Several read chunks, not a multiple of the chunk size, compressible and not.
      {"sub dir/big.bin", false, 0755, 1600000200,
       TextBytes(3 * kReadChunkSize, 2) + RandomBytes(2 * kReadChunkSize + 123, 3)},
      {"sub dir/photo.JPG", false, 0644, 1600000300, TextBytes(50000, 4)},
      {"sub dir/notes.md", false, 0644, 1600000400, TextBytes(3000, 5)},
  };
  return tree;
}

// Creates the tree below `root`, directories' times set after their contents.
void MakeTree(const std::string& root) {
  ::mkdir(root.c_str(), 0755);
  for (const SourceEntry& e : Tree()) {
    std::string path = root + "/" + e.name;
    if (e.is_dir) {
      ::mkdir(path.c_str(), 0700);
    } else {
      testutil::WriteFile(path, e.content);
      testutil::SetModeAndTime(path, e.mode, e.mtime);
    }
  }
  for (const SourceEntry& e : Tree()) {
    if (e.is_dir) testutil::SetModeAndTime(root + "/" + e.name, e.mode, e.mtime);
  }
}

// Archives the tree below `root` the way a download does: each path opened, its attributes
// taken from the open file, its entry named relative to `root`.
errors::Error ArchiveTree(Format format, const std::string& root, const std::string& out) {
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out_fd < 0) return errors::Error::FromErrno("open", out);
  errors::Error result;
  {
    Writer writer(format, [out_fd](std::string_view bytes) { return FileSink{out_fd}(bytes); });
    result = writer.Start();
    for (const SourceEntry& e : Tree()) {
      if (result) break;
      std::string path = root + "/" + e.name;
      int fd = ::open(path.c_str(), O_RDONLY);
      struct stat st;
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        result = errors::Error::FromErrno("open", path);
        break;
      }
      result = writer.AddEntry(e.name,
                               {.mode = static_cast<std::uint32_t>(st.st_mode & 07777),
                                .size = st.st_size,
                                .mtime = st.st_mtime,
                                .is_dir = S_ISDIR(st.st_mode)},
                               fd);
      ::close(fd);
    }
    if (!result) result = writer.Finish();
  }
  ::close(out_fd);
  return result;
}

std::string ModeString(bool is_dir, mode_t mode) {
  std::string s = is_dir ? "d" : "-";
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? letters[i] : '-';
  return s;
}

std::string FormatTime(std::int64_t t, bool utc, const char* format) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string EntryName(const SourceEntry& e) { return e.is_dir ? e.name + "/" : e.name; }

// Compares an unpacked tree with the source: content, permission bits, modification times.
void ExpectUnpackedTree(const std::string& root) {
  for (const SourceEntry& e : Tree()) {
    std::string path = root + "/" + e.name;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(S_ISDIR(st.st_mode), e.is_dir) << e.name;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.name;
    EXPECT_EQ(st.st_mtime, e.mtime) << e.name;
    if (!e.is_dir) {
      EXPECT_TRUE(ReadFile(path) == e.content) << e.name << " differs";
    }
  }
}

struct FormatCase {
  const char* label;
  Format format;
  // Checks the compressed stream on its own (the archive's path is appended).
  std::vector<std::string> check;
  // Turns the archive into a plain tar on standard output; empty when tar reads it itself.
  std::vector<std::string> to_tar;
  const char* tar_filter;  // tar's own option for the compression, or ""
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.label; }

class ArchiveFormatTest : public ::testing::TestWithParam<FormatCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    old_umask_ = ::umask(022);
    src_ = tmp_.path() + "/src";
    MakeTree(src_);
  }
  void TearDown() override { ::umask(old_umask_); }

  TempDir tmp_;
  std::string src_;
  mode_t old_umask_ = 0;
};

TEST_P(ArchiveFormatTest, ToolsAcceptTheArchiveWithNamesModesTimesAndContent) {
  const FormatCase& c = GetParam();
  const std::string archive = tmp_.path() + "/out" + std::string(Extension(c.format));
  ASSERT_TRUE(ArchiveTree(c.format, src_, archive).ok());
  const std::string out = tmp_.path() + "/unpacked";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);

  if (c.format == Format::kZip) {
    auto tested = RunTool({"unzip", "-t", archive});
    ASSERT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;

    auto listing = ParseZipinfoListing(RunTool({"zipinfo", "-T", archive}).output);
    ASSERT_EQ(listing.size(), Tree().size());
    for (const SourceEntry& e : Tree()) {
      ASSERT_TRUE(listing.count(EntryName(e))) << EntryName(e);
      const Listed& l = listing[EntryName(e)];
      EXPECT_EQ(l.mode, ModeString(e.is_dir, e.mode)) << e.name;
      EXPECT_EQ(l.size, std::to_string(e.content.size())) << e.name;
      EXPECT_EQ(l.time, FormatTime(e.mtime, false, "%Y%m%d.%H%M%S")) << e.name;
    }

    auto methods = ParseZipMethods(RunTool({"unzip", "-v", archive}).output);
    EXPECT_EQ(methods["sub dir/photo.JPG"], "Stored");
    EXPECT_EQ(methods["sub dir/"], "Stored");
    EXPECT_EQ(methods["café + 100% ,x.txt"], "Defl:N");
    EXPECT_EQ(methods["sub dir/big.bin"], "Defl:N");
    EXPECT_EQ(methods["sub dir/notes.md"], "Defl:N");

    auto unpacked = RunTool({"unzip", "-q", archive, "-d", out});
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  } else {
    if (!c.check.empty()) {
      std::vector<std::string> argv = c.check;
      argv.push_back(archive);
      auto checked = RunTool(argv);
      ASSERT_EQ(checked.status, 0) << checked.output;
    }
    std::string tar_file = archive;
    if (c.format == Format::kTarSz) {
      tar_file = tmp_.path() + "/plain.tar";
      auto decoded = testutil::SnappyDecode(archive, tar_file);
      ASSERT_EQ(decoded.status, 0) << decoded.output;
    } else if (!c.to_tar.empty()) {
      tar_file = tmp_.path() + "/plain.tar";
      std::vector<std::string> argv = c.to_tar;
      argv.push_back(archive);
      auto decoded = RunTool(argv, tar_file);
      ASSERT_EQ(decoded.status, 0) << decoded.output;
    }
    std::string filter = c.tar_filter;
    auto listed = RunTool({"tar", "-tv" + filter, "--full-time", "--utc", "-f", tar_file});
    ASSERT_EQ(listed.status, 0) << listed.output;
    auto listing = ParseTarListing(listed.output);
    ASSERT_EQ(listing.size(), Tree().size()) << listed.output;
    for (const SourceEntry& e : Tree()) {
      ASSERT_TRUE(listing.count(EntryName(e))) << EntryName(e) << "\n" << listed.output;
      const Listed& l = listing[EntryName(e)];
      EXPECT_EQ(l.mode, ModeString(e.is_dir, e.mode)) << e.name;
      EXPECT_EQ(l.size, std::to_string(e.content.size())) << e.name;
      EXPECT_EQ(l.time, FormatTime(e.mtime, true, "%Y-%m-%d %H:%M:%S")) << e.name;
    }
    auto unpacked = RunTool({"tar", "-x" + filter, "-f", tar_file, "-C", out});
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
    EXPECT_EQ(unpacked.output, "") << "tar warned";
  }
  ExpectUnpackedTree(out);
}

// A sink that accepts its first call and fails every later one, as a client that disconnects.
// What matters is that the writer stops with the sink's error and does not go on reading the
// file; how far it got first depends on how much its workers had in flight when the sink
// failed, which is a matter of timing. The file is therefore four times larger than what the
// writer may hold in flight, and only reading all of it is a failure.
TEST_P(ArchiveFormatTest, FailingSinkStopsTheWriterWithItsError) {
  const FormatCase& c = GetParam();
  constexpr std::size_t kSize = 32 << 20;
  const std::string big = tmp_.path() + "/big";
  // Incompressible, so that output follows input closely in every format.
  testutil::WriteFile(big, RandomBytes(kSize, 7));
  int fd = ::open(big.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  int calls = 0;
  int calls_after_failure = 0;
  Writer writer(c.format, [&](std::string_view) -> errors::Error {
    if (++calls == 1) return {};
    if (calls > 2) ++calls_after_failure;
    return errors::Error::Message("client went away");
  });
  ASSERT_TRUE(writer.Start().ok());
  errors::Error err = writer.AddEntry("big", {.mode = 0644, .size = kSize, .mtime = 1}, fd);
  EXPECT_EQ(err.message(), "client went away");
  const off_t consumed = ::lseek(fd, 0, SEEK_CUR);
  EXPECT_GT(consumed, 0);
  EXPECT_LT(consumed, static_cast<off_t>(kSize));
  ::close(fd);

  // Later calls give the same error without touching the sink or the descriptor.
  EXPECT_EQ(writer.AddEntry("more", {.mode = 0644, .size = 10}, -1).message(), "client went away");
  EXPECT_EQ(writer.Finish().message(), "client went away");
  EXPECT_EQ(writer.Finish().message(), "client went away");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(calls_after_failure, 0);
}

// Lists an archive (zip, or tar after decompression) as one line per entry: the hex bytes of
// the name as stored, whether zip flagged it as UTF-8, and the content's length and bytes in
// hex. Zip names without the flag are taken in code page 437, which maps every byte to one
// character, so encoding them back gives the stored bytes.
ToolResult ListRawNames(const std::string& archive, bool zip) {
  static const char kScript[] = R"(
import sys, tarfile, zipfile
path, kind = sys.argv[1], sys.argv[2]
rows = []
if kind == "zip":
    with zipfile.ZipFile(path) as z:
        for i in z.infolist():
            utf8 = bool(i.flag_bits & 0x800)
            raw = i.filename.encode("utf-8" if utf8 else "cp437")
            data = b"" if i.is_dir() else z.read(i)
            rows.append("%s %d %s" % (raw.hex(), utf8, data.hex()))
else:
    with tarfile.open(path, encoding="utf-8", errors="surrogateescape") as t:
        for m in t.getmembers():
            raw = m.name.encode("utf-8", "surrogateescape") + (b"/" if m.isdir() else b"")
            data = t.extractfile(m).read() if m.isfile() else b""
            rows.append("%s 0 %s" % (raw.hex(), data.hex()))
print("\n".join(sorted(rows)))
)";
  return RunTool({"/usr/bin/python3", "-c", kScript, archive, zip ? "zip" : "tar"});
}

// Turns whatever the format is into a file a reader of plain tar or zip opens.
std::string PlainArchive(const FormatCase& c, const std::string& archive, const std::string& dir) {
  if (c.format == Format::kTarSz) {
    std::string tar_file = dir + "/plain.tar";
    EXPECT_EQ(testutil::SnappyDecode(archive, tar_file).status, 0);
    return tar_file;
  }
  if (!c.to_tar.empty() || c.format == Format::kTarGz) {
    std::string tar_file = dir + "/plain.tar";
    std::vector<std::string> argv =
        c.format == Format::kTarGz ? std::vector<std::string>{"gzip", "-dc"} : c.to_tar;
    argv.push_back(archive);
    EXPECT_EQ(RunTool(argv, tar_file).status, 0);
    return tar_file;
  }
  return archive;
}

// Names are bytes on the host. One that is not UTF-8 must reach the archive with those bytes,
// and a backslash must not become a directory separator for zip's Windows extractors.
TEST_P(ArchiveFormatTest, NamesKeepTheirBytes) {
  const FormatCase& c = GetParam();
  const bool zip = c.format == Format::kZip;
  struct NameCase {
    std::string name;
    bool is_dir;
    std::string stored_zip;  // what a zip holds; tar holds `name` (a directory with a "/")
    bool utf8_flag;
  };
  const NameCase cases[] = {
      {"x\xff.txt", false, "x\xff.txt", false},
      {"d\xfe\xc3", true, "d\xfe\xc3/", false},
      {"d\xfe\xc3/in\x80side", false, "d\xfe\xc3/in\x80side", false},
      {"caf\xc3\xa9.txt", false, "caf\xc3\xa9.txt", true},
      {"..\\alice2\\pwn4.txt", false, ".._alice2_pwn4.txt", false},
      {"plain.txt", false, "plain.txt", false},
  };
  const std::string archive = tmp_.path() + "/names" + std::string(Extension(c.format));
  int out_fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out_fd, 0);
  {
    Writer writer(c.format, [out_fd](std::string_view b) { return FileSink{out_fd}(b); });
    ASSERT_TRUE(writer.Start().ok());
    for (const NameCase& n : cases) {
      std::string content = n.is_dir ? "" : "content of " + n.name;
      std::string file = tmp_.path() + "/content";
      testutil::WriteFile(file, content);
      int fd = ::open(file.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      errors::Error err = writer.AddEntry(
          n.name,
          {.mode = 0644, .size = static_cast<std::int64_t>(content.size()), .is_dir = n.is_dir},
          fd);
      ::close(fd);
      EXPECT_TRUE(err.ok()) << strings::Hex(n.name) << ": " << err.message();
    }
    ASSERT_TRUE(writer.Finish().ok());
  }
  ::close(out_fd);

  const std::string plain = PlainArchive(c, archive, tmp_.path());
  std::vector<std::string> want;
  for (const NameCase& n : cases) {
    std::string stored = zip ? n.stored_zip : n.name + (n.is_dir ? "/" : "");
    std::string content = n.is_dir ? "" : "content of " + n.name;
    want.push_back(strings::Hex(stored) + " " + (zip && n.utf8_flag ? "1" : "0") + " " +
                   strings::Hex(content));
  }
  std::sort(want.begin(), want.end());
  std::string expected;
  for (const std::string& line : want) expected += line + "\n";
  auto listed = ListRawNames(plain, zip);
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output, expected);

  // libarchive's own reader and, for tar, GNU tar accept the archive. (GNU tar does not know
  // the "hdrcharset" record and says so, but keeps the name's bytes all the same.)
  auto bsdtar = RunTool({"bsdtar", "-tf", plain});
  EXPECT_EQ(bsdtar.status, 0) << bsdtar.output;
  if (!zip) {
    // Only the names that are not UTF-8 are marked as bytes; the others stay plain UTF-8.
    const std::string tar_bytes = ReadFile(plain);
    std::size_t marks = 0;
    for (std::size_t at = 0; (at = tar_bytes.find("hdrcharset=BINARY\n", at)) != std::string::npos;
         ++at) {
      ++marks;
    }
    EXPECT_EQ(marks, 3u);
    auto gnu = RunTool({"tar", "--quoting-style=literal", "-tf", plain});
    EXPECT_EQ(gnu.status, 0) << gnu.output;
    EXPECT_NE(gnu.output.find("x\xff.txt\n"), std::string::npos) << gnu.output;
  } else {
    auto unzip = RunTool({"unzip", "-t", archive});
    EXPECT_EQ(unzip.status, 0) << unzip.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Archive, ArchiveFormatTest,
    ::testing::Values(FormatCase{"zip", Format::kZip, {}, {}, ""},
                      FormatCase{"tar", Format::kTar, {}, {}, ""},
                      FormatCase{"targz", Format::kTarGz, {"gzip", "-t"}, {}, "z"},
                      FormatCase{"tarbz2", Format::kTarBz2, {"bzip2", "-t"}, {"bzip2", "-dc"}, ""},
                      FormatCase{"tarxz", Format::kTarXz, {"xz", "-t"}, {"xz", "-dc"}, ""},
                      FormatCase{"tarlz4", Format::kTarLz4, {"lz4", "-t"}, {"lz4", "-dc"}, ""},
                      FormatCase{"tarsz", Format::kTarSz, {}, {}, ""}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.label; });

}  // namespace
}  // namespace dirvane::archive

#include "backend/archive/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/archive/internal/testing.h"

namespace dirvane::archive {
namespace {

using testutil::RandomBytes;
using testutil::ReadFile;
using testutil::RunTool;
using testutil::TempDir;
using testutil::TextBytes;
using testutil::ToolResult;

TEST(ArchiveFormatParseTest, ParsesAlgoValuesAndNamesExtensions) {
  struct Case {
    std::string_view algo;
    Format format;
    std::string_view extension;
  };
  const Case cases[] = {
      {"", Format::kZip, ".zip"},           {"zip", Format::kZip, ".zip"},
      {"true", Format::kZip, ".zip"},       {"tar", Format::kTar, ".tar"},
      {"targz", Format::kTarGz, ".tar.gz"}, {"tarbz2", Format::kTarBz2, ".tar.bz2"},
      {"tarxz", Format::kTarXz, ".tar.xz"}, {"tarlz4", Format::kTarLz4, ".tar.lz4"},
      {"tarsz", Format::kTarSz, ".tar.sz"},
  };
  for (const Case& c : cases) {
    auto format = ParseFormat(c.algo);
    ASSERT_TRUE(format.ok()) << c.algo;
    EXPECT_EQ(*format, c.format) << c.algo;
    EXPECT_EQ(Extension(*format), c.extension) << c.algo;
  }
  for (std::string_view bad : {"rar", "ZIP", "Tar", "tar.gz", "tgz", "false", " zip", "7z"}) {
    auto format = ParseFormat(bad);
    ASSERT_FALSE(format.ok()) << bad;
    EXPECT_EQ(format.error().message(), "format not implemented");
  }
}

TEST(ArchiveFormatParseTest, StoredInZipGoesByLowerCaseExtension) {
  for (std::string_view name :
       {"a.7z",   "a.avi", "a.br",   "a.bz2",  "a.cab",         "a.docx",   "a.gif",
        "a.gz",   "a.jar", "a.jpeg", "a.jpg",  "a.lz",          "a.lz4",    "a.lzma",
        "a.m4v",  "a.mov", "a.mp3",  "a.mp4",  "a.mpeg",        "a.mpg",    "a.png",
        "a.pptx", "a.rar", "a.sz",   "a.tbz2", "a.tgz",         "a.tsz",    "a.txz",
        "a.xlsx", "a.xz",  "a.zip",  "a.zipx", "dir/Photo.JPG", "x.tar.GZ", ".png"}) {
    EXPECT_TRUE(StoredInZip(name)) << name;
  }
  for (std::string_view name : {"a.txt", "a.tar", "a", "png", "a.png.txt", "a.jpg/b", "a.mkv",
                                "a.webp", "a.jpgx", "dir.zip/readme"}) {
    EXPECT_FALSE(StoredInZip(name)) << name;
  }
}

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

// Writes into a file descriptor, counting the calls.
struct FileSink {
  int fd = -1;
  int calls = 0;
  errors::Error operator()(std::string_view bytes) {
    ++calls;
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) return errors::Error::FromErrno("write");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
};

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

struct Listed {
  std::string mode;
  std::string size;
  std::string time;
};

// `tar -tv --full-time --utc`: mode, owner, size, date, time, name.
std::map<std::string, Listed> ParseTarListing(const std::string& text) {
  std::map<std::string, Listed> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Listed l;
    std::string owner, date, time, name;
    if (!(fields >> l.mode >> owner >> l.size >> date >> time)) continue;
    std::getline(fields >> std::ws, name);
    l.time = date + " " + time;
    out[name] = l;
  }
  return out;
}

// `zipinfo -T`: mode, version, system, size, flags, method, yyyymmdd.hhmmss, name.
std::map<std::string, Listed> ParseZipinfoListing(const std::string& text) {
  std::map<std::string, Listed> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Listed l;
    std::string version, system, flags, method, name;
    if (!(fields >> l.mode >> version >> system >> l.size >> flags >> method >> l.time)) continue;
    if (system != "unx") continue;
    std::getline(fields >> std::ws, name);
    out[name] = l;
  }
  return out;
}

// `unzip -v`: length, method, size, ratio, date, time, CRC, name.
std::map<std::string, std::string> ParseZipMethods(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string length, method, size, ratio, date, time, crc, name;
    if (!(fields >> length >> method >> size >> ratio >> date >> time >> crc)) continue;
    if (crc.size() != 8) continue;
    std::getline(fields >> std::ws, name);
    out[name] = method;
  }
  return out;
}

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

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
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
      EXPECT_TRUE(err.ok()) << Hex(n.name) << ": " << err.message();
    }
    ASSERT_TRUE(writer.Finish().ok());
  }
  ::close(out_fd);

  const std::string plain = PlainArchive(c, archive, tmp_.path());
  std::vector<std::string> want;
  for (const NameCase& n : cases) {
    std::string stored = zip ? n.stored_zip : n.name + (n.is_dir ? "/" : "");
    std::string content = n.is_dir ? "" : "content of " + n.name;
    want.push_back(Hex(stored) + " " + (zip && n.utf8_flag ? "1" : "0") + " " + Hex(content));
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

TEST(ArchiveWriterTest, NothingReachesTheSinkBeforeStartAndDestructionFinishes) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  for (Format format : {Format::kZip, Format::kTarXz}) {
    std::string archive = tmp.path() + "/out" + std::string(Extension(format));
    int out_fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out_fd, 0);
    FileSink sink{out_fd};
    {
      Writer writer(format, [&sink](std::string_view b) { return sink(b); });
      EXPECT_FALSE(writer.AddEntry("a/", {.mode = 0755, .is_dir = true}, -1).ok());
      EXPECT_EQ(sink.calls, 0);
      ASSERT_TRUE(writer.Start().ok());
      EXPECT_FALSE(writer.Start().ok());
      ASSERT_TRUE(
          writer.AddEntry("a", {.mode = 0755, .mtime = 1600000000, .is_dir = true}, -1).ok());
      // Leaving the scope without Finish must still give a complete archive.
    }
    ::close(out_fd);
    auto checked =
        format == Format::kZip ? RunTool({"unzip", "-t", archive}) : RunTool({"xz", "-t", archive});
    EXPECT_EQ(checked.status, 0) << checked.output;
    auto listed = format == Format::kZip ? RunTool({"unzip", "-l", archive})
                                         : RunTool({"tar", "-tf", archive});
    EXPECT_NE(listed.output.find("a/"), std::string::npos) << listed.output;
  }

  // A writer that never started writes nothing, not even on Finish.
  int calls = 0;
  Writer unstarted(Format::kTarXz, [&calls](std::string_view) {
    ++calls;
    return errors::Error();
  });
  EXPECT_TRUE(unstarted.Finish().ok());
  EXPECT_EQ(calls, 0);
}

// A file that shrinks or grows between its stat and its read holds what was promised, padded
// or cut, and must not spoil the entries after it.
TEST(ArchiveWriterTest, FileThatShrankOrGrewLeavesTheFollowingEntriesIntact) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string source = tmp.path() + "/short";
  testutil::WriteFile(source, "only this");
  struct Case {
    const char* name;
    std::int64_t claimed;  // the size taken before the read
    std::string archived;  // what the entry holds in tar; zip records what was read
    std::string archived_zip;
  };
  const Case cases[] = {
      {"shrunk.txt", 100000, "only this" + std::string(100000 - 9, '\0'), "only this"},
      {"grown.txt", 4, "only", "only"},
      {"next.txt", 9, "only this", "only this"},
  };
  for (Format format : {Format::kZip, Format::kTar, Format::kTarGz}) {
    const std::string archive = tmp.path() + "/out" + std::string(Extension(format));
    int out_fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out_fd, 0);
    {
      Writer writer(format, [out_fd](std::string_view b) { return FileSink{out_fd}(b); });
      ASSERT_TRUE(writer.Start().ok());
      for (const Case& c : cases) {
        int fd = ::open(source.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(
            writer.AddEntry(c.name, {.mode = 0644, .size = c.claimed, .mtime = 1}, fd).ok());
        ::close(fd);
      }
      ASSERT_TRUE(writer.Finish().ok());
    }
    ::close(out_fd);
    for (const Case& c : cases) {
      auto got = format == Format::kZip ? RunTool({"unzip", "-p", archive, c.name})
                                        : RunTool({"tar", "-xOf", archive, c.name});
      EXPECT_EQ(got.status, 0) << got.output;
      EXPECT_TRUE(got.output == (format == Format::kZip ? c.archived_zip : c.archived))
          << Extension(format) << " " << c.name << ": " << got.output.size() << " bytes";
    }
  }
}

// Many entries compressed side by side must still come out in the order they were added, each
// with its own bytes: small and large files (several blocks, compressible or not), stored
// ones, empty ones and directories, interleaved.
TEST(ArchiveZipTest, ParallelEntriesStayInOrderAndByteForByte) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  struct Made {
    std::string name;
    bool is_dir;
    std::string content;
  };
  std::vector<Made> made;
  for (int i = 0; i < 400; ++i) {
    char name[64];
    if (i % 50 == 0) {
      std::snprintf(name, sizeof name, "dir%03d", i);
      made.push_back({name, true, ""});
      continue;
    }
    std::string content;
    const char* ext = ".txt";
    const auto seed = static_cast<unsigned>(i);
    switch (i % 9) {
      case 0:
        content = TextBytes(3 * kReadChunkSize + static_cast<std::size_t>(i), seed);
        break;
      case 1:
        content = RandomBytes(kReadChunkSize + 17, seed);
        break;
      case 2:
        ext = ".jpg";
        content = RandomBytes(2 * kReadChunkSize + static_cast<std::size_t>(i), seed);
        break;
      case 3:
        break;  // empty
      case 4:
        content = TextBytes(kReadChunkSize, seed);  // exactly one block
        break;
      default:
        content = TextBytes(static_cast<std::size_t>(100 + 37 * i), seed);
        break;
    }
    std::snprintf(name, sizeof name, "dir%03d/f%03d%s", i / 50 * 50, i, ext);
    made.push_back({name, false, std::move(content)});
  }

  const std::string archive = tmp.path() + "/many.zip";
  const std::string source = tmp.path() + "/source";
  int out_fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out_fd, 0);
  {
    Writer writer(Format::kZip, [out_fd](std::string_view b) { return FileSink{out_fd}(b); });
    ASSERT_TRUE(writer.Start().ok());
    for (const Made& m : made) {
      int fd = -1;
      if (!m.is_dir) {
        testutil::WriteFile(source, m.content);
        fd = ::open(source.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
      }
      errors::Error err = writer.AddEntry(m.name,
                                          {.mode = m.is_dir ? 0755u : 0644u,
                                           .size = static_cast<std::int64_t>(m.content.size()),
                                           .mtime = 1600000000,
                                           .is_dir = m.is_dir},
                                          fd);
      if (fd >= 0) ::close(fd);
      ASSERT_TRUE(err.ok()) << m.name << ": " << err.message();
    }
    ASSERT_TRUE(writer.Finish().ok());
  }
  ::close(out_fd);

  auto tested = RunTool({"unzip", "-t", archive});
  ASSERT_EQ(tested.status, 0) << tested.output;
  EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;

  std::string want_names;
  for (const Made& m : made) want_names += m.name + (m.is_dir ? "/" : "") + "\n";
  // The central directory's order, and the order of the entries themselves as a reader that
  // walks the local headers from the front finds them.
  EXPECT_EQ(RunTool({"zipinfo", "-1", archive}).output, want_names);
  auto walked = RunTool({"/bin/sh", "-c", "bsdtar -tf - <\"$1\"", "sh", archive});
  EXPECT_EQ(walked.status, 0) << walked.output;
  EXPECT_EQ(walked.output, want_names);
  auto offsets = RunTool({"/usr/bin/python3", "-c",
                          "import sys, zipfile\n"
                          "infos = zipfile.ZipFile(sys.argv[1]).infolist()\n"
                          "offs = [i.header_offset for i in infos]\n"
                          "print(offs == sorted(offs) and len(set(offs)) == len(offs))",
                          archive});
  EXPECT_EQ(offsets.output, "True\n");

  auto methods = ParseZipMethods(RunTool({"unzip", "-v", archive}).output);
  for (const Made& m : made) {
    if (m.is_dir) continue;
    auto got = RunTool({"unzip", "-p", archive, m.name});
    ASSERT_EQ(got.status, 0) << m.name;
    EXPECT_TRUE(got.output == m.content) << m.name << ": " << got.output.size() << " bytes";
    const bool stored = m.content.empty() || m.name.ends_with(".jpg");
    EXPECT_EQ(methods[m.name], stored ? "Stored" : "Defl:N") << m.name;
  }
}

// Writes into a file but skips runs of zero bytes, leaving holes, so that archives of several
// GiB of zeros cost neither disk space nor much time.
struct SparseFileSink {
  int fd = -1;
  off_t offset = 0;
  errors::Error operator()(std::string_view bytes) {
    if (bytes.find_first_not_of('\0') == std::string_view::npos) {
      offset += static_cast<off_t>(bytes.size());
      return {};
    }
    while (!bytes.empty()) {
      ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
      if (n < 0) return errors::Error::FromErrno("pwrite");
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += n;
    }
    return {};
  }
};

TEST(ArchiveZip64Test, EntriesAndOffsetsBeyondFourGiBUseZip64) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  constexpr std::int64_t kBig = (std::int64_t{4} << 30) + (1 << 20);
  struct Input {
    std::string name;
    std::int64_t size;
  };
  // Stored, so that the archive itself passes 4 GiB and the entry after it lies beyond. (A
  // deflated entry of that size would take half a minute of deflate alone.)
  const Input inputs[] = {{"zeros.mp4", kBig}, {"after.txt", 5}};
  for (const Input& in : inputs) {
    std::string path = tmp.path() + "/" + in.name;
    if (in.name == "after.txt") {
      testutil::WriteFile(path, "after");
    } else {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, kBig), 0);
      ::close(fd);
    }
  }

  const std::string archive = tmp.path() + "/big.zip";
  int out_fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out_fd, 0);
  SparseFileSink sink{out_fd};
  {
    Writer writer(Format::kZip, [&sink](std::string_view b) { return sink(b); });
    ASSERT_TRUE(writer.Start().ok());
    for (const Input& in : inputs) {
      int fd = ::open((tmp.path() + "/" + in.name).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(
          writer.AddEntry(in.name, {.mode = 0644, .size = in.size, .mtime = 1600000000}, fd).ok())
          << in.name;
      ::close(fd);
    }
    ASSERT_TRUE(writer.Finish().ok());
  }
  ASSERT_EQ(::ftruncate(out_fd, sink.offset), 0);
  ::close(out_fd);
  EXPECT_GT(sink.offset, std::int64_t{4} << 30);

  // unzip's own CRC takes long over 4 GiB; it checks the entry beyond 4 GiB, and Python's
  // zipfile (zlib's CRC) checks everything.
  auto tested = RunTool({"unzip", "-t", archive, "after.txt"});
  EXPECT_EQ(tested.status, 0) << tested.output;
  auto all =
      RunTool({"/usr/bin/python3", "-c",
               "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())", archive});
  EXPECT_EQ(all.output, "None\n");
  auto methods = ParseZipMethods(RunTool({"unzip", "-v", archive}).output);
  EXPECT_EQ(methods["zeros.mp4"], "Stored");
  EXPECT_EQ(methods["after.txt"], "Defl:N");
  auto listing = ParseZipinfoListing(RunTool({"zipinfo", "-T", archive}).output);
  EXPECT_EQ(listing["zeros.mp4"].size, std::to_string(kBig));
  EXPECT_EQ(listing["after.txt"].size, "5");
  auto extracted = RunTool({"unzip", "-p", archive, "after.txt"});
  EXPECT_EQ(extracted.output, "after");
}

}  // namespace
}  // namespace dirvane::archive

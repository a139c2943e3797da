/*
 * Checks the choice of format and the archive writer from the outside: archives go into temporary
 * files and are read back by unzip, zipinfo, tar, xz, bsdtar and Python's zipfile. The writer
 * tests follow one path: open an output descriptor, start a writer whose sink writes to it, add
 * entries, finish or let the destructor do so, close, then run the tools. The writer sits in an
 * inner scope because its destructor may still write, so it has to go before the descriptor is
 * closed.
 */
#include "backend/archive/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/archive/internal/testing.h"

namespace dirvane::archive {
namespace {

using testutil::FileSink;
using testutil::ParseZipinfoListing;
using testutil::ParseZipMethods;
using testutil::RandomBytes;
using testutil::RunTool;
using testutil::TempDir;
using testutil::TextBytes;

TEST(ArchiveFormatParseTest, ParsesAlgoValuesAndNamesExtensions) {
  struct Case {
    std::string_view algo;
    Format format;
    std::string_view extension;
  };
  // Three spellings, the empty one among them, lead to zip; the six tar variants have one spelling
  // each. The parsed format is passed on to Extension, so a row covers both functions.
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
  // Near misses that a looser comparison would let through: other case, a leading space, and
  // "tar.gz", which resembles an extension but is not an algo value.
  for (std::string_view bad : {"rar", "ZIP", "Tar", "tar.gz", "tgz", "false", " zip", "7z"}) {
    auto format = ParseFormat(bad);
    ASSERT_FALSE(format.ok()) << bad;
    EXPECT_EQ(format.error().message(), "format not implemented");
  }
}

// The last three names of the first list show that a directory part is ignored, that upper case is
// folded before the lookup, and that a name consisting of nothing but an extension still counts.
TEST(ArchiveFormatParseTest, StoredInZipGoesByLowerCaseExtension) {
  for (std::string_view name :
       {"a.7z",   "a.avi", "a.br",   "a.bz2",  "a.cab",         "a.docx",   "a.gif",
        "a.gz",   "a.jar", "a.jpeg", "a.jpg",  "a.lz",          "a.lz4",    "a.lzma",
        "a.m4v",  "a.mov", "a.mp3",  "a.mp4",  "a.mpeg",        "a.mpg",    "a.png",
        "a.pptx", "a.rar", "a.sz",   "a.tbz2", "a.tgz",         "a.tsz",    "a.txz",
        "a.xlsx", "a.xz",  "a.zip",  "a.zipx", "dir/Photo.JPG", "x.tar.GZ", ".png"}) {
    EXPECT_TRUE(StoredInZip(name)) << name;
  }
  // Only the last extension of the last path component decides: "a.png.txt" counts as txt, and in
  // "a.jpg/b" the dot belongs to a directory. The match is against a fixed list, so "a.mkv" and
  // "a.webp" are deflated although such files are usually compressed already.
  for (std::string_view name : {"a.txt", "a.tar", "a", "png", "a.png.txt", "a.jpg/b", "a.mkv",
                                "a.webp", "a.jpgx", "dir.zip/readme"}) {
    EXPECT_FALSE(StoredInZip(name)) << name;
  }
}

TEST(ArchiveWriterTest, NothingReachesTheSinkBeforeStartAndDestructionFinishes) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  for (Format format : {Format::kZip, Format::kTarXz}) {
    std::string archive = tmp.path() + "/out" + std::string(Extension(format));
    int out_fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out_fd, 0);
    FileSink sink{out_fd};
    {
      // The sink is captured by reference because the writer keeps its own copy of the callable;
      // the count checked below would otherwise grow in that copy.
      Writer writer(format, [&sink](std::string_view b) { return sink(b); });
      // An entry before Start is refused, as is a second Start, but neither refusal may stick: the
      // calls after them have to succeed. Passing -1 as descriptor is fine here since directories
      // have no content to read.
      EXPECT_FALSE(writer.AddEntry("a/", {.mode = 0755, .is_dir = true}, -1).ok());
      EXPECT_EQ(sink.calls, 0);
      ASSERT_TRUE(writer.Start().ok());
      EXPECT_FALSE(writer.Start().ok());
      ASSERT_TRUE(
          writer.AddEntry("a", {.mode = 0755, .mtime = 1600000000, .is_dir = true}, -1).ok());
      // Leaving the scope without Finish must still give a complete archive.
    }
    ::close(out_fd);
    // Both checks need the archive's end: unzip looks for the central directory and xz for the
    // stream's index and footer, so status 0 shows that the destructor wrote them.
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
  // The source holds 9 bytes. Claiming 100000 makes tar pad with 99991 zeros, since its header has
  // already gone out with that size, while zip ends up with the 9 bytes read. Claiming 4 cuts the
  // content to "only". The third claim is exact and fails if an earlier entry left the stream
  // misaligned.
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
        // Opened afresh for each entry because AddEntry reads from the descriptor's current
        // offset; a shared one would start where the previous entry stopped.
        int fd = ::open(source.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(
            writer.AddEntry(c.name, {.mode = 0644, .size = c.claimed, .mtime = 1}, fd).ok());
        ::close(fd);
      }
      // Finish is called explicitly because the destructor has no way to report an error.
      ASSERT_TRUE(writer.Finish().ok());
    }
    ::close(out_fd);
    for (const Case& c : cases) {
      auto got = format == Format::kZip ? RunTool({"unzip", "-p", archive, c.name})
                                        : RunTool({"tar", "-xOf", archive, c.name});
      EXPECT_EQ(got.status, 0) << got.output;
      // Compared inside EXPECT_TRUE so that a mismatch prints the length instead of up to 100000
      // bytes.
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
    // Every fiftieth index makes a directory, which gives 8 directories and 392 files, and each
    // directory is added before the files below it.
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
        // Incompressible content under ".txt" is still expected to be deflated, because the name
        // decides and not the data.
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
    // The integer division rounds down to the directory's index: i = 137 gives "dir100/f137.jpg",
    // with 137 % 9 = 2 choosing the stored case.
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
      // The descriptor is closed at once and the same source path is rewritten for the next file,
      // so compression still under way must work from bytes already read and never go back to the
      // file.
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
  // The "sh" after the script fills $0, which makes the archive's path $1.
  auto walked = RunTool({"/bin/sh", "-c", "bsdtar -tf - <\"$1\"", "sh", archive});
  EXPECT_EQ(walked.status, 0) << walked.output;
  EXPECT_EQ(walked.output, want_names);
  // Sorted offsets alone would accept two entries that point at the same header, so the set's size
  // also rules out duplicates.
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
    // Empty files are expected as stored whatever their extension, since there is nothing to
    // deflate.
    const bool stored = m.content.empty() || m.name.ends_with(".jpg");
    EXPECT_EQ(methods[m.name], stored ? "Stored" : "Defl:N") << m.name;
  }
}

// Writes into a file but skips runs of zero bytes, leaving holes, so that archives of several
// GiB of zeros cost neither disk space nor much time.
struct SparseFileSink {
  int fd = -1;
  // Logical end of the output, which also moves over skipped zeros. It is tracked here because
  // pwrite leaves the descriptor's own position alone.
  off_t offset = 0;
  errors::Error operator()(std::string_view bytes) {
    // Only a chunk made up wholly of zeros is skipped; a mixed one is written in full. An empty
    // chunk also lands here and adds 0.
    if (bytes.find_first_not_of('\0') == std::string_view::npos) {
      offset += static_cast<off_t>(bytes.size());
      return {};
    }
    // pwrite may accept fewer bytes than asked, so the rest is retried at the advanced offset.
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
  // 4 GiB plus 1 MiB, or 4296015872 bytes, which no longer fits a 32-bit size field and pushes the
  // next entry's header offset past 32 bits too.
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
      // Extending an empty file this way leaves a hole that reads as zeros.
      ASSERT_EQ(::ftruncate(fd, kBig), 0);
      ::close(fd);
    }
  }

  const std::string archive = tmp.path() + "/big.zip";
  int out_fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out_fd, 0);
  SparseFileSink sink{out_fd};
  {
    // Captured by reference because the offset must carry over from call to call and is read again
    // after the writer is gone.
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
  // Skipped zeros at the very end would leave the file too short, so its length is set to the
  // logical end.
  ASSERT_EQ(::ftruncate(out_fd, sink.offset), 0);
  ::close(out_fd);
  EXPECT_GT(sink.offset, std::int64_t{4} << 30);

  // unzip's own CRC takes long over 4 GiB; it checks the entry beyond 4 GiB, and Python's
  // zipfile (zlib's CRC) checks everything.
  auto tested = RunTool({"unzip", "-t", archive, "after.txt"});
  EXPECT_EQ(tested.status, 0) << tested.output;
  // testzip reads every member and returns the name of the first bad one, or None.
  auto all =
      RunTool({"/usr/bin/python3", "-c",
               "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())", archive});
  EXPECT_EQ(all.output, "None\n");
  auto methods = ParseZipMethods(RunTool({"unzip", "-v", archive}).output);
  EXPECT_EQ(methods["zeros.mp4"], "Stored");
  EXPECT_EQ(methods["after.txt"], "Defl:N");
  auto listing = ParseZipinfoListing(RunTool({"zipinfo", "-T", archive}).output);
  // A size cut to 32 bits would show up here as 1048576.
  EXPECT_EQ(listing["zeros.mp4"].size, std::to_string(kBig));
  EXPECT_EQ(listing["after.txt"].size, "5");
  auto extracted = RunTool({"unzip", "-p", archive, "after.txt"});
  EXPECT_EQ(extracted.output, "after");
}

}  // namespace
}  // namespace dirvane::archive

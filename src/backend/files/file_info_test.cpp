/*
 * Exercises one entry's attributes, refusals and checksums against real files in a temporary tree.
 * Apart from the mode table, each test lays out its files through tmp_, builds a FileInfo over the
 * fixture's view, and checks fields, error kinds and exact messages. Paths passed in and quoted in
 * messages start at the view's root; RealPath gives the place on disk. The fixture's checker_
 * keeps its refusals and its record between calls, so a test clears `asked` before relying on it.
 */
#include "backend/files/file_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "backend/files/file_info_testing.h"

namespace dirvane::files {
namespace {

using testing::FileInfoTest;
using testing::MTime;

TEST(ModeWordTest, ExactBits) {
  struct Case {
    mode_t mode;
    std::uint32_t want;
  };
  // File types and the setuid, setgid and sticky bits each land on high bits of their own, while
  // the nine permission bits pass through unchanged. A character device sets two high bits at
  // once: 67108864 + 2097152 + 0620 (400) gives 69206416.
  const Case kCases[] = {
      {S_IFREG | 0644, 0644},
      {S_IFDIR | 0755, 2147483648u | 0755},
      {S_IFLNK | 0777, 134217728u | 0777},
      {S_IFIFO | 0600, 33554432u | 0600},
      {S_IFSOCK | 0700, 16777216u | 0700},
      {S_IFBLK | 0660, 67108864u | 0660},
      {S_IFCHR | 0620, 67108864u | 2097152u | 0620},
      {S_IFREG | S_ISUID | 0755, 8388608u | 0755},
      {S_IFDIR | S_ISGID | 0775, 2147483648u | 4194304u | 0775},
      {S_IFDIR | S_ISVTX | 0777, 2147483648u | 1048576u | 0777},
      {0170000 & ~S_IFMT, 524288u},  // no known type at all
  };
  for (const Case& c : kCases) {
    // The trace shows the mode in decimal: 0100644 appears as 33188.
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(ModeWord(c.mode), c.want);
  }
}

TEST_F(FileInfoTest, AttributesWithoutExpand) {
  tmp_.Write("docs/report.final.PDF", "%PDF-1.4 hello");
  tmp_.Chmod("docs/report.final.PDF", 0640);
  FileInfo info = Get("/docs/report.final.PDF", false);
  EXPECT_EQ(info.Path, "/docs/report.final.PDF");
  EXPECT_EQ(info.Name, "report.final.PDF");
  EXPECT_EQ(info.Extension, ".PDF");
  // Eight bytes for "%PDF-1.4", one for the space and five for "hello".
  EXPECT_EQ(info.Size, 14);
  EXPECT_EQ(info.Mode, 0640u);
  EXPECT_FALSE(info.IsDir);
  EXPECT_FALSE(info.IsSymlink);
  // Without expand the type stays empty, although the extension alone would settle it.
  EXPECT_EQ(info.Type, "");
  EXPECT_EQ(info.Listing, nullptr);
  EXPECT_EQ(info.ModTime, MTime(tmp_.Lstat("docs/report.final.PDF")));
  EXPECT_EQ(info.RealPath(), tmp_ / "docs/report.final.PDF");

  struct Case {
    const char* name;
    const char* ext;
  };
  // The extension runs from the last dot and keeps that dot and its case, so a name that starts
  // with its only dot is all extension, and a final dot is an extension by itself.
  for (const Case& c : {Case{"noext", ""}, Case{".profile", ".profile"}, Case{"a.tar.gz", ".gz"},
                        Case{"trailing.", "."}}) {
    tmp_.Write(c.name, "");
    EXPECT_EQ(Get(std::string("/") + c.name, false).Extension, c.ext) << c.name;
  }

  // The scope's root is named after its directory on disk.
  FileInfo root = Get("/", false);
  EXPECT_EQ(root.Name, std::filesystem::path(tmp_.path()).filename().string());
  EXPECT_TRUE(root.IsDir);
  EXPECT_EQ(root.Mode & kModeDir, kModeDir);
}

TEST_F(FileInfoTest, CheckerRefusalAndBadPaths) {
  tmp_.Write("secret.txt", "s");
  checker_.refused = {"/secret.txt", "/missing"};
  errors::Result<FileInfo> info = NewFileInfo(Options("/secret.txt"));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().kind(), errors::Kind::kHost);
  EXPECT_EQ(info.error().errnum(), EACCES);
  EXPECT_EQ(info.error().message(), "permission denied");
  // Refused before the file system is asked: a missing path is not reported as missing.
  EXPECT_EQ(NewFileInfo(Options("/missing")).error().errnum(), EACCES);

  errors::Error missing = NewFileInfo(Options("/nope.txt")).error();
  EXPECT_EQ(missing.errnum(), ENOENT);
  // The message names the path inside the view, not the one on disk.
  EXPECT_EQ(missing.message(), "lstat /nope.txt: no such file or directory");

  // A NUL byte is refused before the checker or the file system sees anything.
  checker_.asked.clear();
  // The explicit length carries the NUL into the string: 11 characters of "/secret.txt", the NUL
  // and the "x" make 13. Without it the string would end at the NUL and become the refused
  // "/secret.txt".
  errors::Result<FileInfo> nul = NewFileInfo(Options(std::string("/secret.txt\0x", 13)));
  EXPECT_EQ(nul.error().kind(), errors::Kind::kInvalidRequestParams);
  EXPECT_TRUE(checker_.asked.empty());

  // The path is asked as requested, before any cleaning.
  checker_.asked.clear();
  Get("/x/../secret.txt", false);
  EXPECT_EQ(checker_.asked, std::vector<std::string>{"/x/../secret.txt"});
}

TEST_F(FileInfoTest, DanglingLinkNamedDirectly) {
  // The link is notes.txt; its target gone.txt is never created.
  tmp_.Symlink("gone.txt", "notes.txt");
  FileOptions opts = Options("/notes.txt", false);
  FileInfo info = NewFileInfo(opts).value();
  EXPECT_TRUE(info.IsSymlink);
  EXPECT_EQ(info.Mode & kModeSymlink, kModeSymlink);

  // Detected from the name with an empty header: text; loading it fails with the host's error.
  EXPECT_EQ(Get("/notes.txt").Type, "text");
  opts.Expand = true;
  opts.Content = true;
  errors::Error err = NewFileInfo(opts).error();
  EXPECT_EQ(err.errnum(), ENOENT);
  EXPECT_EQ(err.message(), "open /notes.txt: no such file or directory");
}

TEST_F(FileInfoTest, ChecksumOfAPipeFailsAtOnce) {
  tmp_.Fifo("pipe");
  FileInfo info = Get("/pipe", false);
  // Runs on another thread because opening a pipe for reading blocks until a writer comes, which
  // would hang the whole test run instead of failing this test.
  auto future = std::async(std::launch::async, [&info] { return info.Checksum("md5"); });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    int fd = ::open((tmp_ / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
    future.wait();
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the pipe was opened";
  }
  // get() returns only after the lambda has finished, so reading info.Checksums afterwards does
  // not race with it.
  EXPECT_EQ(future.get().message(), "open /pipe: not a regular file");
  EXPECT_TRUE(info.Checksums.empty() || info.Checksums.count("md5") == 0);
}

TEST_F(FileInfoTest, Checksums) {
  // The newline is part of the hashed content, so the digests below are those of six bytes.
  tmp_.Write("hello.txt", "hello\n");
  tmp_.Mkdir("dir");
  FileInfo info = Get("/hello.txt", false);
  for (const char* algo : {"md5", "sha1", "sha256", "sha512"}) {
    ASSERT_TRUE(info.Checksum(algo).ok()) << algo;
  }
  EXPECT_EQ(info.Checksums["md5"], "b1946ac92492d2347c6235b4d2611184");
  EXPECT_EQ(info.Checksums["sha1"], "f572d396fae9206628714fb2ce00f72e94f2258f");
  EXPECT_EQ(info.Checksums["sha256"],
            "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
  EXPECT_EQ(info.Checksums["sha512"],
            "e7c22b994c59d9cf2b48e549b1e24666636045930d3da7c1acb299d1c3b7f931f94aae41edda2c2b207a"
            "36e10f8bcb8d45223e54878f5b316e7ce3b6bc019629");

  // Algorithm names are matched with their case, so "SHA256" is unknown although "sha256" worked.
  EXPECT_EQ(info.Checksum("SHA256").kind(), errors::Kind::kInvalidOption);
  EXPECT_EQ(info.Checksum("SHA256").message(), "invalid option");
  // The lookups above used keys already present and so added none; the refused name left no entry
  // either.
  EXPECT_EQ(info.Checksums.size(), 4u);

  FileInfo dir = Get("/dir", false);
  EXPECT_EQ(dir.Checksum("md5").message(), "file is directory");

  // The open comes before the name is looked at.
  ASSERT_EQ(::unlink((tmp_ / "hello.txt").c_str()), 0);
  // info was filled before the unlink, so ENOENT shows that this call went back to the disk.
  EXPECT_EQ(info.Checksum("whirlpool").errnum(), ENOENT);
}

}  // namespace
}  // namespace dirvane::files

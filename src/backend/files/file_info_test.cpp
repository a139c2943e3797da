#include "backend/files/file_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/testutil/as_nobody.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::files {
namespace {

namespace json = boost::json;
using testutil::TempTree;

class RecordingChecker : public Checker {
 public:
  bool Check(std::string_view path) const override {
    asked.emplace_back(path);
    return refused.count(std::string(path)) == 0;
  }
  bool MayRefuseWithin(std::string_view) const override { return !refused.empty(); }

  std::set<std::string> refused;
  mutable std::vector<std::string> asked;
};

std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

const FileInfo* Item(const FileInfo& dir, std::string_view name) {
  for (const FileInfo& item : dir.Listing->Items) {
    if (item.Name == name) return &item;
  }
  return nullptr;
}

fileutils::TimePoint MTime(const struct stat& st) {
  return fileutils::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

void SetMTime(const std::string& path, time_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class FileInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  FileOptions Options(std::string path, bool expand = true) {
    FileOptions opts;
    opts.Fs = fs_;
    opts.Path = std::move(path);
    opts.Expand = expand;
    opts.Modify = true;
    opts.Checker = &checker_;
    return opts;
  }

  FileInfo Get(std::string path, bool expand = true) {
    errors::Result<FileInfo> info = NewFileInfo(Options(path, expand));
    EXPECT_TRUE(info.ok()) << path << ": " << info.error().message();
    return info.ok() ? std::move(info).value() : FileInfo{};
  }

  TempTree tmp_;
  std::shared_ptr<const fileutils::BasePathFs> fs_ =
      std::make_shared<const fileutils::BasePathFs>(tmp_.path());
  RecordingChecker checker_;
};

TEST(ModeWordTest, ExactBits) {
  struct Case {
    mode_t mode;
    std::uint32_t want;
  };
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
  EXPECT_EQ(info.Size, 14);
  EXPECT_EQ(info.Mode, 0640u);
  EXPECT_FALSE(info.IsDir);
  EXPECT_FALSE(info.IsSymlink);
  EXPECT_EQ(info.Type, "");
  EXPECT_EQ(info.Listing, nullptr);
  EXPECT_EQ(info.ModTime, MTime(tmp_.Lstat("docs/report.final.PDF")));
  EXPECT_EQ(info.RealPath(), tmp_ / "docs/report.final.PDF");

  struct Case {
    const char* name;
    const char* ext;
  };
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
  EXPECT_EQ(missing.message(), "lstat /nope.txt: no such file or directory");

  // A NUL byte is refused before the checker or the file system sees anything.
  checker_.asked.clear();
  errors::Result<FileInfo> nul = NewFileInfo(Options(std::string("/secret.txt\0x", 13)));
  EXPECT_EQ(nul.error().kind(), errors::Kind::kInvalidRequestParams);
  EXPECT_TRUE(checker_.asked.empty());

  // The path is asked as requested, before any cleaning.
  checker_.asked.clear();
  Get("/x/../secret.txt", false);
  EXPECT_EQ(checker_.asked, std::vector<std::string>{"/x/../secret.txt"});
}

TEST_F(FileInfoTest, ListingAsksEachEntryOnlyWhenSomethingMayBeRefused) {
  tmp_.Write("d/a", "a");
  tmp_.Write("d/b", "b");
  Get("/d", true);
  EXPECT_EQ(checker_.asked, std::vector<std::string>{"/d"});

  checker_.asked.clear();
  checker_.refused = {"/d/b"};
  FileInfo dir = Get("/d", true);
  EXPECT_EQ(checker_.asked, (std::vector<std::string>{"/d", "/d/a", "/d/b"}));
  ASSERT_EQ(dir.Listing->Items.size(), 1u);
  EXPECT_EQ(dir.Listing->Items[0].Name, "a");
}

TEST_F(FileInfoTest, EmptyDirectoryListsNoItems) {
  tmp_.Mkdir("empty");
  FileInfo info = Get("/empty");
  ASSERT_NE(info.Listing, nullptr);
  EXPECT_TRUE(info.Listing->Items.empty());
  EXPECT_EQ(info.Type, "");
  json::object o = ToJson(info).as_object();
  EXPECT_EQ(json::serialize(o["items"]), "[]");
  EXPECT_EQ(o["numDirs"].as_int64(), 0);
  EXPECT_EQ(o["numFiles"].as_int64(), 0);
}

TEST_F(FileInfoTest, ListingCountsVisibleEntriesAndResolvesLinks) {
  tmp_.Write("d/a.txt", "hello");
  tmp_.Write("d/hidden.txt", "h");
  tmp_.Mkdir("d/sub");
  tmp_.Write("target/inside.txt", "1234567");
  tmp_.Chmod("target", 0710);
  SetMTime(tmp_ / "target", 1500000000);
  tmp_.Symlink("../target", "d/dirlink");
  tmp_.Symlink("nowhere", "d/dangling.txt");
  SetMTime(tmp_ / "d/dirlink", 1400000000);
  checker_.refused = {"/d/hidden.txt"};

  FileInfo info = Get("/d");
  ASSERT_NE(info.Listing, nullptr);
  std::vector<std::string> names;
  for (const FileInfo& item : info.Listing->Items) names.push_back(item.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "dangling.txt", "dirlink", "sub"}));
  EXPECT_EQ(info.Listing->NumDirs, 2);
  EXPECT_EQ(info.Listing->NumFiles, 2);

  const FileInfo* a = Item(info, "a.txt");
  EXPECT_EQ(a->Path, "/d/a.txt");
  EXPECT_EQ(a->Type, "text");
  EXPECT_EQ(a->Fs, fs_);

  // A link to a directory takes everything but its name and link flag from the target.
  const FileInfo* link = Item(info, "dirlink");
  struct stat target = tmp_.Lstat("target");
  EXPECT_TRUE(link->IsDir);
  EXPECT_TRUE(link->IsSymlink);
  EXPECT_EQ(link->Size, target.st_size);
  EXPECT_EQ(link->Mode, kModeDir | 0710);
  EXPECT_EQ(link->ModTime, MTime(target));
  EXPECT_EQ(link->Type, "");

  const FileInfo* dangling = Item(info, "dangling.txt");
  EXPECT_EQ(dangling->Type, "invalid_link");
  EXPECT_TRUE(dangling->IsSymlink);
  EXPECT_FALSE(dangling->IsDir);
  EXPECT_EQ(dangling->Mode & kModeSymlink, kModeSymlink);

  // The same link named directly keeps its own mode and time, with the target's size.
  FileInfo direct = Get("/d/dirlink");
  EXPECT_TRUE(direct.IsDir);
  EXPECT_TRUE(direct.IsSymlink);
  EXPECT_EQ(direct.Size, target.st_size);
  EXPECT_EQ(direct.Mode, kModeSymlink | 0777);
  EXPECT_EQ(direct.ModTime, MTime(tmp_.Lstat("d/dirlink")));
  ASSERT_NE(direct.Listing, nullptr);
  EXPECT_EQ(direct.Listing->Items.size(), 1u);
  EXPECT_EQ(direct.Listing->Items[0].Path, "/d/dirlink/inside.txt");
}

TEST_F(FileInfoTest, DanglingLinkNamedDirectly) {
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

TEST_F(FileInfoTest, TypeFromContent) {
  std::string utf8_600 = "x";
  while (utf8_600.size() < 600) utf8_600 += "a\xE4\xB8\xAD";  // 'a' and a three-byte character
  utf8_600.resize(600);
  // Byte 512 (index 511) falls inside a character: the header ends with a cut sequence.
  ASSERT_EQ(static_cast<unsigned char>(utf8_600[510]), 0xE4);
  ASSERT_EQ(static_cast<unsigned char>(utf8_600[512]), 0xAD);

  struct Case {
    const char* name;
    std::string content;
    const char* want;
  };
  const Case kCases[] = {
      {"plain", "just some words\n\twith tabs\r\n", "text"},
      {"utf8", "gr\xC3\xBC\xC3\x9F dich \xF0\x9F\x98\x80", "text"},
      {"nul", std::string("text\0more", 9), "blob"},
      {"late-nul", std::string(511, 'x') + std::string("\0", 1), "blob"},
      {"after-512", std::string(600, 'x') + std::string("\0", 1), "text"},
      {"cut-at-512", utf8_600, "text"},
      // Sniffing calls anything without control bytes text; a type from the extension that
      // is not text leaves the decision to the UTF-8 test.
      {"stray-byte",
       "abc\xFF"
       "defghijkl",
       "text"},
      {"stray-byte.json",
       "abc\xFF"
       "defghijkl",
       "blob"},
      {"cut-at-512.json", utf8_600, "text"},
      {"cut-early.json", utf8_600.substr(0, 400) + utf8_600.substr(401), "blob"},
      {"empty", "", "text"},
      {"png-bytes", std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16), "image"},
      {"pdf-bytes", "%PDF-1.7\n", "pdf"},
      {"gzip-bytes", std::string("\x1F\x8B\x08\x00\x00\x00", 6), "blob"},
      {"clip.mp4", "not really a video", "video"},
      {"song.MP3", "", "audio"},
      {"photo.jpeg", "", "image"},
      {"paper.pdf", "", "pdf"},
      {"data.json", std::string("{\0}", 3), "blob"},
      {"readme.md", std::string("\0\0\0", 3), "text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tmp_.Write(c.name, c.content);
    EXPECT_EQ(Get(std::string("/") + c.name).Type, c.want);
  }
}

TEST_F(FileInfoTest, TextSizeLimitAndModifyPermission) {
  tmp_.Sparse("limit.txt", 10485760);
  tmp_.Sparse("over.txt", 10485761);
  EXPECT_EQ(Get("/limit.txt").Type, "text");
  EXPECT_EQ(Get("/over.txt").Type, "blob");

  tmp_.Write("d/note.txt", "hello");
  FileOptions opts = Options("/d/note.txt");
  opts.Modify = false;
  opts.Content = true;
  FileInfo single = NewFileInfo(opts).value();
  EXPECT_EQ(single.Type, "textImmutable");
  EXPECT_EQ(single.Content, "hello");

  opts.Path = "/d";
  FileInfo dir = NewFileInfo(opts).value();
  const FileInfo* item = Item(dir, "note.txt");
  EXPECT_EQ(item->Type, "text");
  EXPECT_EQ(item->Content, "");

  // Content only when asked.
  EXPECT_EQ(Get("/d/note.txt").Content, "");
}

TEST_F(FileInfoTest, ListingHeadersOnlyWhenAsked) {
  tmp_.Write("d/data.bin", std::string("\x00\x01\x02\x03", 4));
  tmp_.Write("d/noext", std::string("\x00\x01", 2));
  tmp_.Write("d/movie.mkv", "");
  tmp_.Write("d/pic.png", "");
  tmp_.Sparse("d/huge.txt", 10485761);

  FileInfo info = Get("/d");
  EXPECT_EQ(Item(info, "data.bin")->Type, "text");
  EXPECT_EQ(Item(info, "noext")->Type, "text");
  EXPECT_EQ(Item(info, "movie.mkv")->Type, "video");
  EXPECT_EQ(Item(info, "pic.png")->Type, "image");
  EXPECT_EQ(Item(info, "huge.txt")->Type, "blob");

  FileOptions opts = Options("/d");
  opts.ReadHeader = true;
  info = NewFileInfo(opts).value();
  EXPECT_EQ(Item(info, "data.bin")->Type, "blob");
  EXPECT_EQ(Item(info, "noext")->Type, "blob");
}

// The names of the files below `dir` opened while `fn` runs, as inotify reports them.
template <typename Fn>
std::vector<std::string> OpenedDuring(const std::string& dir, Fn fn) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_OPEN), 0);
  fn();
  std::vector<std::string> opened;
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (ev->len > 0 && (ev->mask & IN_ISDIR) == 0) opened.emplace_back(ev->name);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  ::close(fd);
  return opened;
}

TEST_F(FileInfoTest, ListingOpensOnlyWhatTheExtensionLeavesOpenAndOnlyOnce) {
  tmp_.Mkdir("d");
  tmp_.Write("d/notes.txt", std::string("\x00\x01", 2));
  tmp_.Write("d/photo.jpg", "not really a photo");
  tmp_.Write("d/movie.mp4", "");
  tmp_.Write("d/paper.pdf", "");
  tmp_.Write("d/noext", std::string("\x00\x01", 2));
  tmp_.Write("d/data.bin", "plain words");
  FileOptions opts = Options("/d");
  opts.ReadHeader = true;
  FileInfo first;
  std::vector<std::string> opened =
      OpenedDuring(tmp_ / "d", [&] { first = NewFileInfo(opts).value(); });
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"data.bin", "noext"}));
  EXPECT_EQ(Item(first, "notes.txt")->Type, "text");
  EXPECT_EQ(Item(first, "photo.jpg")->Type, "image");
  EXPECT_EQ(Item(first, "noext")->Type, "blob");
  EXPECT_EQ(Item(first, "data.bin")->Type, "text");

  // Unchanged files are answered from what their first bytes said the first time.
  FileInfo again;
  opened = OpenedDuring(tmp_ / "d", [&] { again = NewFileInfo(opts).value(); });
  EXPECT_TRUE(opened.empty()) << opened.front();
  EXPECT_EQ(Item(again, "noext")->Type, "blob");
  EXPECT_EQ(Item(again, "data.bin")->Type, "text");
}

TEST_F(FileInfoTest, ListingSniffsAChangedFileAgain) {
  // Each change keeps the size; the first bytes turn from binary to text.
  struct Case {
    const char* name;
    // Rewrites the file `path` (now holding two binary bytes) with two bytes of text.
    void (*change)(const std::string& path);
  };
  const Case kCases[] = {
      {"new-mtime",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << "ab";
         SetMTime(path, 1000000000);
       }},
      // The modification time put back as it was: the status-change time still moved.
      {"mtime-restored",
       [](const std::string& path) {
         struct stat before;
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         // File times come from the kernel's coarse clock: once it has moved past the first
         // write, the rewrite cannot share that write's status-change time.
         for (;;) {
           struct timespec now;
           ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
           if (now.tv_sec > before.st_ctim.tv_sec ||
               (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec > before.st_ctim.tv_nsec)) {
             break;
           }
           ::usleep(1000);
         }
         std::ofstream(path, std::ios::binary | std::ios::trunc) << "ab";
         struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("d-") + c.name;
    tmp_.Mkdir(dir);
    tmp_.Write(dir + "/file", std::string("\x00\x01", 2));
    FileOptions opts = Options("/" + dir);
    opts.ReadHeader = true;
    EXPECT_EQ(Item(NewFileInfo(opts).value(), "file")->Type, "blob");
    c.change(tmp_ / (dir + "/file"));
    EXPECT_EQ(Item(NewFileInfo(opts).value(), "file")->Type, "text");
  }
}

TEST_F(FileInfoTest, UnreadableFileFallsBackToAnEmptyHeader) {
  tmp_.Write("locked", std::string("\x00\x01", 2));
  // The superuser reads any file; the detection runs as an unprivileged user.
  testutil::GiveToNobody(tmp_.path());
  tmp_.Chmod("locked", 0);
  testutil::ChildResult child = testutil::RunAsNobody([&] {
    FileOptions opts = Options("/locked");
    opts.Expand = true;
    auto info = NewFileInfo(opts);
    return info.ok() ? info->Type : "error: " + info.error().message();
  });
  ASSERT_TRUE(child.ran);
  EXPECT_EQ(child.output, "text");
}

TEST_F(FileInfoTest, NamedPipeIsNeverOpened) {
  tmp_.Mkdir("d");
  tmp_.Fifo("d/pipe");
  // Opening the pipe for reading would wait for a writer; a bounded wait turns that into a
  // failure instead of a hung test, and the writer opened then releases the reader.
  auto detect = [&](std::string path, bool read_header) {
    FileOptions opts = Options(path);
    opts.ReadHeader = read_header;
    auto future = std::async(std::launch::async, [opts] { return NewFileInfo(opts); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      int fd = ::open((tmp_ / "d/pipe").c_str(), O_WRONLY | O_NONBLOCK);
      future.wait();
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the pipe was opened";
    }
    return future.get().value();
  };
  FileInfo single = detect("/d/pipe", true);
  EXPECT_EQ(single.Type, "blob");
  EXPECT_EQ(single.Mode & kModeNamedPipe, kModeNamedPipe);
  FileInfo dir = detect("/d", true);
  EXPECT_EQ(Item(dir, "pipe")->Type, "blob");
  EXPECT_EQ(dir.Listing->NumFiles, 1);
}

TEST_F(FileInfoTest, ChecksumOfAPipeFailsAtOnce) {
  tmp_.Fifo("pipe");
  FileInfo info = Get("/pipe", false);
  auto future = std::async(std::launch::async, [&info] { return info.Checksum("md5"); });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    int fd = ::open((tmp_ / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
    future.wait();
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the pipe was opened";
  }
  EXPECT_EQ(future.get().message(), "open /pipe: not a regular file");
  EXPECT_TRUE(info.Checksums.empty() || info.Checksums.count("md5") == 0);
}

TEST_F(FileInfoTest, LinkToADeviceIsABlobAndNeverRead) {
  // The device lies outside the scope: only a boundary as wide as the host lets the link
  // reach it at all.
  fs_ = std::make_shared<const fileutils::BasePathFs>(
      fileutils::BasePathFs(tmp_.path()).WithLinkBoundary("/"));
  tmp_.Symlink("/dev/zero", "zero.txt");
  FileOptions opts = Options("/zero.txt");
  opts.Content = true;
  FileInfo info = NewFileInfo(opts).value();
  EXPECT_EQ(info.Type, "blob");
  EXPECT_TRUE(info.Content.empty());
  EXPECT_TRUE(info.IsSymlink);
  EXPECT_FALSE(info.Checksum("md5").ok());

  tmp_.Mkdir("d");
  tmp_.Symlink("/dev/zero", "d/zero.txt");
  opts = Options("/d");
  opts.ReadHeader = true;
  info = NewFileInfo(opts).value();
  EXPECT_EQ(Item(info, "zero.txt")->Type, "blob");
}

// The size a file reports does not bound what reading it yields: /proc/self/pagemap reports
// none and holds gigabytes. Content is read up to the text limit by the bytes that came.
TEST_F(FileInfoTest, ContentIsBoundedByTheBytesRead) {
  struct stat st;
  if (::stat("/proc/self/pagemap", &st) != 0 || st.st_size != 0) {
    GTEST_SKIP() << "no /proc/self/pagemap of unknown size";
  }
  fs_ = std::make_shared<const fileutils::BasePathFs>(
      fileutils::BasePathFs(tmp_.path()).WithLinkBoundary("/"));
  tmp_.Symlink("/proc/self/pagemap", "endless.txt");
  FileOptions opts = Options("/endless.txt");
  opts.Content = true;
  errors::Result<FileInfo> info = NewFileInfo(opts);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Type, "blob");
  EXPECT_TRUE(info->Content.empty());

  // Up to the limit the content is loaded as before.
  tmp_.Write("short.txt", "short text");
  opts = Options("/short.txt");
  opts.Content = true;
  EXPECT_EQ(NewFileInfo(opts)->Content, "short text");
}

TEST_F(FileInfoTest, FilesBeingWrittenAreNotListed) {
  tmp_.Write("d/shown.txt", "s");
  tmp_.Write("d/.dirvane-partial-0123456789abcdef", "half an upload");
  FileInfo info = Get("/d");
  ASSERT_EQ(info.Listing->Items.size(), 1u);
  EXPECT_EQ(info.Listing->Items[0].Name, "shown.txt");
  EXPECT_EQ(info.Listing->NumFiles, 1);
}

TEST_F(FileInfoTest, SubtitlesBesideAVideo) {
  for (const char* name : {"movie.mp4", "movie.vtt", "movie.en.vtt", "movies.vtt", "Movie.vtt",
                           "movie.VTT", "movie.srt", "other.vtt", "trip.mp4", "tripod.vtt"}) {
    tmp_.Write(std::string("films/") + name, "");
  }
  tmp_.Mkdir("films/movie.dir.vtt");

  std::vector<std::string> want = {"/films/movie.en.vtt", "/films/movie.vtt", "/films/movies.vtt"};
  EXPECT_EQ(Get("/films/movie.mp4").Subtitles, want);
  EXPECT_EQ(Get("/films/trip.mp4").Subtitles, std::vector<std::string>{"/films/tripod.vtt"});

  // The same for listing entries, whether or not the checker lets the subtitles be seen.
  checker_.refused = {"/films/movie.vtt"};
  FileInfo dir = Get("/films");
  EXPECT_EQ(Item(dir, "movie.mp4")->Subtitles, want);
  EXPECT_TRUE(Item(dir, "other.vtt")->Subtitles.empty());

  // At the root the directory part is "/".
  tmp_.Write("clip.webm", "");
  tmp_.Write("clip.vtt", "");
  EXPECT_EQ(Get("/clip.webm").Subtitles, std::vector<std::string>{"/clip.vtt"});
}

TEST_F(FileInfoTest, Checksums) {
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

  EXPECT_EQ(info.Checksum("SHA256").kind(), errors::Kind::kInvalidOption);
  EXPECT_EQ(info.Checksum("SHA256").message(), "invalid option");
  EXPECT_EQ(info.Checksums.size(), 4u);

  FileInfo dir = Get("/dir", false);
  EXPECT_EQ(dir.Checksum("md5").message(), "file is directory");

  // The open comes before the name is looked at.
  ASSERT_EQ(::unlink((tmp_ / "hello.txt").c_str()), 0);
  EXPECT_EQ(info.Checksum("whirlpool").errnum(), ENOENT);
}

TEST_F(FileInfoTest, JsonShape) {
  tmp_.Write("d/a.txt", "x");
  tmp_.Write("d/movie.mp4", "");
  tmp_.Write("d/movie.vtt", "");
  FileOptions opts = Options("/d");
  opts.Token = "tok";
  FileInfo dir = NewFileInfo(opts).value();
  dir.Listing->Sorting = {"size", true};
  json::object o = ToJson(dir).as_object();
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"items", "numDirs", "numFiles", "sorting", "path",
                                               "name", "size", "extension", "modified", "mode",
                                               "isDir", "isSymlink", "type", "token"}));
  EXPECT_EQ(json::serialize(o["sorting"]), R"({"by":"size","asc":true})");
  EXPECT_EQ(o["mode"].to_number<std::uint64_t>(), dir.Mode);
  EXPECT_TRUE(o["isDir"].as_bool());

  const json::array& items = o["items"].as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(Keys(items[0].as_object()),
            (std::vector<std::string>{"path", "name", "size", "extension", "modified", "mode",
                                      "isDir", "isSymlink", "type"}));
  EXPECT_EQ(items[1].as_object().at("subtitles").as_array().size(), 1u);

  FileInfo file = Get("/d/a.txt", false);
  file.Content = "x";
  file.Checksums["md5"] = "9dd4e461268c8034f5c8564e155c67a6";
  EXPECT_EQ(Keys(ToJson(file).as_object()),
            (std::vector<std::string>{"path", "name", "size", "extension", "modified", "mode",
                                      "isDir", "isSymlink", "type", "content", "checksums"}));
}

TEST_F(FileInfoTest, JsonTextIsTheSerialisedValue) {
  // Names with every kind of byte the serializer treats apart, on a listing with subtitles.
  const std::vector<std::string> names = {"plain.txt",
                                          "quo\"te",
                                          "back\\slash",
                                          "tab\there",
                                          "line\nfeed",
                                          "bell\x07",
                                          "del\x7f",
                                          "esc\x1b[1m",
                                          "bad\xff\xfeutf8",
                                          "caf\xc3\xa9",
                                          "emoji\xf0\x9f\x98\x80",
                                          "movie.mp4",
                                          "movie.vtt",
                                          "</script>"};
  for (const std::string& name : names) tmp_.Write("d/" + name, "x");
  tmp_.Write("d/sub/inner", "");
  FileOptions opts = Options("/d");
  opts.Token = "t\"ok";
  FileInfo dir = NewFileInfo(opts).value();
  dir.Listing->Sorting = {"modified", false};
  ASSERT_EQ(dir.Listing->Items.size(), names.size() + 1);
  EXPECT_EQ(ToJsonText(dir), json::serialize(ToJson(dir)));

  FileInfo file = Get("/d/plain.txt", false);
  for (int c = 0; c < 256; ++c) file.Content.push_back(static_cast<char>(c));
  file.Checksums["md5"] = "9dd4e461268c8034f5c8564e155c67a6";
  file.Checksums["sha1"] = "11f6ad8ec52a2984abaafd7c3b516503785c2072";
  file.Size = -1;
  EXPECT_EQ(ToJsonText(file), json::serialize(ToJson(file)));
}

class TzTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (old_.has_value()) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  void Use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

  std::optional<std::string> old_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(TzTest, FormatTimeIsRfc3339WithLocalOffset) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const fileutils::TimePoint t(seconds(1700000000));
  struct Case {
    const char* tz;
    fileutils::TimePoint t;
    const char* want;
  };
  const Case kCases[] = {
      {"UTC0", t, "2023-11-14T22:13:20Z"},
      {"UTC0", t + nanoseconds(500000000), "2023-11-14T22:13:20.5Z"},
      {"UTC0", t + nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
      {"UTC0", t + nanoseconds(123456780), "2023-11-14T22:13:20.12345678Z"},
      {"XYZ-2", t, "2023-11-15T00:13:20+02:00"},
      {"XYZ+5:30", t + nanoseconds(120000), "2023-11-14T16:43:20.00012-05:30"},
      {"UTC0", fileutils::TimePoint(seconds(-1)) + nanoseconds(250000000),
       "1969-12-31T23:59:59.25Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Use(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.want);
  }
}

// The answer localtime_r and printf give, second by second: what FormatTime must agree with.
std::string LocaltimeFormat(std::time_t tt) {
  struct tm tm = {};
  localtime_r(&tt, &tm);
  char buf[64];
  long off = tm.tm_gmtoff;
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

TEST_F(TzTest, FormatTimeFollowsTransitionsAndZoneChanges) {
  // Around the change to and from summer time in a zone with rules, in one with odd offsets,
  // and across the years, minute by minute (and a few odd seconds) near each transition.
  const char* kZones[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "NST+3:30NDT,M3.2.0,M11.1.0", "XYZ-5:45",
                          "UTC0"};
  const std::time_t kAround[] = {1711846800,   1729990800, 1710054000, 0,
                                 -86400 * 400, 4102444800, 951782400,  -2208988800};
  for (const char* zone : kZones) {
    Use(zone);
    for (std::time_t centre : kAround) {
      for (std::time_t tt = centre - 3 * 3600; tt <= centre + 3 * 3600; tt += 59) {
        ASSERT_EQ(FormatTime(fileutils::TimePoint(std::chrono::seconds(tt))), LocaltimeFormat(tt))
            << zone << " at " << tt;
      }
    }
  }
}

// Listing items made by hand for the sort tables.
FileInfo Entry(std::string name, bool dir, std::int64_t size = 0, int mtime = 0) {
  FileInfo f;
  f.Name = std::move(name);
  f.IsDir = dir;
  f.Size = size;
  f.ModTime = fileutils::TimePoint(std::chrono::seconds(mtime));
  return f;
}

std::vector<std::string> SortedNames(std::vector<FileInfo> items, std::string by, bool asc) {
  Listing listing;
  listing.Items = std::move(items);
  listing.Sorting = {std::move(by), asc};
  listing.ApplySort();
  std::vector<std::string> names;
  for (const FileInfo& f : listing.Items) names.push_back(f.Name);
  return names;
}

TEST(ApplySortTest, DirectionRules) {
  // In the order a directory read gives them: byte order of the names.
  const std::vector<FileInfo> kItems = {
      Entry("B9", false, 50, 3),    Entry("a", false, 10, 5),      Entry("b10", false, 300, 1),
      Entry("docs", true, 4096, 4), Entry("music", true, 8192, 2),
  };
  struct Case {
    std::string by;
    bool asc;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      // Names: directories first; asc runs Z to A, its reverse A to Z.
      {"name", true, {"music", "docs", "b10", "B9", "a"}},
      {"name", false, {"docs", "music", "a", "B9", "b10"}},
      // Sizes: a directory counts 2^31 less, so it leads ascending and trails descending.
      {"size", true, {"docs", "music", "a", "B9", "b10"}},
      {"size", false, {"b10", "B9", "a", "music", "docs"}},
      {"modified", true, {"b10", "music", "B9", "docs", "a"}},
      {"modified", false, {"a", "docs", "B9", "music", "b10"}},
      // Any other key: name order with asc, the order as read without.
      {"", true, {"music", "docs", "b10", "B9", "a"}},
      {"type", true, {"music", "docs", "b10", "B9", "a"}},
      {"", false, {"B9", "a", "b10", "docs", "music"}},
      {"Name", false, {"B9", "a", "b10", "docs", "music"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.by + (c.asc ? " asc" : " desc"));
    EXPECT_EQ(SortedNames(kItems, c.by, c.asc), c.want);
  }
}

TEST(ApplySortTest, NamesAreLowerCasedAsUnicode) {
  const std::vector<FileInfo> kItems = {
      Entry("\xC3\x89t\xC3\xA9", false),  // Été
      Entry("\xC3\xA9t\xC3\xA9"
            "2",
            false),
      Entry("Zebra", false),
      Entry("apple", false),
      Entry("\xCE\xA9mega", false),  // Ωmega; ω is U+03C9
  };
  EXPECT_EQ(SortedNames(kItems, "name", false),
            (std::vector<std::string>{"apple", "Zebra", "\xC3\x89t\xC3\xA9",
                                      "\xC3\xA9t\xC3\xA9"
                                      "2",
                                      "\xCE\xA9mega"}));
}

TEST(ApplySortTest, FileInfoSortsItsListing) {
  FileInfo dir;
  dir.Listing = std::make_shared<Listing>();
  dir.Listing->Items = {Entry("b", false), Entry("a", false)};
  dir.Listing->Sorting = {"name", false};
  dir.ApplySort();
  EXPECT_EQ(dir.Listing->Items[0].Name, "a");
  FileInfo file;
  file.ApplySort();  // nothing to sort, no failure
  EXPECT_EQ(file.Listing, nullptr);
}

}  // namespace
}  // namespace dirvane::files

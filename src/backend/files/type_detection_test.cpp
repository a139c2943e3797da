#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backend/files/file_info.h"
#include "backend/files/file_info_testing.h"
#include "backend/testutil/as_nobody.h"

namespace dirvane::files {
namespace {

using testing::FileInfoTest;
using testing::Item;
using testing::SetMTime;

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

}  // namespace
}  // namespace dirvane::files

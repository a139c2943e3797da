/*
 * Tests the decoder's parts from the choice of source by extension, through the messages on the
 * socket and the picture helpers, to the confinement of a worker. The pure functions are checked
 * with tables, the protocol over a socket pair within one process. Confinement cannot be undone
 * once applied, so those tests fork, restrict the child and read the outcome from its exit status.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "backend/decoder/confine.h"
#include "backend/decoder/media.h"
#include "backend/decoder/pool.h"
#include "backend/decoder/protocol.h"
#include "backend/decoder/source.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::decoder {
namespace {

TEST(SourceOf, ByExtensionInAnyCase) {
  struct Case {
    const char* extension;
    std::optional<Source> want;
  };
  // The leading dot is optional and case is ignored. The whole string has to match: ".mp4.txt" and
  // "jpgx" give nothing although they begin like known extensions.
  const Case cases[] = {
      {".jpg", Source::kRaster},  {"JPEG", Source::kRaster}, {".Png", Source::kRaster},
      {".heic", Source::kPhoto},  {".AVIF", Source::kPhoto}, {".webp", Source::kPhoto},
      {".jxl", Source::kPhoto},   {".svg", Source::kSvg},    {".pdf", Source::kPdf},
      {".mp4", Source::kVideo},   {".MKV", Source::kVideo},  {".webm", Source::kVideo},
      {".mov", Source::kVideo},   {".avi", Source::kVideo},  {".mp3", Source::kAudio},
      {".flac", Source::kAudio},  {".m4a", Source::kAudio},  {".ogg", Source::kAudio},
      {".txt", std::nullopt},     {"", std::nullopt},        {".", std::nullopt},
      {".mp4.txt", std::nullopt}, {"jpgx", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SourceOf(c.extension), c.want) << c.extension;
}

TEST(IsSource, OnlyTheNamedValues) {
  EXPECT_FALSE(IsSource(0));
  // The valid values run from 1 to 6 without a gap, so zero, as in an unset field, is refused.
  for (std::uint32_t v = 1; v <= 6; ++v) EXPECT_TRUE(IsSource(v)) << v;
  EXPECT_FALSE(IsSource(7));
  EXPECT_FALSE(IsSource(0xFFFFFFFF));
}

TEST(CheckReplyHead, KnownOutcomesAndBoundedLengths) {
  struct Case {
    std::uint32_t outcome;
    std::uint64_t length;
    bool ok;
  };
  // Both bounds are tried on either side: outcome 3 passes and 4 fails, a length of kMaxReply
  // passes and one more byte fails. A bad length is refused with a nonzero outcome too.
  const Case cases[] = {
      {0, 0, true},
      {0, kMaxReply, true},
      {3, 10, true},
      {4, 0, false},
      {0, kMaxReply + 1, false},
      {0xFFFFFFFF, 0, false},
      {1, ~std::uint64_t{0}, false},
  };
  for (const Case& c : cases) {
    ReplyHead head;
    head.outcome = c.outcome;
    head.length = c.length;
    EXPECT_EQ(CheckReplyHead(head).ok(), c.ok) << c.outcome << " " << c.length;
  }
}

TEST(Protocol, AJobCarriesItsDescriptor) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Job job;
  job.source = 5;
  job.box = 256;
  job.format = 0;
  ASSERT_TRUE(SendJob(pair[0], job, pipe_fds[0]).ok());
  Job got;
  int fd = -1;
  auto received = ReceiveJob(pair[1], &got, &fd);
  ASSERT_TRUE(received.ok());
  EXPECT_TRUE(*received);
  EXPECT_EQ(got.source, 5u);
  EXPECT_EQ(got.box, 256);
  ASSERT_GE(fd, 0);
  // A descriptor sent over a socket arrives as a new one. Both ends are in this process and the
  // original is still open, so the numbers must differ.
  EXPECT_NE(fd, pipe_fds[0]);
  // The descriptor is the same pipe: what goes in at the other end comes out of it.
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(fd, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(fd);
  ::close(pair[0]);
  // The sender has closed its end: that is an orderly end, reported as false without an error.
  received = ReceiveJob(pair[1], &got, &fd);
  ASSERT_TRUE(received.ok());
  EXPECT_FALSE(*received);
  ::close(pair[1]);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(Protocol, ReadFullSaysWhyItStopped) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  char buf[8];
  // Nothing sent: the deadline (already past) ends the wait.
  errors::Error err = ReadFull(pair[1], buf, sizeof buf, std::chrono::steady_clock::now());
  EXPECT_EQ(err.message(), ErrTimedOut.message());
  ASSERT_EQ(::write(pair[0], "abc", 3), 3);
  ::close(pair[0]);
  // Only 3 of the 8 bytes arrive before the stream closes. The distant deadline makes sure that
  // the end, not the clock, stops the read.
  err = ReadFull(pair[1], buf, sizeof buf,
                 std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(err.message(), ErrEnded.message());
  ::close(pair[1]);
}

TEST(IsPicture, TheFormatsPreviewsAreMadeIn) {
  struct Case {
    std::string bytes;
    bool want;
  };
  // Shortened signatures are refused: two bytes of the JPEG one, six of the eight of PNG. The TIFF
  // cases state their length because they contain a NUL, at which a plain literal would stop.
  const Case cases[] = {
      {"\xff\xd8\xff\xe0rest", true},
      {"\x89PNG\r\n\x1a\nrest", true},
      {"\xff\xd8", false},
      {"\x89PNG\r\n", false},
      {"SQLite format 3", false},
      {"", false},
      {"GIF89a", true},
      {std::string("II*\0rest", 8), true},
      {std::string("MM\0*rest", 8), true},
      {"BMrest", true},
      {"RIFF\0\0\0\0WEBP", false},
      {"%PDF-1.4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPicture(c.bytes), c.want) << c.bytes;
}

TEST(MeanLuma, WeighsTheChannels) {
  struct Case {
    std::uint8_t r, g, b;
    double want;
  };
  // The weights are 0.299, 0.587 and 0.114, so pure red gives 0.299 * 255 = 76.245; they add up to
  // 1, which keeps white at 255.
  const Case cases[] = {
      {0, 0, 0, 0},         {255, 255, 255, 255}, {255, 0, 0, 76.245},
      {0, 255, 0, 149.685}, {0, 0, 255, 29.07},
  };
  for (const Case& c : cases) {
    // Two equal pixels have the mean of one, so a sum not divided by the pixel count would come
    // out doubled.
    Frame frame{2, 1, {c.r, c.g, c.b, c.r, c.g, c.b}};
    EXPECT_NEAR(MeanLuma(frame), c.want, 1e-9) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
  // A frame without pixels gives 0 instead of dividing by zero.
  EXPECT_EQ(MeanLuma(Frame{}), 0);
}

TEST(TurnOf, QuarterTurnsClockwise) {
  struct Case {
    double ccw;
    int want;
  };
  // The input counts anticlockwise and the result clockwise, so 90 becomes 270. Angles are rounded
  // to the nearest quarter (89.9 counts as 90) and wrapped (450 is 90 again); NaN means no turn.
  const Case cases[] = {
      {0, 0},      {90, 270}, {-90, 90}, {180, 180}, {-180, 180},       {270, 90},
      {89.9, 270}, {-0.0, 0}, {360, 0},  {450, 270}, {std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TurnOf(c.ccw), c.want) << c.ccw;
}

// What a confined process may still do, tried in a child (the filter cannot be taken back).
int InConfinedChild(int (*what)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Status 100 marks a filter that did not load, apart from the 0 and 1 the cases return. The
    // child leaves by _exit so that it runs none of the test program's exit handlers.
    if (!LoadFilter().ok()) ::_exit(100);
    ::_exit(what());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 200 plus its number, for example 211 for SIGSEGV (11), which
  // no case expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

TEST(RestrictOpens, OnlyTheLibrariesTreesCanBeOpened) {
  const testutil::TempTree dir;
  const std::string secret = dir.Write("secret", "x");
  // Opened before the fork, so the child inherits a descriptor older than its restrictions.
  const int before = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto restricted = RestrictOpens();
    if (!restricted.ok()) ::_exit(100);
    if (!*restricted) ::_exit(101);  // no Landlock here
    // Each check that fails sets its own bit: 5 would mean that checks 1 and 4 failed. All of them
    // together make 31, clear of the special statuses 100 and 101.
    int status = 0;
    if (::open(secret.c_str(), O_RDONLY) >= 0 || errno != EACCES) status |= 1;
    if (::open("/usr/lib/os-release", O_RDONLY) < 0) status |= 2;
    if (::open("/etc/passwd", O_RDONLY) >= 0) status |= 4;
    if (::open("/usr/lib/os-release", O_WRONLY) >= 0) status |= 8;
    char c = 0;
    if (::pread(before, &c, 1, 0) != 1) status |= 16;  // handed over before: still readable
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(before);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 101) GTEST_SKIP() << "the kernel has no Landlock";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LoadFilter, NoSocketsNoWritingOpensButReading) {
  struct Case {
    const char* name;
    int (*what)();
    int want;  // the child's exit status: 0 allowed, 1 refused with EPERM
  };
  // The lambdas capture nothing, so they convert to plain function pointers. Those that expect a
  // refusal test errno as well, so that a call failing for another reason does not pass as the
  // filter's work.
  const Case cases[] = {
      {"socket", [] { return ::socket(AF_INET, SOCK_STREAM, 0) < 0 && errno == EPERM ? 1 : 0; }, 1},
      {"unix socket",
       [] { return ::socket(AF_UNIX, SOCK_STREAM, 0) < 0 && errno == EPERM ? 1 : 0; }, 1},
      {"open for writing",
       [] { return ::open("/dev/null", O_WRONLY) < 0 && errno == EPERM ? 1 : 0; }, 1},
      {"create",
       [] { return ::open("/tmp/x", O_RDONLY | O_CREAT, 0600) < 0 && errno == EPERM ? 1 : 0; }, 1},
      {"open for reading", [] { return ::open("/dev/null", O_RDONLY) >= 0 ? 0 : 1; }, 0},
      {"fork", [] { return ::fork() < 0 && errno == EPERM ? 1 : 0; }, 1},
      {"clone3",
       [] {
         clone_args args{};
         args.exit_signal = SIGCHLD;
         const long rc = ::syscall(SYS_clone3, &args, sizeof args);
         // Should the call succeed, the new process ends here at once, and the parent, seeing a
         // positive number, returns 0 and fails the case.
         if (rc == 0) ::_exit(0);  // a process was made after all
         return rc < 0 && errno == ENOSYS ? 1 : 0;
       },
       1},
      {"thread",
       [] {
         // Stays 1 unless the thread really runs; join comes before the read, so the value is
         // settled.
         int ran = 1;
         std::thread([&ran] { ran = 0; }).join();
         return ran;
       },
       0},
      {"exec",
       [] {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         ::execv("/bin/true", argv);
         // Reached only if execv failed. Had it worked, /bin/true would have ended with 0, which
         // is not the wanted 1.
         return errno == EPERM ? 1 : 0;
       },
       1},
  };
  for (const Case& c : cases) EXPECT_EQ(InConfinedChild(c.what), c.want) << c.name;
}

}  // namespace
}  // namespace dirvane::decoder

/*
 * Checks RotatingFile from outside: each RotatingFileTest case writes through it in a fresh
 * temporary directory and then judges the files found on disk. The helpers list, read and date
 * those files; Backups picks rotated names by shape and returns them in time order, so a test can
 * pair the i-th backup with the i-th rotation. TimeOfBackup and Utc do their own calendar
 * arithmetic instead of calling BackupName, so a mistake there cannot hide itself. Limits are
 * small enough to work out by hand which write rotates, and the lines passed to Write carry their
 * own newline.
 */
#include "backend/log/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/testutil/temp_tree.h"

namespace dirvane::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using TempDir = testutil::TempTree;

// Returns "" for a file that cannot be opened as well as for an empty one, so an expected empty
// result would not prove that the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a test opens it again. Earlier content is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

// File names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  // directory_iterator promises no order; Backups and the exact listings compared in the tests
  // depend on this sort.
  std::sort(names.begin(), names.end());
  return names;
}

// Whether `name` has the shape of a rotated "dv.log"; '0' in the pattern stands for a digit.
bool LooksLikeBackup(const std::string& name) {
  static const std::string kPattern = "dv-0000-00-00T00-00-00.000.log";
  if (name.size() != kPattern.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Checks digits without checking ranges, so "dv-2020-13-01T00-00-00.000.log" passes although
    // it has no valid month. The count pruning test relies on that to see such a file survive.
    bool ok = kPattern[i] == '0' ? (name[i] >= '0' && name[i] <= '9') : name[i] == kPattern[i];
    if (!ok) return false;
  }
  return true;
}

// Rotated files of "dv.log", oldest first (their names sort by time).
std::vector<std::string> Backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : Names(dir)) {
    if (LooksLikeBackup(name)) out.push_back(name);
  }
  return out;
}

// Reads a backup name's time independently of the code under test.
Clock::time_point TimeOfBackup(const std::string& name) {
  std::tm tm{};
  int millis = 0;
  EXPECT_EQ(std::sscanf(name.c_str(), "dv-%4d-%2d-%2dT%2d-%2d-%2d.%3d.log", &tm.tm_year, &tm.tm_mon,
                        &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis),
            7)
      << name;
  // std::tm counts years from 1900 and months from 0, while the name holds calendar values. timegm
  // then reads the fields as UTC, so the result does not depend on the host's time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
}

Clock::time_point Utc(int year, int mon, int day, int hour, int min, int sec, int millis) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
}

// Sets the size limit alone: the age limit stays at 14 days and the count at 10 backups, so a test
// that needs more backups must raise max_backups itself.
RotatingFile::Options SmallOptions(std::uint64_t max_bytes) {
  RotatingFile::Options options;
  options.max_bytes = max_bytes;
  return options;
}

TEST(BackupNameTest, InsertsTheUtcTimeBeforeTheExtension) {
  const Clock::time_point when = Utc(2026, 12, 23, 2, 15, 10, 123);
  // The time goes before the last dot of the final path component. A dot in a directory name
  // ("/var/log.d/dv") or at the start of a hidden file's name does not begin an extension, so
  // there the time goes at the end.
  const std::pair<std::string, std::string> cases[] = {
      {"/var/log/dv.log", "/var/log/dv-2026-12-23T02-15-10.123.log"},
      {"/var/log/dv", "/var/log/dv-2026-12-23T02-15-10.123"},
      {"/var/log.d/dv", "/var/log.d/dv-2026-12-23T02-15-10.123"},
      {"dv.tar.log", "dv.tar-2026-12-23T02-15-10.123.log"},
      {"/var/log/.hidden", "/var/log/.hidden-2026-12-23T02-15-10.123"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(RotatingFile::BackupName(path, when), want);
  }
  // Single-digit fields must be zero-padded, 7 ms becoming ".007"; without fixed widths the names
  // would not sort by time.
  EXPECT_EQ(RotatingFile::BackupName("a.log", Utc(2001, 2, 3, 4, 5, 6, 7)),
            "a-2001-02-03T04-05-06.007.log");
}

TEST(RotatingFileTest, RotatesBeforeAWriteWouldPassTheLimit) {
  TempDir dir;
  const std::string path = dir.path() + "/dv.log";
  RotatingFile file(path, SmallOptions(10));
  file.Write("12345\n");
  file.Write("abc\n");  // exactly 10 bytes: still fits
  EXPECT_THAT(Names(dir.path()), ElementsAre("dv.log"));
  EXPECT_EQ(ReadAll(path), "12345\nabc\n");

  Clock::time_point before = Clock::now();
  // 10 bytes are in the file and 2 more would make 12, so this write rotates first and "x" starts
  // the new file.
  file.Write("x\n");
  Clock::time_point after = Clock::now();
  std::vector<std::string> backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_THAT(Names(dir.path()), UnorderedElementsAre("dv.log", backups[0]));
  EXPECT_EQ(ReadAll(dir.path() + "/" + backups[0]), "12345\nabc\n");
  EXPECT_EQ(ReadAll(path), "x\n");
  Clock::time_point rotated = TimeOfBackup(backups[0]);
  // The name keeps whole milliseconds, so a rotation in the same millisecond as `before` can read
  // as slightly earlier. Flooring the lower bound allows for that; the upper bound needs no such
  // margin.
  EXPECT_GE(rotated, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(rotated, after);
}

TEST(RotatingFileTest, AppendsToAnExistingFileAndCountsItsSize) {
  TempDir dir;
  const std::string path = dir.path() + "/dv.log";
  WriteFile(path, "old line\n");  // 9 bytes
  {
    RotatingFile file(path, SmallOptions(10));
    // 9 bytes found on disk plus 2 make 11, over the limit of 10. A writer that started counting
    // from zero would append here instead of rotating.
    file.Write("y\n");
  }
  std::vector<std::string> backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadAll(dir.path() + "/" + backups[0]), "old line\n");
  EXPECT_EQ(ReadAll(path), "y\n");

  // Below the limit a new writer appends.
  RotatingFile again(path, SmallOptions(100));
  again.Write("z\n");
  EXPECT_EQ(ReadAll(path), "y\nz\n");
}

TEST(RotatingFileTest, LineLongerThanTheLimitGoesWholeIntoAFreshFile) {
  TempDir dir;
  const std::string path = dir.path() + "/dv.log";
  RotatingFile file(path, SmallOptions(4));
  file.Write("0123456789\n");  // the file is empty: written there, no empty backup
  EXPECT_THAT(Names(dir.path()), ElementsAre("dv.log"));
  EXPECT_EQ(ReadAll(path), "0123456789\n");
  // The file already holds 11 bytes against a limit of 4, so this line rotates it, and the next
  // one rotates again because 3 + 11 is also too much.
  file.Write("ab\n");
  file.Write("abcdefghij\n");
  EXPECT_EQ(ReadAll(path), "abcdefghij\n");
  std::vector<std::string> backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(ReadAll(dir.path() + "/" + backups[0]), "0123456789\n");
  EXPECT_EQ(ReadAll(dir.path() + "/" + backups[1]), "ab\n");
}

TEST(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  TempDir dir;
  const std::string path = dir.path() + "/dv.log";
  RotatingFile::Options options = SmallOptions(1);
  // With a limit of 1 byte every write but the first rotates, giving 19 backups from 20 writes.
  // The default of 10 backups would prune some of them.
  options.max_backups = 100;
  RotatingFile file(path, options);
  for (int i = 0; i < 20; ++i) file.Write(std::to_string(i) + "\n");
  std::vector<std::string> backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 19u);
  for (int i = 0; i < 19; ++i) {
    // Matching content to position shows that names made within the same millisecond are not just
    // distinct but still sort in rotation order.
    EXPECT_EQ(ReadAll(dir.path() + "/" + backups[static_cast<size_t>(i)]),
              std::to_string(i) + "\n");
  }
  EXPECT_EQ(ReadAll(path), "19\n");
}

TEST(RotatingFileTest, PrunesBackupsBeyondTheCountNewestKept) {
  TempDir dir;
  const std::string path = dir.path() + "/dv.log";
  const Clock::time_point now = Clock::now();
  std::vector<std::string> old;
  for (int hours : {1, 2, 3}) {
    old.push_back(RotatingFile::BackupName(path, now - std::chrono::hours(hours)));
    WriteFile(old.back(), "old\n");
  }
  // Files that are not rotated files of this log stay.
  const std::vector<std::string> others = {
      RotatingFile::BackupName(dir.path() + "/other.log", now - std::chrono::hours(5)),
      RotatingFile::BackupName(dir.path() + "/dv.txt", now - std::chrono::hours(5)),
      dir.path() + "/dv-not-a-time-at-all-000.log",
      dir.path() + "/dv-2020-13-01T00-00-00.000.log",
  };
  for (const std::string& other : others) WriteFile(other, "other\n");

  RotatingFile::Options options = SmallOptions(5);
  // The backup made by the second write counts towards the two kept, leaving room for the
  // one-hour-old file; those of two and three hours go. The files in `others` carry older times,
  // so they would be deleted too if they were taken for backups of this log.
  options.max_backups = 2;
  RotatingFile file(path, options);
  file.Write("first\n");
  file.Write("second\n");  // rotates

  std::vector<std::string> backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 3u);  // the invalid month only looks like one
  EXPECT_EQ(backups[0], "dv-2020-13-01T00-00-00.000.log");
  EXPECT_EQ(dir.path() + "/" + backups[1], old[0]);
  EXPECT_EQ(ReadAll(dir.path() + "/" + backups[2]), "first\n");
  for (const std::string& other : others) EXPECT_TRUE(fs::exists(other)) << other;
}

TEST(RotatingFileTest, PrunesBackupsOlderThanTheAge) {
  TempDir dir;
  const std::string path = dir.path() + "/dv.log";
  const Clock::time_point now = Clock::now();
  const std::string month_old = RotatingFile::BackupName(path, now - std::chrono::hours(24 * 30));
  const std::string day_old = RotatingFile::BackupName(path, now - std::chrono::hours(24));
  WriteFile(month_old, "old\n");
  WriteFile(day_old, "newer\n");

  // The 30-day-old file exceeds the age limit and the one-day-old file does not. With three
  // backups at most, the count limit of 10 never applies, so age alone decides.
  RotatingFile file(path, SmallOptions(5));  // 14 days, 10 backups
  file.Write("first\n");
  file.Write("second\n");

  EXPECT_FALSE(fs::exists(month_old));
  EXPECT_TRUE(fs::exists(day_old));
  EXPECT_EQ(Backups(dir.path()).size(), 2u);
}

TEST(RotatingFileTest, CreatesFileAndMissingDirectoriesWithTheirModes) {
  TempDir dir;
  const std::string path = dir.path() + "/a/b/dv.log";
  // With the umask cleared, the modes on disk are exactly the ones requested. Under a umask of 022
  // a request for 0777 would also show as 0755 and pass unnoticed. The setting is process-wide, so
  // it is restored once the writer is gone.
  mode_t saved = ::umask(0);
  {
    RotatingFile file(path, SmallOptions(10));
    file.Write("hello\n");
    file.Write("rotated\n");  // past 10 bytes: "hello" moves to a backup
  }
  ::umask(saved);
  EXPECT_EQ(ReadAll(path), "rotated\n");
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir.path() + "/a"), 0755u);
  EXPECT_EQ(mode(dir.path() + "/a/b"), 0755u);
  // Neither the current file nor a rotated one is readable by other users.
  EXPECT_EQ(mode(path), 0640u);
  std::vector<std::string> backups = Backups(dir.path() + "/a/b");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadAll(dir.path() + "/a/b/" + backups[0]), "hello\n");
  EXPECT_EQ(mode(dir.path() + "/a/b/" + backups[0]), 0640u);
}

TEST(RotatingFileTest, FailureIsReportedOnceAndTheLineDropped) {
  TempDir dir;
  const std::string blocker = dir.path() + "/not-a-dir";
  WriteFile(blocker, "");
  // A regular file stands where a directory is needed, so opening fails even for root, whom
  // permission bits would not stop.
  const std::string path = blocker + "/dv.log";
  RotatingFile file(path, RotatingFile::Options{});

  ::testing::internal::CaptureStderr();
  file.Write("lost 1\n");
  file.Write("lost 2\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(path));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // Once the path becomes usable, lines are written again; the dropped ones are gone.
  fs::remove(blocker);
  fs::create_directory(blocker);
  // This write must try to open the path again instead of remembering the earlier failure, and the
  // exact content below shows that the lost lines were not queued.
  file.Write("kept\n");
  EXPECT_EQ(ReadAll(path), "kept\n");
}

TEST(RotatingFileTest, ConcurrentWritersNeverSplitALine) {
  TempDir dir;
  const std::string path = dir.path() + "/dv.log";
  RotatingFile::Options options = SmallOptions(2000);
  // The 1200 lines come to 21160 bytes, at least eleven files of 2000, so the default count could
  // prune lines that the check below needs.
  options.max_backups = 1000;
  RotatingFile file(path, options);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      for (int i = 0; i < kLines; ++i) {
        file.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
      }
    });
  }
  for (std::thread& th : threads) th.join();

  // next[t] is the line number expected next from thread t. Backups are read oldest first and the
  // current file last, so the sequence must continue across file boundaries; ending at kLines for
  // each thread proves that no line was lost or repeated.
  std::vector<int> next(kThreads, 0);
  size_t files = 0;
  std::vector<std::string> all = Backups(dir.path());
  all.push_back("dv.log");
  for (const std::string& name : all) {
    std::string content = ReadAll(dir.path() + "/" + name);
    EXPECT_LE(content.size(), 2000u) << name;
    ++files;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(i, next[static_cast<size_t>(t)]) << line;  // each thread's lines in order
      next[static_cast<size_t>(t)] = i + 1;
    }
  }
  EXPECT_GT(files, 1u);
  EXPECT_THAT(next, ::testing::Each(kLines));
}

}  // namespace
}  // namespace dirvane::log

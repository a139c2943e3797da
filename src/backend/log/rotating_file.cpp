/*
 * Appends log lines to a file and, when a line would exceed the size limit, renames the file to a
 * timestamped backup, starts a new one and deletes surplus backups. Write opens the file on first
 * use, calls Rotate when needed and then writes; Rotate goes through Open and Prune. Only Write
 * takes the mutex, so the helpers rely on being called under it. fd_ is -1 while no file is open,
 * which makes the next line try again. Backups are recognised by name alone, so FormatStamp and
 * ParseStamp must agree.
 */
#include "backend/log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

namespace dirvane::log {
namespace {

using Clock = std::chrono::system_clock;

// sizeof counts the terminating NUL, hence the subtraction; the stamp has 23 characters.
constexpr size_t kStampSize = sizeof "2006-01-02T15-04-05.000" - 1;

// "/var/log/dv.log" -> {"/var/log/", "dv", ".log"}. A leading dot names a hidden file, not an
// extension.
struct NameParts {
  std::string dir;
  std::string stem;
  std::string ext;
};

NameParts Split(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A dot in a directory name does not count either: "/etc.d/log" has stem "log" and no extension.
  if (dot == std::string::npos || dot <= base) dot = path.size();
  return {path.substr(0, base), path.substr(base, dot - base), path.substr(dot)};
}

std::string FormatStamp(Clock::time_point when) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // Rounds down for times before 1970 as well, so the milliseconds stay within 0 to 999: -1 ms
  // becomes second -1 and 999 ms.
  auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<decltype(ms)>(secs) * 1000);
  std::tm tm{};
  // UTC keeps the names free of the hour that repeats when daylight saving ends; ParseStamp reads
  // them back with timegm to match.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

// The time a rotated file's name carries; nullopt unless `stamp` is exactly a valid one.
std::optional<Clock::time_point> ParseStamp(std::string_view stamp) {
  if (stamp.size() != kStampSize) return std::nullopt;
  auto field = [&](size_t pos, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (stamp[i] < '0' || stamp[i] > '9') return std::nullopt;
      v = v * 10 + (stamp[i] - '0');
    }
    return v;
  };
  auto year = field(0, 4), mon = field(5, 2), day = field(8, 2), hour = field(11, 2),
       min = field(14, 2), sec = field(17, 2), millis = field(20, 3);
  if (!year || !mon || !day || !hour || !min || !sec || !millis) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *mon - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  // timegm normalises instead of failing: month 13 of 2025 turns into January 2026, which then
  // formats to a different stamp.
  std::time_t secs = timegm(&tm);
  auto when = Clock::from_time_t(secs) + std::chrono::milliseconds(*millis);
  // Out-of-range fields (month 13, "T" replaced by another letter) do not survive the round
  // trip.
  if (FormatStamp(when) != stamp) return std::nullopt;
  return when;
}

errors::Error MakeParents(const std::string& dir) {
  if (dir.empty()) return {};
  // For "/var/log/" this tries "/var", "/var/log" and "/var/log/". Starting at 1 skips the root,
  // and directories that already exist are accepted.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return errors::Error::FromErrno("mkdir", prefix);
    }
  }
  return {};
}

}  // namespace

RotatingFile::RotatingFile(std::string path, Options options)
    : path_(std::move(path)), options_(options) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(const std::string& path,
                                     std::chrono::system_clock::time_point when) {
  NameParts parts = Split(path);
  return parts.dir + parts.stem + "-" + FormatStamp(when) + parts.ext;
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (errors::Error err = Open(); !err.ok()) {
      Report(err);
      return;
    }
  }
  // An empty file takes any line, however long: rotating it would only leave an empty backup.
  if (size_ > 0 && size_ + line.size() > options_.max_bytes) {
    if (errors::Error err = Rotate(); !err.ok()) {
      Report(err);
      // If only the rename or the pruning failed, a file is open again, and the line still goes
      // there rather than being lost.
      if (fd_ < 0) return;
    }
  }
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Report(errors::Error::FromErrno("write", path_));
      return;
    }
    // Counted after each partial write, so the size stays right even if a later part of the line
    // fails.
    size_ += static_cast<std::uint64_t>(n);
    line.remove_prefix(static_cast<size_t>(n));
  }
  reported_ = false;
}

errors::Error RotatingFile::Open() {
  // Log lines name users, client addresses and paths: readable by the owner and its group (an
  // operator's "adm"-style group), by nobody else.
  constexpr mode_t kMode = 0640;
  // O_APPEND makes every write land at the current end of the file, even when another process
  // appends to it too.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kMode);
  if (fd < 0 && errno == ENOENT) {
    DV_RETURN_IF_ERROR(MakeParents(Split(path_).dir));
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kMode);
  }
  if (fd < 0) return errors::Error::FromErrno("open", path_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    errors::Error err = errors::Error::FromErrno("stat", path_);
    ::close(fd);
    return err;
  }
  // Both members are set only once nothing more can fail. The size starts from what the file
  // already holds, so the limit also counts lines from earlier runs.
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

errors::Error RotatingFile::Rotate() {
  ::close(fd_);
  // Cleared at once, so that if reopening fails neither Write nor the destructor uses the closed
  // descriptor.
  fd_ = -1;
  Clock::time_point now = Clock::now();
  // Rotations within one millisecond would give the same name, and the rename would replace
  // the earlier backup; move on to the next free millisecond instead.
  std::string backup = BackupName(path_, now);
  struct stat st {};
  // lstat also finds a dangling symbolic link, so such a name counts as taken.
  for (int i = 1; i < 1000 && ::lstat(backup.c_str(), &st) == 0; ++i) {
    backup = BackupName(path_, now + std::chrono::milliseconds(i));
  }
  errors::Error rename_err;
  // A file that has vanished leaves nothing to back up; Open simply creates a new one.
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    rename_err = errors::Error::FromErrno("rename", path_);
  }
  // Reopening comes before the rename error is returned, so logging can go on, in the old file if
  // it could not be moved.
  DV_RETURN_IF_ERROR(Open());
  DV_RETURN_IF_ERROR(rename_err);
  return Prune(now);
}

errors::Error RotatingFile::Prune(std::chrono::system_clock::time_point now) {
  NameParts parts = Split(path_);
  std::string dir = parts.dir.empty() ? "." : parts.dir;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errors::Error::FromErrno("open", dir);
  std::vector<std::pair<Clock::time_point, std::string>> backups;
  std::string prefix = parts.stem + "-";
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    // With the length fixed, the substr calls below stay in range and prefix, stamp and extension
    // cannot overlap. For "dv.log" that is 3 + 23 + 4 = 30 characters.
    if (name.size() != prefix.size() + kStampSize + parts.ext.size()) continue;
    if (name.substr(0, prefix.size()) != prefix) continue;
    if (name.substr(name.size() - parts.ext.size()) != parts.ext) continue;
    std::optional<Clock::time_point> when = ParseStamp(name.substr(prefix.size(), kStampSize));
    if (!when) continue;
    backups.emplace_back(*when, parts.dir + std::string(name));
  }
  ::closedir(d);
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) {
    return a.first > b.first;  // newest first
  });
  // A negative limit counts as zero; cast directly, it would become a huge number and keep
  // everything.
  size_t keep = static_cast<size_t>(std::max(options_.max_backups, 0));
  Clock::time_point cutoff = now - options_.max_age;
  errors::Error first_err;
  for (size_t i = 0; i < backups.size(); ++i) {
    // A backup stays only if it is both among the newest and young enough; failing either test
    // removes it.
    if (i < keep && backups[i].first >= cutoff) continue;
    // A failed removal does not stop the loop, and only the first such error is returned.
    if (::unlink(backups[i].second.c_str()) != 0 && errno != ENOENT && first_err.ok()) {
      first_err = errors::Error::FromErrno("remove", backups[i].second);
    }
  }
  return first_err;
}

void RotatingFile::Report(const errors::Error& err) {
  // One message per run of failures, until Write completes a line; otherwise a full disk would
  // repeat it for each line.
  if (reported_) return;
  reported_ = true;
  std::string text = "log file error: " + err.message() + "\n";
  // Written directly because log::Print holds its mutex while this class writes as its sink, and
  // calling it here would lock that mutex twice.
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

}  // namespace dirvane::log

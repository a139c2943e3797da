#include "backend/storage/kvstore/internal/change_watch.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace dirvane::storage::kvstore {
namespace {

// What changes a file's content or replaces it.
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// The files appearing or going under their names: SQLite removes the log when its last
// connection closes and makes a new one later; an editor may move a new database in place.
constexpr std::uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

}  // namespace

std::unique_ptr<ChangeWatch> ChangeWatch::Open(const std::string& db_path) {
  const std::size_t slash = db_path.rfind('/');
  if (slash == std::string::npos) return nullptr;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  std::unique_ptr<ChangeWatch> watch(
      new ChangeWatch(fd, slash == 0 ? "/" : db_path.substr(0, slash), db_path.substr(slash + 1)));
  watch->dir_wd_ = ::inotify_add_watch(fd, watch->dir_.c_str(), kDirEvents | IN_ONLYDIR);
  if (watch->dir_wd_ < 0) return nullptr;
  std::lock_guard lock(watch->mu_);
  watch->WatchFiles();
  return watch;
}

ChangeWatch::ChangeWatch(int fd, std::string dir, std::string db_name)
    : fd_(fd), dir_(std::move(dir)), db_name_(db_name), wal_name_(db_name + "-wal") {}

ChangeWatch::~ChangeWatch() { ::close(fd_); }

void ChangeWatch::WatchFiles() {
  for (const std::string* name : {&db_name_, &wal_name_}) {
    const std::string path = dir_ + "/" + *name;
    // Adding a watch again for the same inode only renews it; a missing file is watched
    // through the directory until it appears.
    if (::inotify_add_watch(fd_, path.c_str(), kFileEvents) < 0 && errno != ENOENT) {
      broken_.store(true, std::memory_order_release);
    }
  }
}

std::optional<std::uint64_t> ChangeWatch::Generation() {
  int pending = 0;
  if (::ioctl(fd_, FIONREAD, &pending) != 0) return std::nullopt;
  if (pending == 0) {
    if (broken_.load(std::memory_order_acquire)) return std::nullopt;
    return generation_.load(std::memory_order_acquire);
  }

  std::lock_guard lock(mu_);
  // Moved before the events are taken, so that a caller who finds none pending after this
  // drain already sees the new number.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  bool renamed = false;
  alignas(struct inotify_event) char buf[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) renamed = true;
      if ((event->mask & IN_IGNORED) != 0) renamed = true;
      if (event->wd == dir_wd_ && event->len > 0) {
        const char* name = event->name;
        if (db_name_ == name || wal_name_ == name) renamed = true;
      }
    }
  }
  if (renamed) {
    WatchFiles();
    // A write between the file's appearance and its watch left no event of its own.
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (broken_.load(std::memory_order_acquire)) return std::nullopt;
  return generation_.load(std::memory_order_acquire);
}

}  // namespace dirvane::storage::kvstore

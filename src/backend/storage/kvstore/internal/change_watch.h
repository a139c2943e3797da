// Notice of writes to the database file and its write-ahead log by anyone, this process or
// another (an edit by hand while the server runs), through the kernel's file change events.
#ifndef DIRVANE_BACKEND_STORAGE_KVSTORE_INTERNAL_CHANGE_WATCH_H_
#define DIRVANE_BACKEND_STORAGE_KVSTORE_INTERNAL_CHANGE_WATCH_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dirvane::storage::kvstore {

class ChangeWatch {
 public:
  // Watches `db_path` (absolute) and its "-wal" file; null when the kernel offers no watch.
  static std::unique_ptr<ChangeWatch> Open(const std::string& db_path);

  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch();

  // A number that has moved since any earlier call that returned before a write to either
  // file; empty when that can no longer be told. A writer's change event is queued before its
  // write returns, so a request that follows an edit always sees the number move; when nothing
  // is pending the call costs one system call and takes no lock.
  std::optional<std::uint64_t> Generation();

 private:
  ChangeWatch(int fd, std::string dir, std::string db_name);
  // Watches whichever of the two files exists now under its current inode. Holds mu_.
  void WatchFiles();

  const int fd_;
  const std::string dir_, db_name_, wal_name_;
  int dir_wd_ = -1;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> broken_{false};
  std::mutex mu_;  // one thread drains the events at a time
};

}  // namespace dirvane::storage::kvstore

#endif  // DIRVANE_BACKEND_STORAGE_KVSTORE_INTERNAL_CHANGE_WATCH_H_

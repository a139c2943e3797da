// A log file that rotates by size and prunes old rotated files by age and count.
#ifndef DIRVANE_BACKEND_LOG_ROTATING_FILE_H_
#define DIRVANE_BACKEND_LOG_ROTATING_FILE_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/log/log.h"

namespace dirvane::log {

class RotatingFile : public Sink {
 public:
  struct Options {
    std::uint64_t max_bytes = 100ull * 1024 * 1024;  // rotate before a write passes this
    std::chrono::hours max_age = std::chrono::hours(24 * 14);
    int max_backups = 10;
  };

  RotatingFile(std::string path, Options options);
  ~RotatingFile() override;

  void Write(std::string_view line) override;

  // The name a file rotated at `when` gets: "app.log" becomes
  // "app-2006-01-02T15-04-05.000.log", in UTC.
  static std::string BackupName(const std::string& path,
                                std::chrono::system_clock::time_point when);

 private:
  // Opens (creating) the file for appending, with missing parent directories.
  errors::Error Open();
  // Renames the current file to its backup name, opens a fresh one and prunes old backups.
  errors::Error Rotate();
  // Deletes this log's rotated files that are older than max_age or beyond max_backups.
  errors::Error Prune(std::chrono::system_clock::time_point now);
  // Tells standard error about a failure, once until a line is written again.
  void Report(const errors::Error& err);

  std::string path_;
  Options options_;
  std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool reported_ = false;
};

}  // namespace dirvane::log

#endif  // DIRVANE_BACKEND_LOG_ROTATING_FILE_H_

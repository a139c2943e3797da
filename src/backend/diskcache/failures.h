// Previews that failed lately, by their cache key: a damaged file, or one that is not what its
// name says, is decoded once and then answered from here until its entry expires, instead of
// on every listing that shows it. The key holds the modification time, so a file written
// anew is tried again at once.
#ifndef DIRVANE_BACKEND_DISKCACHE_FAILURES_H_
#define DIRVANE_BACKEND_DISKCACHE_FAILURES_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace dirvane::diskcache {

class FailedPreviews {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a failure is remembered, and how many are: past that the oldest is forgotten.
  static constexpr std::chrono::minutes kKeep{10};
  static constexpr std::size_t kMaxEntries = 4096;

  // Remembers that the preview under `key` failed with `reason` at `now`.
  void Remember(const std::string& key, std::string reason, Clock::time_point now = Clock::now());
  // The reason of a failure under `key` remembered less than kKeep before `now`.
  std::optional<std::string> Recent(const std::string& key, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    std::string reason;
    Clock::time_point at;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace dirvane::diskcache

#endif  // DIRVANE_BACKEND_DISKCACHE_FAILURES_H_

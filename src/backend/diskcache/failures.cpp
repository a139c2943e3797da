/*
 * Keeps failure reasons in a map guarded by one mutex; an expired entry stays until it is looked
 * up, overwritten or evicted.
 */
#include "backend/diskcache/failures.h"

#include <algorithm>
#include <utility>

namespace dirvane::diskcache {

void FailedPreviews::Remember(const std::string& key, std::string reason, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Replacing a known key does not grow the map, so only a new key evicts, after a linear scan for
  // the oldest time.
  if (entries_.size() >= kMaxEntries && entries_.find(key) == entries_.end()) {
    auto oldest =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    entries_.erase(oldest);
  }
  entries_[key] = Entry{std::move(reason), now};
}

std::optional<std::string> FailedPreviews::Recent(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // At exactly kKeep the entry has expired; one stamped later than `now` is dropped too.
  if (now - it->second.at >= kKeep || now < it->second.at) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.reason;
}

}  // namespace dirvane::diskcache

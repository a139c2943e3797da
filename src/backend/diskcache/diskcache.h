// A small persistent byte cache on disk, keyed by strings, that holds the resized previews.
// Entries live until they are deleted: there is no size limit and no expiry. `FileCache` keeps
// each entry in a file named after the SHA-1 digest of its key; `NoOp` is the disabled cache.
#ifndef DIRVANE_BACKEND_DISKCACHE_DISKCACHE_H_
#define DIRVANE_BACKEND_DISKCACHE_DISKCACHE_H_

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/fileutils/base_fs.h"
#include "backend/img/context.h"

namespace dirvane::diskcache {

// What the users of the cache see. The contexts are accepted and not used.
class Interface {
 public:
  virtual ~Interface() = default;
  // Writes the entry, replacing any earlier one.
  virtual errors::Error Store(const img::Context& ctx, std::string_view key,
                              std::string_view bytes) = 0;
  // The entry's bytes, or nullopt when there is no entry.
  virtual errors::Result<std::optional<std::string>> Load(const img::Context& ctx,
                                                          std::string_view key) = 0;
  // Removes the entry; removing an entry that does not exist succeeds.
  virtual errors::Error Delete(const img::Context& ctx, std::string_view key) = 0;
  // The entry's bytes shared rather than copied, or null when there is no entry. Hits of the
  // same small entries (thumbnails of a folder that is looked at) are then answered without
  // touching the disk.
  virtual errors::Result<std::shared_ptr<const std::string>> LoadShared(const img::Context& ctx,
                                                                        std::string_view key);
};

// The disk cache. The entry of a key whose digest is h (40 lower-case hex digits) is the file
// h[0]/h[1..2]/h below the root, holding exactly the stored bytes; directories and files get
// mode 0700. A Store is written to a temporary file beside the entry and renamed over it, so a
// Load never sees a partly written entry. Store and Delete of one key exclude each other;
// different keys proceed in parallel. The most recently used small entries are also kept in
// memory, within a fixed budget; every Store and Delete goes through it, and this process is
// the cache directory's only writer.
class FileCache : public Interface {
 public:
  // `fs` is rooted at the cache directory, which the caller has created.
  // `hot_budget` bytes of entries at most are kept in memory (0: none).
  explicit FileCache(fileutils::BasePathFs fs, std::size_t hot_budget = kHotBytes);

  errors::Error Store(const img::Context& ctx, std::string_view key,
                      std::string_view bytes) override;
  errors::Result<std::optional<std::string>> Load(const img::Context& ctx,
                                                  std::string_view key) override;
  errors::Error Delete(const img::Context& ctx, std::string_view key) override;
  errors::Result<std::shared_ptr<const std::string>> LoadShared(const img::Context& ctx,
                                                                std::string_view key) override;

  // Entries up to this size are kept in memory, up to the budget (kHotBytes unless given) of
  // them in all. A thumbnail is 10 to 60 kB, so the default holds a thousand or so: the
  // folders being browsed, without a disk read per thumbnail.
  static constexpr std::size_t kHotEntryMax = 256 * 1024;
  static constexpr std::size_t kHotBytes = 32 * 1024 * 1024;
  // The bytes of the entries held in memory now.
  std::size_t HotBytes() const;

  // How many keys have a lock entry now: those being stored or deleted at this moment.
  std::size_t LockedKeys() const;

 private:
  // A mutex per key in use, counted by its holders and waiters and let go by the last one, so
  // that the map holds only the keys being worked on rather than every key of the run.
  struct KeyLock {
    std::mutex mu;
    int users = 0;  // guarded by FileCache::locks_mu_
  };
  class KeyGuard;

  // Small entries in memory, the most recently used first.
  struct Hot {
    std::shared_ptr<const std::string> bytes;
    std::list<std::string>::iterator order;
  };
  void RememberHot(const std::string& key, std::shared_ptr<const std::string> bytes);
  void ForgetHot(std::string_view key);

  fileutils::BasePathFs fs;
  mutable std::mutex locks_mu_;
  std::map<std::string, std::unique_ptr<KeyLock>, std::less<>> locks_;  // guarded by locks_mu_
  mutable std::mutex hot_mu_;
  std::map<std::string, Hot, std::less<>> hot_;  // guarded by hot_mu_
  std::list<std::string> hot_order_;             // guarded by hot_mu_
  std::size_t hot_bytes_ = 0;                    // guarded by hot_mu_
  const std::size_t hot_budget_;
};

std::unique_ptr<FileCache> New(fileutils::BasePathFs fs,
                               std::size_t hot_budget = FileCache::kHotBytes);

// The disabled cache: stores nothing and finds nothing.
class NoOp : public Interface {
 public:
  errors::Error Store(const img::Context& ctx, std::string_view key,
                      std::string_view bytes) override;
  errors::Result<std::optional<std::string>> Load(const img::Context& ctx,
                                                  std::string_view key) override;
  errors::Error Delete(const img::Context& ctx, std::string_view key) override;
};

std::unique_ptr<NoOp> NewNoOp();

}  // namespace dirvane::diskcache

#endif  // DIRVANE_BACKEND_DISKCACHE_DISKCACHE_H_

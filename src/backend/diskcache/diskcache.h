// A small persistent byte cache on disk, keyed by strings, that holds the resized previews.
// Entries live until they are deleted: there is no size limit and no expiry. `FileCache` keeps
// each entry in a file named after the SHA-1 digest of its key; `NoOp` is the disabled cache.
#ifndef DIRVANE_BACKEND_DISKCACHE_DISKCACHE_H_
#define DIRVANE_BACKEND_DISKCACHE_DISKCACHE_H_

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
};

// The disk cache. The entry of a key whose digest is h (40 lower-case hex digits) is the file
// h[0]/h[1..2]/h below the root, holding exactly the stored bytes; directories and files get
// mode 0700. A Store is written to a temporary file beside the entry and renamed over it, so a
// Load never sees a partly written entry. Store and Delete of one key exclude each other;
// different keys proceed in parallel.
class FileCache : public Interface {
 public:
  // `fs` is rooted at the cache directory, which the caller has created.
  explicit FileCache(fileutils::BasePathFs fs);

  errors::Error Store(const img::Context& ctx, std::string_view key,
                      std::string_view bytes) override;
  errors::Result<std::optional<std::string>> Load(const img::Context& ctx,
                                                  std::string_view key) override;
  errors::Error Delete(const img::Context& ctx, std::string_view key) override;

 private:
  // One mutex per key ever stored or deleted during the run; the map is made on first use and
  // its entries are never removed.
  struct ScopedLocks {
    std::mutex mu;
    std::once_flag once;
    std::unique_ptr<std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>> locks;
  };

  std::mutex& KeyLock(std::string_view key);

  fileutils::BasePathFs fs;
  ScopedLocks scopedLocks;
};

std::unique_ptr<FileCache> New(fileutils::BasePathFs fs);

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

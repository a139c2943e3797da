/*
 * Keeps byte entries in files named by a digest of their key, with a least-recently-used copy of
 * small ones in memory. Store writes a temporary file, renames it into place and then offers the
 * bytes to memory; LoadShared asks memory first and fills it from disk on a miss. KeyGuard
 * serialises Store, Delete and that fill for one key, while hot_mu_ guards the memory side. The
 * key's lock is taken before hot_mu_, never the other way round, and plain Load takes neither.
 */
#include "backend/diskcache/diskcache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "backend/strings/strings.h"

namespace dirvane::diskcache {
namespace {

constexpr mode_t kMode = 0700;

// The entry's path below the cache root: h[0]/h[1..2]/h.
struct EntryPath {
  std::string dir;
  std::string file;
};

// The path is built from hex digits alone, so slashes or great length in a key cannot affect it. A
// digest starting "da39" gives the directory "d/a3" and a file there named by the whole digest.
EntryPath PathOf(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr);
  const std::string hex =
      strings::Hex(std::string_view(reinterpret_cast<const char*>(digest), length));
  EntryPath path;
  path.dir = hex.substr(0, 1) + "/" + hex.substr(1, 2);
  path.file = path.dir + "/" + hex;
  return path;
}

// Unique among the stores of this process; the process id keeps other processes that share
// the directory apart.
std::string TemporaryName(const std::string& host_path) {
  static std::atomic<unsigned long> counter{0};
  return host_path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

errors::Error WriteFile(const std::string& path, std::string_view bytes) {
  // O_EXCL makes an existing file of this name an error rather than something to write into.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kMode);
  if (fd < 0) return errors::Error::FromErrno("open", path);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close, which could overwrite errno.
      errors::Error err = errors::Error::FromErrno("write", path);
      ::close(fd);
      return err;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts before the file
  // may be renamed into place.
  if (::close(fd) != 0) return errors::Error::FromErrno("close", path);
  return {};
}

}  // namespace

FileCache::FileCache(fileutils::BasePathFs fs, std::size_t hot_budget)
    : fs(std::move(fs)), hot_budget_(hot_budget) {}

std::unique_ptr<FileCache> New(fileutils::BasePathFs fs, std::size_t hot_budget) {
  return std::make_unique<FileCache>(std::move(fs), hot_budget);
}

// Holds the lock of one key for its lifetime.
class FileCache::KeyGuard {
 public:
  // The user count goes up under the map lock, before waiting on the key's mutex, so the entry
  // cannot be erased while a thread waits for it. The map lock is released before that wait, so a
  // busy key does not hold up the others.
  KeyGuard(FileCache& cache, std::string_view key) : cache_(cache) {
    {
      std::lock_guard map_lock(cache_.locks_mu_);
      auto it = cache_.locks_.find(key);
      if (it == cache_.locks_.end()) {
        it = cache_.locks_.emplace(std::string(key), std::make_unique<KeyLock>()).first;
      }
      it_ = it;
      ++it_->second->users;
    }
    it_->second->mu.lock();
  }
  // Unlocks before dropping the count, since erasing the entry destroys its mutex. With two users
  // the first to leave lowers the count to 1 and the entry stays; the second reaches 0 and erases
  // it.
  ~KeyGuard() {
    it_->second->mu.unlock();
    std::lock_guard map_lock(cache_.locks_mu_);
    if (--it_->second->users == 0) cache_.locks_.erase(it_);
  }
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;

 private:
  FileCache& cache_;
  // Stays valid while other keys come and go, as std::map iterators survive inserts and the
  // erasing of other elements.
  decltype(FileCache::locks_)::iterator it_;
};

// Also counts keys that a LoadShared miss is reading from disk.
std::size_t FileCache::LockedKeys() const {
  std::lock_guard lock(locks_mu_);
  return locks_.size();
}

errors::Error FileCache::Store(const img::Context&, std::string_view key, std::string_view bytes) {
  const EntryPath path = PathOf(key);
  KeyGuard guard(*this, key);
  DV_RETURN_IF_ERROR(fs.MkdirAll(path.dir, kMode));
  const std::string target = fs.RealPath(path.file);
  const std::string temporary = TemporaryName(target);
  if (errors::Error err = WriteFile(temporary, bytes)) {
    ::unlink(temporary.c_str());
    return err;
  }
  // Until the rename succeeds, an earlier entry stays untouched on disk and in memory, so a failed
  // Store loses nothing.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    errors::Error err = errors::Error::FromErrno("rename", target);
    ::unlink(temporary.c_str());
    return err;
  }
  RememberHot(std::string(key), std::make_shared<const std::string>(bytes));
  return {};
}

// Must not take the key's lock: LoadShared calls it with that lock held, and std::mutex is not
// recursive. None is needed, because an open descriptor keeps reading the same file even if the
// name is replaced or unlinked meanwhile.
errors::Result<std::optional<std::string>> FileCache::Load(const img::Context&,
                                                           std::string_view key) {
  const std::string target = fs.RealPath(PathOf(key).file);
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Also the answer when the entry's directories have not been made yet.
    if (errno == ENOENT) return std::optional<std::string>();
    return errors::Error::FromErrno("open", target);
  }
  std::string bytes;
  struct stat st;
  // The size only sets the reservation; the loop reads until the end of the file. An empty file
  // gives an empty string, which differs from nullopt.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      errors::Error err = errors::Error::FromErrno("read", target);
      ::close(fd);
      return err;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

errors::Error FileCache::Delete(const img::Context&, std::string_view key) {
  const std::string target = fs.RealPath(PathOf(key).file);
  KeyGuard guard(*this, key);
  // Done under the key's lock, so a LoadShared miss cannot put the old bytes back before the
  // unlink. If the unlink fails, the file remains and a later LoadShared may read it again.
  ForgetHot(key);
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    return errors::Error::FromErrno("remove", target);
  }
  return {};
}

errors::Result<std::shared_ptr<const std::string>> FileCache::LoadShared(const img::Context& ctx,
                                                                         std::string_view key) {
  {
    std::lock_guard lock(hot_mu_);
    if (auto it = hot_.find(key); it != hot_.end()) {
      // splice moves the node to the front without invalidating the iterator kept in the entry. A
      // hit takes only hot_mu_, so it never waits for a Store's disk writes.
      hot_order_.splice(hot_order_.begin(), hot_order_, it->second.order);
      return it->second.bytes;
    }
  }
  // Read under the key's lock, so that a Store or Delete cannot slip in between the read and
  // remembering what was read.
  KeyGuard guard(*this, key);
  DV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, Load(ctx, key));
  // A miss is not remembered; the next call looks on disk again.
  if (!bytes) return std::shared_ptr<const std::string>();
  auto shared = std::make_shared<const std::string>(std::move(*bytes));
  RememberHot(std::string(key), shared);
  return shared;
}

std::size_t FileCache::HotBytes() const {
  std::lock_guard lock(hot_mu_);
  return hot_bytes_;
}

void FileCache::RememberHot(const std::string& key, std::shared_ptr<const std::string> bytes) {
  if (bytes->size() > kHotEntryMax || bytes->size() > hot_budget_) return;
  std::lock_guard lock(hot_mu_);
  // An entry already held is taken out first, so its bytes are not counted twice.
  if (auto it = hot_.find(key); it != hot_.end()) {
    hot_bytes_ -= it->second.bytes->size();
    hot_order_.erase(it->second.order);
    hot_.erase(it);
  }
  hot_bytes_ += bytes->size();
  hot_order_.push_front(key);
  hot_.emplace(key, Hot{std::move(bytes), hot_order_.begin()});
  // Evicts from the least recently used end. With a budget of 100, adding 50 to a held 60 makes
  // 110, so the 60 goes and 50 remain. The new entry fits the budget by itself, so it is never the
  // one evicted. Readers holding an evicted entry's pointer keep its bytes alive.
  while (hot_bytes_ > hot_budget_) {
    auto last = hot_.find(hot_order_.back());
    hot_bytes_ -= last->second.bytes->size();
    hot_.erase(last);
    hot_order_.pop_back();
  }
}

void FileCache::ForgetHot(std::string_view key) {
  std::lock_guard lock(hot_mu_);
  if (auto it = hot_.find(key); it != hot_.end()) {
    hot_bytes_ -= it->second.bytes->size();
    hot_order_.erase(it->second.order);
    hot_.erase(it);
  }
}

errors::Error NoOp::Store(const img::Context&, std::string_view, std::string_view) { return {}; }

errors::Result<std::optional<std::string>> NoOp::Load(const img::Context&, std::string_view) {
  return std::optional<std::string>();
}

errors::Error NoOp::Delete(const img::Context&, std::string_view) { return {}; }

// Goes through the virtual Load and makes a new shared string on each hit. NoOp inherits it, so
// its answer is a null pointer.
errors::Result<std::shared_ptr<const std::string>> Interface::LoadShared(const img::Context& ctx,
                                                                         std::string_view key) {
  DV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, Load(ctx, key));
  if (!bytes) return std::shared_ptr<const std::string>();
  return std::make_shared<const std::string>(std::move(*bytes));
}

std::unique_ptr<NoOp> NewNoOp() { return std::make_unique<NoOp>(); }

}  // namespace dirvane::diskcache

// The records of the trash and of kept file versions, and the store interface they are kept
// through. Paths in these records are paths below the server root ("/users/ann/docs/a.txt"),
// not paths of one user's view, so that an administrator and the owner see the same entries.
#ifndef DIRVANE_BACKEND_RECYCLE_STORE_H_
#define DIRVANE_BACKEND_RECYCLE_STORE_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::recycle {

// One deleted item, kept in its trash directory under its id.
struct TrashEntry {
  std::string Id;
  std::uint64_t UserID = 0;
  std::string Path;  // where it was, below the server root
  std::string Top;   // the top directory whose trash holds it, below the server root
  bool IsDir = false;
  std::uint64_t Size = 0;
  std::int64_t Deleted = 0;  // Unix seconds
};

// One earlier content of a file, kept in the versions directory of its top under its id.
struct Version {
  std::string Id;
  std::string Path;  // the file it belongs to, below the server root
  std::string Top;
  std::uint64_t Size = 0;
  std::int64_t Modified = 0;  // Unix seconds: when this content was replaced
  // Set while the file went to the trash with its versions: the entry's id.
  std::string TrashId;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual errors::Error SaveEntry(const TrashEntry& e) = 0;
  // ErrNotExist when there is no such entry.
  virtual errors::Result<TrashEntry> GetEntry(const std::string& id) = 0;
  // The entries of one user, newest first.
  virtual errors::Result<std::vector<TrashEntry>> Entries(std::uint64_t user_id) = 0;
  // Every user's entries, oldest first.
  virtual errors::Result<std::vector<TrashEntry>> AllEntries() = 0;
  virtual errors::Error DeleteEntry(const std::string& id) = 0;
  // Sets the size of an entry that is still there; nothing for one that is gone.
  virtual errors::Error SetEntrySize(const std::string& id, std::uint64_t size) = 0;

  virtual errors::Error SaveVersion(const Version& v) = 0;
  // Records `v` and removes the records `drop` in one transaction, so keeping a version
  // costs one commit however many older ones it pushes out. The commit need not reach the disk
  // before it returns (a power cut may undo it): the sweep mends what such a loss leaves.
  virtual errors::Error KeepVersion(const Version& v, std::span<const std::string> drop) = 0;
  // The versions of the file at `path` that are not in the trash, newest first.
  virtual errors::Result<std::vector<Version>> Versions(const std::string& path) = 0;
  // The versions that went to the trash with the entry `trash_id`.
  virtual errors::Result<std::vector<Version>> TrashedVersions(const std::string& trash_id) = 0;
  // Every version, oldest first.
  virtual errors::Result<std::vector<Version>> AllVersions() = 0;
  virtual errors::Error DeleteVersion(const std::string& id) = 0;
  // Versions of `from` and of every file below it, outside the trash, now belong to the same
  // place below `to`.
  virtual errors::Error MoveVersions(const std::string& from, const std::string& to) = 0;
  // Versions of `path` and below go to the trash with the entry `trash_id`.
  virtual errors::Error TrashVersions(const std::string& path, const std::string& trash_id) = 0;
  // The versions of the entry `trash_id` come back, re-rooted from `from` to `to`.
  virtual errors::Error RestoreVersions(const std::string& trash_id, const std::string& from,
                                        const std::string& to) = 0;
};

}  // namespace dirvane::recycle

#endif  // DIRVANE_BACKEND_RECYCLE_STORE_H_

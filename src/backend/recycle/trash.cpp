/*
 * Turns a delete into a rename: MoveToTrash moves the item into a hidden directory of its top
 * under a fresh id and records it, Restore renames it back, and Purge removes it with its
 * versions. ItemOf and ViewPathOf translate between a user's view and paths below the server root,
 * the form the records hold. Files and records change in separate steps, so the order within each
 * function decides what a failure leaves behind. Sweep applies the retention and size limits
 * through Purge and DropVersion, then calls SweepOrphans.
 */
#include "backend/recycle/trash.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <set>
#include <utility>

#include "backend/fileutils/slashpath.h"
#include "backend/log/log.h"
#include "backend/recycle/later.h"
#include "backend/recycle/layout.h"
#include "backend/recycle/versions.h"
#include "backend/strings/strings.h"

namespace dirvane::recycle {
namespace {

namespace slashpath = fileutils::slashpath;

// The hidden directories hold other users' files: nobody but the server's own user enters.
constexpr mode_t kHiddenMode = 0700;
constexpr mode_t kParentMode = 0775;

std::string EntryPath(const TrashEntry& e) {
  return slashpath::Join({TrashDir(e.Top, e.UserID), e.Id});
}

// Bytes of the regular files in the tree at `path` of `fs`, by their own attributes.
std::uint64_t TreeSize(const fileutils::BasePathFs& fs, const std::string& path) {
  std::uint64_t total = 0;
  // Errors are passed over and the walk goes on, so an unreadable part makes the sum too low
  // instead of failing it. Directories and symbolic links add nothing.
  fs.Walk(path, [&](const std::string&, const fileutils::FileStat* info, const errors::Error&) {
    if (info != nullptr && info->IsRegular()) total += static_cast<std::uint64_t>(info->Size());
    return fileutils::WalkStep::kContinue;
  });
  return total;
}

// The empty optional is a success, not an error: it tells MoveToTrash's caller to delete the item
// itself.
std::optional<TrashEntry> NoTrash(const Item& item, std::string_view why) {
  log::Print("trash: " + item.root_path + " is deleted for good: " + std::string(why));
  return std::nullopt;
}

}  // namespace

errors::Result<Item> ItemOf(const Bin& bin, const fileutils::BasePathFs& view,
                            std::string_view view_path) {
  const std::string root = slashpath::Clean(bin.root);
  const std::string host = slashpath::Clean(view.RealPath(view_path));
  if (!slashpath::Within(root, host)) return errors::ErrNotExist;
  Item item;
  item.view = &view;
  item.view_path = slashpath::CleanAbs(view_path);
  // With root /srv/files, the host path /srv/files/docs/a.txt becomes /docs/a.txt. For the root
  // "/" nothing is cut, since dropping one character would take the leading slash.
  item.root_path = slashpath::CleanAbs(root == "/" ? host : host.substr(root.size()));
  return item;
}

// The reverse of ItemOf: for a view rooted at users/ann below the server root,
// /users/ann/docs/a.txt becomes /docs/a.txt, and a path under another user's directory gives
// nothing.
std::optional<std::string> ViewPathOf(const Bin& bin, const fileutils::BasePathFs& view,
                                      std::string_view root_path) {
  const std::string root = slashpath::Clean(bin.root);
  const std::string host = slashpath::Clean(slashpath::Join({root, root_path}));
  const std::string scope = slashpath::Clean(view.root());
  if (!slashpath::Within(scope, host)) return std::nullopt;
  return slashpath::CleanAbs(scope == "/" ? host : host.substr(scope.size()));
}

errors::Result<std::optional<TrashEntry>> MoveToTrash(const Bin& bin, const Item& item,
                                                      std::uint64_t user_id,
                                                      std::shared_ptr<Store> store) {
  const std::vector<std::string> tops = Tops(bin.root);
  const std::string top = TopFor(tops, item.root_path);
  // The server root itself ends here too, as TopFor finds no top for "/".
  if (top.empty()) return NoTrash(item, "no file system top holds it");
  const std::string hidden = slashpath::Join({bin.root, HiddenDir(top)});
  if (bin.guard == nullptr || !bin.guard->Refuses(hidden)) {
    return NoTrash(item, "its file system was mounted after the start");
  }
  // Taken before the rename, while the item still has its old name; Lstat describes a symbolic
  // link itself, not its target.
  DV_ASSIGN_OR_RETURN(fileutils::FileStat st, item.view->Lstat(item.view_path));
  DV_ASSIGN_OR_RETURN(std::string id, NewId());
  const fileutils::BasePathFs root_fs(bin.root);
  const std::string dir = TrashDir(top, user_id);
  if (errors::Error err = root_fs.MkdirAll(dir, kHiddenMode); !err.ok()) {
    return NoTrash(item, "no trash directory: " + err.message());
  }
  // Both directories stay open as descriptors, so the rename, and the way back if recording fails,
  // work on these very directories even if their paths change meanwhile.
  DV_ASSIGN_OR_RETURN(fileutils::File trash_dir, root_fs.OpenFile(dir, O_RDONLY | O_DIRECTORY, 0));
  DV_ASSIGN_OR_RETURN(fileutils::File parent, item.view->OpenFile(slashpath::Dir(item.view_path),
                                                                  O_RDONLY | O_DIRECTORY, 0));
  const std::string name = slashpath::Base(item.view_path);
  // The id becomes the file name, so items deleted under the same name don't collide; the original
  // name survives only in the entry's Path.
  if (::renameat(parent.fd(), name.c_str(), trash_dir.fd(), id.c_str()) != 0) {
    errors::Error err = errors::Error::FromErrno("rename", item.view_path);
    // A mount point, or a bind mount of the same file system: no rename reaches the trash.
    if (err.errnum() == EXDEV || err.errnum() == EBUSY) return NoTrash(item, err.message());
    return err;
  }
  TrashEntry entry;
  entry.Id = id;
  entry.UserID = user_id;
  entry.Path = item.root_path;
  entry.Top = top;
  entry.IsDir = st.IsDir();
  entry.Size = st.IsRegular() ? static_cast<std::uint64_t>(st.Size()) : 0;
  entry.Deleted = strings::NowUnix();
  errors::Error saved = bin.store->SaveEntry(entry);
  if (saved.ok()) saved = bin.store->TrashVersions(item.root_path, id);
  if (!saved.ok()) {
    // Without its record nobody could find the entry again: it goes back where it was.
    (void)::renameat(trash_dir.fd(), id.c_str(), parent.fd(), name.c_str());
    (void)bin.store->DeleteEntry(id);
    return saved;
  }
  if (entry.IsDir) {
    // Walking the tree would undo what one rename saved: its size is summed behind the
    // answer (a crash leaves it at 0, which only the per-user limit reads).
    Later([store = std::move(store), root = bin.root, path = slashpath::Join({dir, id}), id] {
      const std::uint64_t size = TreeSize(fileutils::BasePathFs(root), path);
      if (errors::Error err = store->SetEntrySize(id, size); !err.ok()) {
        log::Print("trash: size of " + id + ": " + err.message());
      }
    });
  }
  return std::optional<TrashEntry>(std::move(entry));
}

errors::Result<std::vector<TrashEntry>> OverLimit(const Bin& bin, std::uint64_t user_id,
                                                  std::uint64_t max_bytes) {
  std::vector<TrashEntry> out;
  // 0 means no limit, not an empty trash.
  if (max_bytes == 0) return out;
  DV_ASSIGN_OR_RETURN(std::vector<TrashEntry> entries, bin.store->Entries(user_id));
  std::vector<Sized> sized;
  sized.reserve(entries.size());
  for (const TrashEntry& e : entries) sized.push_back({e.Id, e.Size});
  // The ids come back oldest first, and looping over them on the outside keeps that order. With
  // sizes 10, 20 and 30 from newest to oldest and a limit of 29, the 30 goes first, then the 20.
  for (const std::string& id : OverLimit(sized, max_bytes)) {
    for (TrashEntry& e : entries) {
      if (e.Id == id) out.push_back(e);
    }
  }
  return out;
}

errors::Error Purge(const Bin& bin, const TrashEntry& entry) {
  const fileutils::BasePathFs root_fs(bin.root);
  // The record goes last: if a step before it fails, the entry is still listed and a later sweep
  // can find it again. Versions lie outside the trash directory, so removing the entry's tree
  // doesn't take them along.
  DV_RETURN_IF_ERROR(root_fs.RemoveAll(EntryPath(entry)));
  DV_ASSIGN_OR_RETURN(std::vector<Version> versions, bin.store->TrashedVersions(entry.Id));
  for (const Version& v : versions) DV_RETURN_IF_ERROR(DropVersion(bin, v));
  return bin.store->DeleteEntry(entry.Id);
}

errors::Error Restore(const Bin& bin, const TrashEntry& entry, const Item& to) {
  const fileutils::BasePathFs root_fs(bin.root);
  // Opened before any parent is made, so a missing trash directory leaves no new directories at
  // the target.
  DV_ASSIGN_OR_RETURN(fileutils::File trash_dir, root_fs.OpenFile(TrashDir(entry.Top, entry.UserID),
                                                                  O_RDONLY | O_DIRECTORY, 0));
  const std::string dir = slashpath::Dir(to.view_path);
  DV_RETURN_IF_ERROR(to.view->MkdirAll(dir, kParentMode));
  DV_ASSIGN_OR_RETURN(fileutils::File parent, to.view->OpenFile(dir, O_RDONLY | O_DIRECTORY, 0));
  const std::string name = slashpath::Base(to.view_path);
  // Never over something that took the place since it was chosen.
  if (::renameat2(trash_dir.fd(), entry.Id.c_str(), parent.fd(), name.c_str(), RENAME_NOREPLACE) !=
      0) {
    return errors::Error::FromErrno("rename", to.view_path);
  }
  // The records follow only after the rename succeeded, so a taken place leaves them untouched. An
  // entry from /docs/a.txt restored to /old/a.txt takes its versions to /old/a.txt as well.
  DV_RETURN_IF_ERROR(bin.store->RestoreVersions(entry.Id, entry.Path, to.root_path));
  return bin.store->DeleteEntry(entry.Id);
}

errors::Error Sweep(const Bin& bin, const settings::Settings& set, std::int64_t now) {
  DV_ASSIGN_OR_RETURN(std::vector<TrashEntry> entries, bin.store->AllEntries());
  for (const TrashEntry& e : entries) {
    if (!Expired(e.Deleted, set.Trash.RetentionDays, now)) continue;
    // A failed purge is logged and passed over, so one stubborn entry doesn't hold up the rest.
    if (errors::Error err = Purge(bin, e); !err.ok()) {
      log::Print("trash sweep: " + e.Path + ": " + err.message());
    }
  }
  // Taken from the list read at the start, so it may name users whose last entry has just gone;
  // OverLimit then finds nothing to remove.
  std::set<std::uint64_t> users;
  for (const TrashEntry& e : entries) users.insert(e.UserID);
  for (std::uint64_t user : users) {
    // Reads the user's entries from the store again, so what expired above no longer counts
    // towards the limit.
    DV_ASSIGN_OR_RETURN(std::vector<TrashEntry> over,
                        OverLimit(bin, user, set.Trash.MaxBytesPerUser));
    for (const TrashEntry& e : over) {
      if (errors::Error err = Purge(bin, e); !err.ok()) {
        log::Print("trash sweep: " + e.Path + ": " + err.message());
      }
    }
  }
  DV_ASSIGN_OR_RETURN(std::vector<Version> versions, bin.store->AllVersions());
  for (const Version& v : versions) {
    // A version in the trash goes with its entry, whenever that is.
    if (!v.TrashId.empty() || !Expired(v.Modified, set.Versions.RetentionDays, now)) continue;
    if (errors::Error err = DropVersion(bin, v); !err.ok()) {
      log::Print("version sweep: " + v.Path + ": " + err.message());
    }
  }
  // Its error is the sweep's result; failures to remove single entries or versions show up only in
  // the log.
  return SweepOrphans(bin, now);
}

}  // namespace dirvane::recycle

#include "backend/recycle/versions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "backend/fileutils/slashpath.h"
#include "backend/log/log.h"
#include "backend/recycle/later.h"
#include "backend/recycle/layout.h"
#include "backend/strings/strings.h"

namespace dirvane::recycle {
namespace {

namespace slashpath = fileutils::slashpath;

constexpr mode_t kHiddenMode = 0700;
// How old a kept file without a record must be before the sweep takes it for the leftover of a
// crash: far beyond any save's time between its link and its record's commit.
constexpr std::int64_t kOrphanAge = 3600;

std::string VersionPath(const Version& v) { return slashpath::Join({VersionsDir(v.Top), v.Id}); }

// The top whose versions directory takes the file at `item`, when it is usable (see
// MoveToTrash): empty otherwise.
std::string UsableTop(const Bin& bin, const Item& item) {
  const std::string top = TopFor(Tops(bin.root), item.root_path);
  if (top.empty() || bin.guard == nullptr ||
      !bin.guard->Refuses(slashpath::Join({bin.root, HiddenDir(top)}))) {
    return {};
  }
  return top;
}

// Links the file at `item` into the versions of `top`, still without a record: the record
// is written with the trim once the new content is in place, in one commit. A crash in between
// leaves a link without a record, which the sweep removes (SweepOrphans). Nothing when it is
// no regular file.
errors::Result<std::optional<Version>> Link(const Bin& bin, const Item& item,
                                            const std::string& top) {
  errors::Result<fileutils::FileStat> st = item.view->Lstat(item.view_path);
  if (!st.ok() || !st->IsRegular()) return std::optional<Version>();
  const fileutils::BasePathFs root_fs(bin.root);
  const std::string dir = VersionsDir(top);
  DV_RETURN_IF_ERROR(root_fs.MkdirAll(dir, kHiddenMode));
  DV_ASSIGN_OR_RETURN(fileutils::File versions, root_fs.OpenFile(dir, O_RDONLY | O_DIRECTORY, 0));
  DV_ASSIGN_OR_RETURN(fileutils::File parent, item.view->OpenFile(slashpath::Dir(item.view_path),
                                                                  O_RDONLY | O_DIRECTORY, 0));
  Version v;
  DV_ASSIGN_OR_RETURN(v.Id, NewId());
  v.Path = item.root_path;
  v.Top = top;
  v.Size = static_cast<std::uint64_t>(st->Size());
  v.Modified = strings::NowUnix();
  const std::string name = slashpath::Base(item.view_path);
  if (::linkat(parent.fd(), name.c_str(), versions.fd(), v.Id.c_str(), 0) != 0) {
    errors::Error err = errors::Error::FromErrno("link", item.view_path);
    // A file system without hard links, or a file on another mount: the write goes on as
    // before, without a version.
    if (err.errnum() == EXDEV || err.errnum() == EPERM || err.errnum() == EMLINK) {
      log::Print("versions: no version of " + item.root_path + ": " + err.message());
      return std::optional<Version>();
    }
    return err;
  }
  return std::optional<Version>(std::move(v));
}

errors::Error Unlink(const std::string& root, const std::string& path) {
  const fileutils::BasePathFs root_fs(root);
  errors::Error err = root_fs.Remove(path);
  if (!err.ok() && err.errnum() != ENOENT) return err;
  return {};
}

errors::Error Unlink(const Bin& bin, const Version& v) { return Unlink(bin.root, VersionPath(v)); }

// Records the linked `v` and drops the versions it pushes beyond `keep`, records first: a
// crash after the commit leaves files without records (SweepOrphans), never records without
// files.
errors::Error Record(const Bin& bin, const Version& v, std::uint64_t keep) {
  DV_ASSIGN_OR_RETURN(std::vector<Version> older, bin.store->Versions(v.Path));
  std::vector<std::string> ids = {v.Id};
  for (const Version& o : older) ids.push_back(o.Id);
  const std::vector<std::string> drop = BeyondKeep(ids, keep);
  DV_RETURN_IF_ERROR(bin.store->KeepVersion(v, drop));
  for (const Version& o : older) {
    if (std::find(drop.begin(), drop.end(), o.Id) == drop.end()) continue;
    // Freeing a large content's blocks costs about what the save's own writes do.
    Later([root = bin.root, path = VersionPath(o)] {
      if (errors::Error err = Unlink(root, path); !err.ok()) {
        log::Print("versions: " + path + ": " + err.message());
      }
    });
  }
  return {};
}

}  // namespace

errors::Error ReplaceKeeping(const Bin& bin, const Item& item, const settings::VersionSettings& set,
                             const std::function<errors::Error()>& replace,
                             std::optional<Version>* kept_out) {
  std::optional<Version> kept;
  // Most writes make a new file: those need no look at the mount table.
  errors::Result<fileutils::FileStat> st = item.view->Lstat(item.view_path);
  if (set.Keep > 0 && bin.store != nullptr && st.ok() && st->IsRegular()) {
    if (std::string top = UsableTop(bin, item); !top.empty()) {
      DV_ASSIGN_OR_RETURN(kept, Link(bin, item, top));
    }
  }
  errors::Error err = replace();
  if (!err.ok()) {
    // The content it kept is still the current one.
    if (kept) (void)Unlink(bin, *kept);
    return err;
  }
  if (kept) {
    if (errors::Error recorded = Record(bin, *kept, set.Keep); !recorded.ok()) {
      // The new content is in place; only the way back to the old one is lost.
      log::Print("versions: no version of " + item.root_path + ": " + recorded.message());
      (void)Unlink(bin, *kept);
      kept.reset();
    }
  }
  if (kept_out != nullptr) *kept_out = std::move(kept);
  return {};
}

errors::Result<Version> FindVersion(const Bin& bin, const std::string& root_path,
                                    const std::string& id) {
  DV_ASSIGN_OR_RETURN(std::vector<Version> all, bin.store->Versions(root_path));
  for (Version& v : all) {
    if (v.Id == id) return std::move(v);
  }
  return errors::ErrNotExist;
}

errors::Result<fileutils::File> OpenVersion(const Bin& bin, const Version& v) {
  const fileutils::BasePathFs root_fs(bin.root);
  return root_fs.OpenFile(VersionPath(v), O_RDONLY, 0);
}

errors::Error PutBack(const Bin& bin, const Item& item, const Version& v) {
  const fileutils::BasePathFs root_fs(bin.root);
  DV_ASSIGN_OR_RETURN(fileutils::File versions,
                      root_fs.OpenFile(VersionsDir(v.Top), O_RDONLY | O_DIRECTORY, 0));
  DV_ASSIGN_OR_RETURN(fileutils::File parent, item.view->OpenFile(slashpath::Dir(item.view_path),
                                                                  O_RDONLY | O_DIRECTORY, 0));
  const std::string name = slashpath::Base(item.view_path);
  if (::renameat(versions.fd(), v.Id.c_str(), parent.fd(), name.c_str()) != 0) {
    return errors::Error::FromErrno("rename", item.view_path);
  }
  return bin.store->DeleteVersion(v.Id);
}

errors::Error RestoreVersion(const Bin& bin, const Item& item, const Version& v,
                             const settings::VersionSettings& set) {
  return ReplaceKeeping(bin, item, set, [&] { return PutBack(bin, item, v); });
}

errors::Error DropVersion(const Bin& bin, const Version& v) {
  // The record first, as Record does: what a failure leaves is a file for SweepOrphans.
  DV_RETURN_IF_ERROR(bin.store->DeleteVersion(v.Id));
  return Unlink(bin, v);
}

errors::Error SweepOrphans(const Bin& bin, std::int64_t now) {
  DV_ASSIGN_OR_RETURN(std::vector<Version> all, bin.store->AllVersions());
  std::set<std::string> recorded;
  for (const Version& v : all) recorded.insert(v.Id);
  const fileutils::BasePathFs root_fs(bin.root);
  // A restore renames the kept file away before it drops the record.
  for (const Version& v : all) {
    errors::Result<fileutils::FileStat> st = root_fs.Lstat(VersionPath(v));
    if (!st.ok() && st.error().errnum() == ENOENT) (void)bin.store->DeleteVersion(v.Id);
  }
  for (const std::string& top : Tops(bin.root)) {
    const std::string dir = VersionsDir(top);
    errors::Result<std::vector<fileutils::FileStat>> files = root_fs.ReadDir(dir);
    if (!files.ok()) continue;  // no versions kept on this file system yet
    for (const fileutils::FileStat& f : *files) {
      // Linking a file sets its change time, so a young one may be a save still on its way.
      if (recorded.contains(f.name) || f.sys.st_ctime > now - kOrphanAge) continue;
      if (errors::Error err = root_fs.Remove(slashpath::Join({dir, f.name}));
          !err.ok() && err.errnum() != ENOENT) {
        log::Print("version sweep: " + dir + ": " + err.message());
      }
    }
  }
  return {};
}

}  // namespace dirvane::recycle

#include "backend/recycle/versions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "backend/fileutils/slashpath.h"
#include "backend/log/log.h"
#include "backend/recycle/layout.h"
#include "backend/strings/strings.h"

namespace dirvane::recycle {
namespace {

namespace slashpath = fileutils::slashpath;

constexpr mode_t kHiddenMode = 0700;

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

// Links the file at `item` into the versions of `top`; nothing when it is no regular file.
errors::Result<std::optional<Version>> Keep(const Bin& bin, const Item& item,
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
  if (errors::Error err = bin.store->SaveVersion(v); !err.ok()) {
    (void)::unlinkat(versions.fd(), v.Id.c_str(), 0);
    return err;
  }
  return std::optional<Version>(std::move(v));
}

errors::Error Trim(const Bin& bin, const std::string& root_path, std::uint64_t keep) {
  DV_ASSIGN_OR_RETURN(std::vector<Version> all, bin.store->Versions(root_path));
  std::vector<std::string> ids;
  for (const Version& v : all) ids.push_back(v.Id);
  for (const std::string& id : BeyondKeep(ids, keep)) {
    for (const Version& v : all) {
      if (v.Id == id) DV_RETURN_IF_ERROR(DropVersion(bin, v));
    }
  }
  return {};
}

}  // namespace

errors::Error ReplaceKeeping(const Bin& bin, const Item& item, const settings::VersionSettings& set,
                             const std::function<errors::Error()>& replace) {
  std::optional<Version> kept;
  // Most writes make a new file: those need no look at the mount table.
  errors::Result<fileutils::FileStat> st = item.view->Lstat(item.view_path);
  if (set.Keep > 0 && bin.store != nullptr && st.ok() && st->IsRegular()) {
    if (std::string top = UsableTop(bin, item); !top.empty()) {
      DV_ASSIGN_OR_RETURN(kept, Keep(bin, item, top));
    }
  }
  errors::Error err = replace();
  if (!err.ok()) {
    if (kept) (void)DropVersion(bin, *kept);
    return err;
  }
  if (kept) {
    if (errors::Error trimmed = Trim(bin, item.root_path, set.Keep); !trimmed.ok()) {
      log::Print("versions: " + item.root_path + ": " + trimmed.message());
    }
  }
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

errors::Error RestoreVersion(const Bin& bin, const Item& item, const Version& v,
                             const settings::VersionSettings& set) {
  const fileutils::BasePathFs root_fs(bin.root);
  return ReplaceKeeping(bin, item, set, [&]() -> errors::Error {
    DV_ASSIGN_OR_RETURN(fileutils::File versions,
                        root_fs.OpenFile(VersionsDir(v.Top), O_RDONLY | O_DIRECTORY, 0));
    DV_ASSIGN_OR_RETURN(fileutils::File parent, item.view->OpenFile(slashpath::Dir(item.view_path),
                                                                    O_RDONLY | O_DIRECTORY, 0));
    const std::string name = slashpath::Base(item.view_path);
    if (::renameat(versions.fd(), v.Id.c_str(), parent.fd(), name.c_str()) != 0) {
      return errors::Error::FromErrno("rename", item.view_path);
    }
    return bin.store->DeleteVersion(v.Id);
  });
}

errors::Error DropVersion(const Bin& bin, const Version& v) {
  const fileutils::BasePathFs root_fs(bin.root);
  errors::Error err = root_fs.Remove(VersionPath(v));
  if (!err.ok() && err.errnum() != ENOENT) return err;
  return bin.store->DeleteVersion(v.Id);
}

}  // namespace dirvane::recycle

// Where a resumable upload lands, decided as POST /api/resources decides it, and its landing.
#include <cerrno>
#include <optional>
#include <string>

#include "backend/files/file_info.h"
#include "backend/files/operations.h"
#include "backend/fileutils/slashpath.h"
#include "backend/log/log.h"
#include "backend/strings/strings.h"
#include "backend/web/permissions.h"
#include "backend/web/trash.h"
#include "backend/web/tus.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

bool MetaFlag(const uploads::Upload& u, const std::string& key) {
  auto it = u.metadata.find(key);
  return it != u.metadata.end() && it->second == "true";
}

}  // namespace

TusTarget decideTusTarget(const Data& d, const uploads::Upload& u) {
  namespace sp = fileutils::slashpath;
  TusTarget out;
  out.path = sp::Join({u.destination, u.name});
  if (Decision may = MayCreate(d.user->Perm, d, out.path); !may.allowed()) {
    out.refusal = may.refusal();
    return out;
  }
  const fileutils::BasePathFs& fs = *d.user->Fs;
  errors::Result<fileutils::FileStat> st = fs.Stat(out.path);
  if (!st.ok()) return out;  // as an upload does: any failure to look counts as absence
  // A free name beside the file, as a copy that must not replace anything is given.
  if (MetaFlag(u, "rename") && !u.override) {
    out.path = files::addVersionSuffix(out.path, fs);
    if (Decision may = MayCreate(d.user->Perm, d, out.path); !may.allowed()) {
      out.refusal = may.refusal();
    }
    return out;
  }
  // Kept for existing clients: see docs/BEHAVIOUR.md, "An upload over a directory: 500".
  if (st->IsDir()) {
    out.refusal = Mapped(errors::ErrIsDirectory, ErrorSite::kServer);
    return out;
  }
  if (Decision may = MayReplace(d.user->Perm, u.override); !may.allowed()) {
    out.refusal = may.refusal();
  }
  return out;
}

HandlerResult completeTusUpload(Data& d, const uploads::Spool& spool, uploads::Upload& u) {
  TusTarget target = decideTusTarget(d, u);
  if (target.refusal.status != 0) return target.refusal;
  const fileutils::BasePathFs& fs = *d.user->Fs;
  if (errors::Error err = d.user->Fs->CheckInside(target.path, true); !err.ok()) {
    return Mapped(err);
  }
  std::optional<recycle::Version> kept;
  bool landed = false;
  errors::Error err = replaceKeepingVersion(
      d, target.path,
      [&]() -> errors::Error {
        DV_RETURN_IF_ERROR(fs.MkdirAll(fileutils::slashpath::Dir(target.path), files::kWriteMode));
        DV_ASSIGN_OR_RETURN(auto parent, fs.OpenParent(target.path));
        errors::Error moved = spool.MoveOnto(u.id, parent.first.fd(), parent.second);
        if (moved.errnum() == EXDEV) {
          // The target lies on another file system below the root (a mount): copied there
          // through the atomic write path instead, then the spool's file goes.
          DV_ASSIGN_OR_RETURN(fileutils::File src, spool.Read(u.id));
          DV_ASSIGN_OR_RETURN(fileutils::FileStat st,
                              files::writeFile(fs, target.path, [&src](char* buf, std::size_t n) {
                                return src.Read(buf, n);
                              }));
          (void)st;
          if (errors::Error gone = spool.Remove(u.id); !gone.ok()) {
            log::Print("uploads: " + u.id + ": " + gone.message());
          }
          moved = {};
        }
        DV_RETURN_IF_ERROR(moved);
        landed = true;
        return {};
      },
      &kept);
  if (!err.ok()) return Mapped(err);
  u.finished = true;
  u.expires = strings::NowUnix() + uploads::kKeepFinishedSeconds;
  u.name = fileutils::slashpath::Base(target.path);
  if (errors::Error saved = d.store->Uploads->Save(u); !saved.ok()) {
    log::Print("uploads: " + u.id + ": " + saved.message());
  }
  // As with an upload through /api/resources, a file refused by its after-commands is taken
  // back, and the content it replaced comes back.
  err = d.runner.RunCommands("after_upload", target.path, "", *d.user);
  if (!err.ok() && landed) (void)takeBackWrite(d, target.path, kept);
  return Mapped(err);
}

}  // namespace dirvane::web

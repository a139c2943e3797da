#include "backend/web/resource.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <boost/json/object.hpp>
#include <vector>

#include "backend/diskcache/preview.h"
#include "backend/files/file_info.h"
#include "backend/files/operations.h"
#include "backend/fileutils/copy.h"
#include "backend/fileutils/partial.h"
#include "backend/fileutils/slashpath.h"
#include "backend/http/text.h"
#include "backend/web/permissions.h"
#include "backend/web/tasks.h"
#include "backend/web/trash.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

files::FileOptions Options(const Data& d, std::string path, bool read_header) {
  files::FileOptions opts;
  opts.Fs = d.user->Fs;
  opts.Path = std::move(path);
  opts.Modify = d.user->Perm.Modify;
  opts.ReadHeader = read_header;
  opts.Checker = &d;
  return opts;
}

bool QueryFlag(const http::Request& r, std::string_view key) { return r.Query(key) == "true"; }

// Whether moving the tree at `dir` would carry something this user may not see to a path
// where the rules written for it no longer apply: the directory in its "dir/" form, or any
// entry below it. Links are reported by the walk, never followed. Files still being written
// hold nothing of their own to hide and move along with their directory.
bool TreeHoldsRefused(const Data& d, const std::string& dir) {
  if (!d.Check(dir + "/")) return true;
  if (!d.MayRefuseWithin(dir)) return false;
  bool refused = false;
  d.user->Fs->Walk(
      dir, [&](const std::string& path, const fileutils::FileStat* info, const errors::Error&) {
        if (path == dir || fileutils::IsPartialName(fileutils::slashpath::Base(path))) {
          return fileutils::WalkStep::kContinue;
        }
        if (!d.Check(path) || (info != nullptr && info->IsDir() && !d.Check(path + "/"))) {
          refused = true;
          return fileutils::WalkStep::kStop;
        }
        return fileutils::WalkStep::kContinue;
      });
  return refused;
}

errors::Error patchAction(const Data& d, diskcache::Interface* cache, std::string_view action,
                          std::string_view src, std::string_view dst, tasks::Task* task = nullptr) {
  const users::User& user = *d.user;
  DV_RETURN_IF_ERROR(MayPerform(user.Perm, action));
  if (action == "copy") {
    // Entries the access rules hide stay behind, as they do in archive downloads; so do those
    // whose copy would land on a path the rules hide, which would overwrite what the user may
    // not see.
    auto allow = [&d](std::string_view path) { return d.Check(path); };
    // The outermost folder of the destination that is not there yet: what the copy makes.
    std::string made = fileutils::slashpath::CleanAbs(dst);
    const bool fresh = !user.Fs->Lstat(made).ok();
    while (fresh && fileutils::slashpath::Dir(made) != "/" &&
           !user.Fs->Lstat(fileutils::slashpath::Dir(made)).ok()) {
      made = fileutils::slashpath::Dir(made);
    }
    if (task != nullptr) {
      fileutils::TreeSize size = fileutils::CountTree(*user.Fs, src, allow);
      task->AddTotals(size.entries, size.bytes);
    }
    errors::Error err = fileutils::Copy(
        *user.Fs, src, dst,
        fileutils::CopyOptions{.source = allow, .destination = allow, .progress = task});
    // Deliberate: see docs/BEHAVIOUR.md, "A cancelled copy takes back what it made".
    // A cancelled copy to a new place takes back what it made; one merged into an existing
    // folder keeps the files it finished, each whole.
    if (fileutils::IsCancelled(err) && fresh) (void)user.Fs->RemoveAll(made);
    return err;
  }
  // A rename: MayPerform lets no other action through.
  std::string from = fileutils::slashpath::CleanAbs(src);
  std::string to = fileutils::slashpath::CleanAbs(dst);
  DV_ASSIGN_OR_RETURN(files::FileInfo file, files::NewFileInfo(Options(d, from, false)));
  DV_RETURN_IF_ERROR(delThumbs(cache, file));
  if (task != nullptr) task->AddTotals(1, 0);
  DV_RETURN_IF_ERROR(fileutils::MoveFile(*user.Fs, from, to, task));
  if (task != nullptr) task->AddDone(1, 0);
  return {};
}

// patchAction, keeping the content of a file it overwrites as a version, and taking the
// versions of what it renames along.
errors::Error patchKeepingVersions(const Data& d, diskcache::Interface* cache,
                                   std::string_view action, std::string_view src,
                                   std::string_view dst, tasks::Task* task) {
  DV_RETURN_IF_ERROR(
      replaceKeepingVersion(d, dst, [&] { return patchAction(d, cache, action, src, dst, task); }));
  if (action == "rename") versionsFollow(d, src, dst);
  return {};
}

// The copy or move inside its hooks, as a task when it takes long.
HandlerResult patchAsTask(http::ResponseWriter& w, http::Request& r, const Data& d,
                          tasks::Registry& registry, diskcache::Interface* cache,
                          const std::string& action, const std::string& src,
                          const std::string& dst) {
  auto data = std::make_shared<Data>(d);
  const tasks::Kind kind = action == "copy" ? tasks::Kind::kCopy : tasks::Kind::kMove;
  return RunAsTask(
      w, r, d, registry, kind, src, dst,
      [data, cache, action, src, dst](tasks::Task& task) -> errors::Result<std::string> {
        errors::Error err = data->RunHook(
            [&] { return patchKeepingVersions(*data, cache, action, src, dst, &task); }, action,
            src, dst, *data->user);
        if (!err.ok()) return err;
        return fileutils::slashpath::CleanAbs(dst);
      },
      [](http::ResponseWriter&, http::Request&, const errors::Result<std::string>& outcome) {
        return Mapped(outcome.ok() ? errors::Error() : outcome.error());
      });
}

}  // namespace

errors::Error delThumbs(diskcache::Interface* cache, const files::FileInfo& file) {
  if (cache == nullptr) return {};
  img::Context ctx;
  for (std::string_view name : diskcache::PreviewSizeNames) {
    auto size = diskcache::ParsePreviewSize(name);
    if (!size.ok()) return size.error();
    DV_RETURN_IF_ERROR(cache->Delete(ctx, diskcache::previewCacheKey(file, *size)));
  }
  return {};
}

errors::Error writeRequestBody(const fileutils::BasePathFs& fs, std::string_view path,
                               http::Request& r, http::ResponseWriter& w, bool* written) {
  fileutils::SpliceFn splice;
  if (r.CanSpliceBody())
    splice = [&r](int pipe_fd, std::size_t n) { return r.SpliceBody(pipe_fd, n); };
  DV_ASSIGN_OR_RETURN(
      fileutils::FileStat st,
      files::writeFile(
          fs, path, [&r](char* buf, std::size_t n) { return r.ReadBody(buf, n); }, splice));
  *written = true;
  w.Header().Set("ETag", files::ETagOf(st));
  return {};
}

HandlerResult resourceGetHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  files::FileOptions opts = Options(d, r.Path(), d.server->TypeDetectionByHeader);
  opts.Expand = true;
  opts.Content = true;
  auto file = files::NewFileInfo(std::move(opts));
  if (!file.ok()) return Mapped(file.error());
  if (file->IsDir) {
    if (file->Listing) {
      file->Listing->Sorting = d.user->Sorting;
      file->ApplySort();
    }
  } else if (std::string algo = r.Query("checksum"); !algo.empty()) {
    errors::Error err = file->Checksum(algo);
    // The unsupported algorithm is answered without an error value: it is not worth a log line.
    if (errToStatus(err, ErrorSite::kChecksum) == refusalStatus(Refusal::kMalformed)) {
      return Refuse(Refusal::kMalformed);
    } else if (!err.ok()) {
      return Mapped(err, ErrorSite::kChecksum);
    }
    file->Content.clear();
  }
  return renderJSONText(w, r, files::ToJsonText(*file));
}

HandleFunc resourceDeleteHandler(diskcache::Interface* file_cache, tasks::Registry* registry) {
  return
      [file_cache, registry](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
        std::string path = r.Path();
        if (Decision may = MayDelete(d.user->Perm, path); !may.allowed()) return may.refusal();
        auto file = files::NewFileInfo(Options(d, path, d.server->TypeDetectionByHeader));
        if (!file.ok()) return Mapped(file.error());
        if (errors::Error err = delThumbs(file_cache, *file); !err.ok()) return Mapped(err);
        // Deliberate: see docs/BEHAVIOUR.md, "Deleting moves into the trash". A move into the
        // trash is one rename; a removal for good walks the tree, as a task when it is large.
        const bool permanent = QueryFlag(r, "permanent");
        if (trashTakes(d, permanent)) return Mapped(deleteResource(d, path, permanent));
        return removeTreeAsTask(w, r, d, *registry, path);
      };
}

HandleFunc resourcePostHandler(diskcache::Interface* file_cache) {
  return [file_cache](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
    std::string path = r.Path();
    if (Decision may = MayCreate(d.user->Perm, d, path); !may.allowed()) return may.refusal();
    const fileutils::BasePathFs& fs = *d.user->Fs;
    if (path.ends_with('/')) return Mapped(fs.MkdirAll(path, files::kWriteMode));

    // Any failure to look at the target counts as its absence.
    if (auto file = files::NewFileInfo(Options(d, path, d.server->TypeDetectionByHeader));
        file.ok()) {
      if (Decision may = MayReplace(d.user->Perm, QueryFlag(r, "override")); !may.allowed()) {
        return may.refusal();
      }
      if (errors::Error err = delThumbs(file_cache, *file); !err.ok()) return Mapped(err);
    }

    bool written = false;
    std::optional<recycle::Version> kept;
    errors::Error err = d.RunHook(
        [&] {
          return replaceKeepingVersion(
              d, path, [&] { return writeRequestBody(fs, path, r, w, &written); }, &kept);
        },
        "upload", path, "", *d.user);
    // An upload refused by its after-commands is taken back, and the content it replaced, when
    // kept as a version, comes back in its place (see docs/BEHAVIOUR.md). One that failed
    // before its file took the target's place left the target untouched (a file kept, a
    // directory never replaced), so there is nothing to take back then.
    if (!err.ok() && written) (void)takeBackWrite(d, path, kept);
    // Kept for existing clients: see docs/BEHAVIOUR.md, "An upload over a directory: 500".
    return Mapped(err);
  };
}

HandlerResult resourcePutHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  std::string path = r.Path();
  if (Decision may = MaySave(d.user->Perm, d, path); !may.allowed()) return may.refusal();
  const fileutils::BasePathFs& fs = *d.user->Fs;
  if (auto st = fs.Stat(path); !st.ok()) {
    HandlerResult missing = Mapped(st.error(), ErrorSite::kTarget);
    // Saving a file that is not there is the client's mistake, not worth the error's line.
    if (missing.status == refusalStatus(Refusal::kNotFound)) missing.err = {};
    return missing;
  }
  bool written = false;
  errors::Error err = d.RunHook(
      [&] {
        return replaceKeepingVersion(d, path,
                                     [&] { return writeRequestBody(fs, path, r, w, &written); });
      },
      "save", path, "", *d.user);
  return Mapped(err);
}

HandleFunc resourcePatchHandler(diskcache::Interface* file_cache, tasks::Registry* registry) {
  return
      [file_cache, registry](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
        std::string src = r.Path();
        std::string action = r.Query("action");
        errors::Result<std::string> decoded = http::QueryUnescape(r.Query("destination"));
        // Kept for existing clients: see docs/BEHAVIOUR.md, "Names that do not decode: 500".
        if (Decision may = MayMoveBetween(d, src, decoded); !may.allowed()) return may.refusal();
        std::string dst = *decoded;
        if (errors::Error err = files::checkParent(src, dst); !err.ok()) {
          return Mapped(err, ErrorSite::kDestination);
        }

        const fileutils::BasePathFs& fs = *d.user->Fs;
        bool override = QueryFlag(r, "override");
        bool rename = QueryFlag(r, "rename");
        if (!override && !rename && fs.Stat(dst).ok()) return Refuse(Refusal::kExists);
        if (rename) dst = files::addVersionSuffix(dst, fs);
        if (HandlerResult refused = checkCopyOrMove(d, action, src, dst, override);
            refused.status != 0) {
          return refused;
        }
        return patchAsTask(w, r, d, *registry, file_cache, action, src, dst);
      };
}

HandlerResult checkCopyOrMove(const Data& d, std::string_view action, const std::string& src,
                              const std::string& dst, bool override) {
  if (Decision may = MayOverride(d.user->Perm, override); !may.allowed()) return may.refusal();
  // A directory's entries keep their names below its new path, where rules written for the
  // old one no longer reach them: refuse to move anything hidden out of its rules, and to
  // move or copy a directory onto a path the rules hide.
  // Deliberate: see docs/BEHAVIOUR.md, "Moves keep hidden entries under their rules".
  if (auto st = d.user->Fs->Lstat(src); st.ok() && st->IsDir()) {
    if (!d.Check(fileutils::slashpath::CleanAbs(dst) + "/")) return Refuse(Refusal::kForbidden);
    if (action == "rename" && TreeHoldsRefused(d, fileutils::slashpath::CleanAbs(src))) {
      return Refuse(Refusal::kForbidden);
    }
  }
  return {};
}

errors::Error copyOrMove(const Data& d, diskcache::Interface* cache, const std::string& action,
                         const std::string& src, const std::string& dst) {
  return d.RunHook([&] { return patchKeepingVersions(d, cache, action, src, dst, nullptr); },
                   action, src, dst, *d.user);
}

HandlerResult diskUsage(http::ResponseWriter& w, http::Request& r, Data& d) {
  auto file = files::NewFileInfo(Options(d, r.Path(), false));
  if (!file.ok()) return Mapped(file.error());
  boost::json::object usage;
  usage["total"] = std::uint64_t{0};
  usage["used"] = std::uint64_t{0};
  if (file->IsDir) {
    struct statvfs fs {};
    // Asked of the directory opened through the view: a host path would follow links the
    // view refuses, and tell the size of some other disk.
    auto dir = d.user->Fs->OpenFile(file->Path, O_RDONLY | O_DIRECTORY, 0);
    if (!dir.ok()) return Mapped(dir.error());
    if (::fstatvfs(dir->fd(), &fs) != 0) {
      return Mapped(errors::Error::FromErrno("statfs", r.Path()));
    }
    usage["total"] = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
    usage["used"] = static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
  }
  return renderJSON(w, r, usage);
}

}  // namespace dirvane::web

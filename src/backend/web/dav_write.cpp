// The methods of WebDAV that read or change content: GET and HEAD through the raw download's
// file answer, PUT through the upload's safe write with its hooks and versions, MKCOL, DELETE
// through the trash, COPY and MOVE through the JSON API's checks and operation.
#include <optional>

#include "backend/dav/href.h"
#include "backend/files/file_info.h"
#include "backend/files/operations.h"
#include "backend/fileutils/slashpath.h"
#include "backend/strings/strings.h"
#include "backend/web/dav_locks.h"
#include "backend/web/dav_methods.h"
#include "backend/web/permissions.h"
#include "backend/web/raw.h"
#include "backend/web/resource.h"
#include "backend/web/trash.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace slashpath = fileutils::slashpath;

// Each handler here settles its refusals first, from the user's rules and permissions, the state
// of the tree and the request's lock conditions, and returns at the first that fails. The handlers
// that write pass the lock guard before they touch anything, then do the work through the
// operations shared with the rest of the web API. Afterwards they bring the side records into
// line: the lock manager through AfterCreate and AfterDelete, and the dead properties, which are
// keyed by host path. The small helpers build the inputs and answers the handlers have in common.
files::FileOptions InfoOptions(const Data& d, const std::string& path) {
  files::FileOptions opts;
  opts.Fs = d.user->Fs;
  opts.Path = path;
  opts.Checker = &d;
  return opts;
}

// Status 0 in the result means the answer is already written; a handler that returns another
// status, such as 412, has written nothing itself.
HandlerResult NoContent(http::ResponseWriter& w) {
  w.WriteHeader(204);
  return {0, {}};
}

// 201 for what was made, 204 for what was replaced.
HandlerResult MadeOrReplaced(http::ResponseWriter& w, bool existed) {
  if (existed) return NoContent(w);
  return DavText(w, 201, "Created\n");
}

// For "/a/b" this asks about "/a". Stat follows links, so a link to a folder counts; a parent that
// cannot be read counts as missing.
bool ParentIsFolder(const Data& d, const std::string& path) {
  auto st = d.user->Fs->Stat(slashpath::Dir(path));
  return st.ok() && st->IsDir();
}

// An empty optional means go on; a value is the refusal to return as it is. `recursive` widens the
// check from the path alone to what lies below it.
std::optional<HandlerResult> CheckWriteOf(DavRequest& q, std::string path, bool recursive) {
  const davlocks::Target target{std::move(path), recursive};
  return davlocks::GuardWrite(q.w, q.r, q.d, q.locks, {&target, 1});
}

// Reads and drops a body that is not kept.
errors::Error Drain(http::Request& r) {
  char buf[16 * 1024];
  for (;;) {
    // A read error leaves the function here; a read of zero bytes is the end of the body.
    DV_ASSIGN_OR_RETURN(std::size_t n, r.ReadBody(buf, sizeof buf));
    if (n == 0) return {};
  }
}

}  // namespace

std::string DavPropKey(const Data& d, std::string_view path) {
  return d.user->Fs->RealPath(slashpath::CleanAbs(path));
}

// Takes one path segment, not a path: "._a.txt" and ".DS_Store" match, ".DS_Store2" does not.
bool HiddenMacMetadata(const Data& d, std::string_view name) {
  return d.settings->WebDAV.HideMacMetadata && (name.starts_with("._") || name == ".DS_Store");
}

bool DavVisible(const Data& d, std::string_view path) {
  return !HiddenMacMetadata(d, slashpath::Base(path)) && d.Check(path);
}

errors::Result<std::string> ReadDavBody(http::Request& r) {
  // A declared length of 1048577 is refused before a byte is read, 1048576 passes. An unknown
  // length is negative and passes too, so the limit given to ReadAllBody has to hold by itself.
  if (r.ContentLength() > static_cast<std::int64_t>(kMaxDavXmlBody)) {
    return errors::Error::Wrap("request body over the limit",
                               errors::Error::Of(errors::Kind::kTooLarge));
  }
  errors::Result<std::string> body = r.ReadAllBody(kMaxDavXmlBody);
  if (!body.ok()) {
    return errors::Error::Wrap("request body: " + body.error().message(),
                               errors::Error::Of(errors::Kind::kTooLarge));
  }
  return body;
}

HandlerResult DavText(http::ResponseWriter& w, int status, std::string_view text) {
  // Headers have to be set before WriteHeader sends them.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  return {0, w.Write(text)};
}

HandlerResult davGet(DavRequest& q) {
  if (!DavVisible(q.d, q.path)) return Refuse(Refusal::kNotFound);
  if (Decision may = MayDownload(q.d.user->Perm); !may.allowed()) {
    return Refuse(Refusal::kForbidden);
  }
  auto file = files::NewFileInfo(InfoOptions(q.d, q.path));
  if (!file.ok()) return Mapped(file.error());
  if (int status = davlocks::CheckIfOnly(q.r, q.d, q.locks, q.path); status != 0)
    return {status, {}};
  if (file->IsDir) {
    return DavText(q.w, 200, "This is a WebDAV folder: open it with a WebDAV client.\n");
  }
  // The tag comes from the same ETagOf as PROPFIND's getetag, so a client can compare the two.
  if (auto st = file->Fs->Stat(file->Path); st.ok() && st->IsRegular()) {
    q.w.Header().Set("ETag", files::ETagOf(*st));
  }
  return rawFileHandler(q.w, q.r, *file);
}

HandlerResult davPut(DavRequest& q) {
  if (q.path == "/") return Refuse(Refusal::kNotOffered);
  if (!q.d.Check(q.path)) return Refuse(Refusal::kForbidden);
  const fileutils::BasePathFs& fs = *q.d.user->Fs;
  auto st = fs.Stat(q.path);
  const bool existed = st.ok();
  if (existed && st->IsDir()) return Refuse(Refusal::kNotOffered);
  // A missing parent is refused rather than created.
  if (!existed && !ParentIsFolder(q.d, q.path)) return Refuse(Refusal::kExists);
  // Replacing a file and making a new one are separate permissions, so `existed` must be known by
  // now.
  Decision may =
      existed ? MaySave(q.d.user->Perm, q.d, q.path) : MayCreate(q.d.user->Perm, q.d, q.path);
  if (!may.allowed()) return may.refusal();
  if (auto refused = CheckWriteOf(q, q.path, false)) return *refused;
  // Deliberate: see docs/BEHAVIOUR.md, "macOS metadata over WebDAV".
  if (HiddenMacMetadata(q.d, slashpath::Base(q.path))) {
    // The client is told 201 though nothing is stored. The body is still read to its end, and the
    // permission and lock checks above have already applied.
    if (errors::Error err = Drain(q.r); !err.ok()) return Mapped(err, ErrorSite::kRequestBody);
    return MadeOrReplaced(q.w, false);
  }
  if (existed) {
    // Done before the write, while the file info still describes the old content. A failure to
    // drop thumbnails ends the PUT with the file untouched.
    if (auto file = files::NewFileInfo(InfoOptions(q.d, q.path)); file.ok()) {
      if (errors::Error err = delThumbs(q.cache, *file); !err.ok()) return Mapped(err);
    }
  }
  // Set by writeRequestBody and read after the hook, to tell a failure that left a new file behind
  // from one that came before it. A file that existed before is never removed.
  bool written = false;
  errors::Error err = q.d.RunHook(
      [&] {
        return replaceKeepingVersion(
            q.d, q.path, [&] { return writeRequestBody(fs, q.path, q.r, q.w, &written); });
      },
      existed ? "save" : "upload", q.path, "", *q.d.user);
  // As for uploads: what the after-commands refused is taken back.
  if (!err.ok() && written && !existed) (void)fs.Remove(q.path);
  if (!err.ok()) return Mapped(err);
  if (!existed) davlocks::AfterCreate(q.d, q.locks, q.path);
  return MadeOrReplaced(q.w, existed);
}

HandlerResult davMkcol(DavRequest& q) {
  // A negative length with a Transfer-Encoding header is a body of unknown size, which counts as a
  // body.
  if (q.r.ContentLength() > 0 ||
      (q.r.ContentLength() < 0 && !q.r.Header("Transfer-Encoding").empty())) {
    return DavText(q.w, 415, "MKCOL takes no body.\n");
  }
  if (Decision may = MayCreate(q.d.user->Perm, q.d, q.path); !may.allowed()) return may.refusal();
  const fileutils::BasePathFs& fs = *q.d.user->Fs;
  // Lstat, so that a link leading nowhere also counts as taking the name.
  if (fs.Lstat(q.path).ok()) return Refuse(Refusal::kNotOffered);
  // Without this, MkdirAll would make the missing parents as well.
  if (!ParentIsFolder(q.d, q.path)) return Refuse(Refusal::kExists);
  if (auto refused = CheckWriteOf(q, q.path, false)) return *refused;
  if (errors::Error err = fs.MkdirAll(q.path, files::kWriteMode); !err.ok()) return Mapped(err);
  davlocks::AfterCreate(q.d, q.locks, q.path);
  return DavText(q.w, 201, "Created\n");
}

HandlerResult davDelete(DavRequest& q) {
  if (!DavVisible(q.d, q.path)) return Refuse(Refusal::kNotFound);
  if (Decision may = MayDelete(q.d.user->Perm, q.path); !may.allowed()) return may.refusal();
  auto file = files::NewFileInfo(InfoOptions(q.d, q.path));
  if (!file.ok()) return Mapped(file.error());
  // Recursive, since deleting a folder takes everything below it.
  if (auto refused = CheckWriteOf(q, q.path, true)) return *refused;
  if (errors::Error err = delThumbs(q.cache, *file); !err.ok()) return Mapped(err);
  // Taken while the resource still exists, as the key is its resolved host path.
  const std::string key = DavPropKey(q.d, q.path);
  if (errors::Error err = deleteResource(q.d, q.path, false); !err.ok()) return Mapped(err);
  if (q.d.store->DavProps != nullptr) (void)q.d.store->DavProps->Remove(key);
  davlocks::AfterDelete(q.d, q.locks, q.path);
  return NoContent(q.w);
}

HandlerResult davCopyMove(DavRequest& q, bool move) {
  const std::string action = move ? "rename" : "copy";
  errors::Result<std::string> dst = dav::DestinationPath(q.r.Header("Destination"), q.mount);
  if (Decision may = MayMoveBetween(q.d, q.path, dst); !may.allowed()) return may.refusal();
  const std::string_view depth = q.r.Header("Depth");
  // An absent Depth means the same as "infinity".
  const bool shallow = depth == "0";
  if (!depth.empty() && !shallow && !strings::EqualFold(depth, "infinity")) {
    return Refuse(Refusal::kMalformed);
  }
  const std::string_view overwrite = q.r.Header("Overwrite");
  if (!overwrite.empty() && overwrite != "T" && overwrite != "F") {
    return Refuse(Refusal::kMalformed);
  }
  const fileutils::BasePathFs& fs = *q.d.user->Fs;
  if (HiddenMacMetadata(q.d, slashpath::Base(q.path))) return Refuse(Refusal::kNotFound);
  auto src_st = fs.Stat(q.path);
  if (!src_st.ok()) return Mapped(src_st.error(), ErrorSite::kTarget);
  // A folder cannot be moved without its content, so Depth 0 is accepted only for copying one.
  if (move && shallow && src_st->IsDir()) return Refuse(Refusal::kMalformed);
  const std::string to = *dst;
  if (to == q.path) return Refuse(Refusal::kForbidden);
  if (errors::Error err = files::checkParent(q.path, to); !err.ok()) {
    return Mapped(err, ErrorSite::kDestination);
  }
  if (!ParentIsFolder(q.d, to)) return Refuse(Refusal::kExists);
  // Lstat looks at the link itself: a link at the destination counts as existing and is not a
  // regular file, so it is deleted below, not written through.
  auto dst_st = fs.Lstat(to);
  const bool existed = dst_st.ok();
  // An absent Overwrite acts as "T"; only an explicit "F" protects what is there.
  if (existed && overwrite == "F") return {412, {}};
  if (HandlerResult refused = checkCopyOrMove(q.d, action, q.path, to, existed);
      refused.status != 0) {
    return refused;
  }
  std::vector<davlocks::Target> targets{{to, true}};
  // A move also takes the source away, so its locks must allow that too; a copy only reads it.
  if (move) targets.push_back({q.path, true});
  if (auto refused = davlocks::GuardWrite(q.w, q.r, q.d, q.locks, targets)) return *refused;

  // A file over a file is the one replacement that keeps a version; anything else takes the
  // place of what was there, which goes as a DELETE would.
  const bool file_over_file = existed && src_st->IsRegular() && dst_st->IsRegular();
  if (existed && !file_over_file) {
    if (Decision may = MayDelete(q.d.user->Perm, to); !may.allowed()) return may.refusal();
    if (errors::Error err = deleteResource(q.d, to, false); !err.ok()) return Mapped(err);
    davlocks::AfterDelete(q.d, q.locks, to);
  }
  // Both keys are computed before the operation, because after a move the source path no longer
  // leads anywhere.
  const std::string from_key = DavPropKey(q.d, q.path);
  const std::string to_key = DavPropKey(q.d, to);
  errors::Error err;
  // Copying folder "/a" to "/b" with Depth 0 makes an empty "/b" and none of the children.
  if (shallow && src_st->IsDir()) {
    if (Decision may = MayCreate(q.d.user->Perm, q.d, to); !may.allowed()) return may.refusal();
    err = fs.MkdirAll(to, files::kWriteMode);
  } else {
    err = copyOrMove(q.d, q.cache, action, q.path, to);
  }
  if (!err.ok()) return Mapped(err);
  // The content is already in place, so a failure of the property store does not change the
  // answer. A Depth 0 copy clears what was stored under the destination's key instead of copying.
  if (q.d.store->DavProps != nullptr) {
    if (move) {
      (void)q.d.store->DavProps->Move(from_key, to_key);
    } else if (shallow) {
      (void)q.d.store->DavProps->Remove(to_key);
    } else {
      (void)q.d.store->DavProps->Copy(from_key, to_key);
    }
  }
  if (move) davlocks::AfterDelete(q.d, q.locks, q.path);
  // `existed` was read before any replacement, so a destination deleted above still answers 204.
  return MadeOrReplaced(q.w, existed);
}

}  // namespace dirvane::web

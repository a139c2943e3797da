// The routes of /api/versions/{path}: the kept contents of one file.
#include "backend/recycle/versions.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>

#include "backend/files/file_info.h"
#include "backend/fileutils/slashpath.h"
#include "backend/http/serve_content.h"
#include "backend/mime/mime.h"
#include "backend/strings/strings.h"
#include "backend/web/raw.h"
#include "backend/web/trash.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace json = boost::json;

// The file the request names, as the resources API would look at it (the rules, the server's
// own files and what the view refuses all answer as they do there), and the trash it is in.
struct VersionedFile {
  // The store within it lists the versions, and the functions that open, restore and drop a
  // version take the whole bin.
  recycle::Bin bin;
  // Its root_path is the key for finding versions, while view_path supplies the download name and
  // the path given to the hook.
  recycle::Item item;
};

// Gives either the file or a finished refusal, so callers must test for HandlerResult before they
// take the file. Permissions are not checked here; each handler does that first.
std::variant<VersionedFile, HandlerResult> Named(const http::Request& r, const Data& d) {
  // These pointers are used below, so a missing one is answered as not found before anything is
  // dereferenced.
  if (d.store == nullptr || d.store->Recycle == nullptr || d.user->Fs == nullptr) {
    return Refuse(Refusal::kNotFound);
  }
  files::FileOptions opts;
  opts.Fs = d.user->Fs;
  opts.Path = r.Path();
  opts.Checker = &d;
  auto file = files::NewFileInfo(std::move(opts));
  if (!file.ok()) return Mapped(file.error());
  if (file->IsDir) return Refuse(Refusal::kNotFound);
  // The item is filled in afterwards because ItemOf needs the bin that is already in place.
  VersionedFile out{TrashBin(d), {}};
  auto item = recycle::ItemOf(out.bin, *d.user->Fs, file->Path);
  if (!item.ok()) return Mapped(item.error());
  out.item = std::move(item).value();
  return out;
}

// The file the request names and its version `?id=`.
struct NamedVersion {
  VersionedFile file;
  recycle::Version version;
};

// The file has to pass the checks in Named before any version is looked up. An empty id is not
// caught here but handed to FindVersion, which matters for restore and delete, as only the GET
// handler tests for it.
std::variant<NamedVersion, HandlerResult> Chosen(const http::Request& r, const Data& d) {
  auto named = Named(r, d);
  if (auto* refused = std::get_if<HandlerResult>(&named)) return *refused;
  VersionedFile& f = std::get<VersionedFile>(named);
  auto v = recycle::FindVersion(f.bin, f.item.root_path, r.Query("id"));
  if (!v.ok()) return Mapped(v.error());
  // `f` refers into `named` and is moved from here, so neither may be used afterwards.
  return NamedVersion{std::move(f), std::move(v).value()};
}

HandlerResult ServeVersion(http::ResponseWriter& w, http::Request& r, const VersionedFile& f,
                           const recycle::Version& v) {
  // Only the descriptor is passed on to ServeContent, so `opened` has to stay alive until that
  // call returns.
  auto opened = recycle::OpenVersion(f.bin, v);
  if (!opened.ok()) return Mapped(opened.error());
  auto st = opened->Stat();
  // The version is already open, so a failure here is the server's: at kServer a not-exist error
  // gives 500 and not 404.
  if (!st.ok()) return Mapped(st.error(), ErrorSite::kServer);
  const std::string name = fileutils::slashpath::Base(f.item.view_path);
  setContentDisposition(w, r, name);
  w.Header().Set("Cache-Control", "private");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  std::string content_type = mime::TypeByExtension(fileutils::slashpath::Ext(name));
  // nosniff stops the browser from guessing, so an unknown extension needs an explicit general
  // type.
  if (content_type.empty()) content_type = "application/octet-stream";
  // A version never changes; the time it was replaced tells it from the others.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(v.Modified));
  errors::Error err = http::ServeContent(w, r, name, when, opened->fd(),
                                         static_cast<std::uint64_t>(st->Size()), content_type);
  return {0, err};
}

}  // namespace

// Serves one version's contents when an id is given and lists the versions otherwise. Both need
// the download right, so a user without it cannot even see that versions exist.
HandlerResult versionsGetHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  if (!d.user->Perm.Download) return Refuse(Refusal::kForbidden);
  if (!r.Query("id").empty()) {
    auto chosen = Chosen(r, d);
    if (auto* refused = std::get_if<HandlerResult>(&chosen)) return *refused;
    // The names refer into `chosen` without copying, so it must outlive the call below.
    const auto& [file, v] = std::get<NamedVersion>(chosen);
    return ServeVersion(w, r, file, v);
  }
  auto named = Named(r, d);
  if (auto* refused = std::get_if<HandlerResult>(&named)) return *refused;
  const VersionedFile& f = std::get<VersionedFile>(named);
  auto versions = f.bin.store->Versions(f.item.root_path);
  // The file has already been found, so a listing failure is reported as the server's own and not
  // as a missing file.
  if (!versions.ok()) return Mapped(versions.error(), ErrorSite::kServer);
  json::array items;
  for (const recycle::Version& v : *versions) {
    json::object item;
    item["id"] = v.Id;
    item["size"] = v.Size;
    item["modified"] = strings::FormatRfc3339(v.Modified);
    items.push_back(std::move(item));
  }
  json::object out;
  out["items"] = std::move(items);
  return renderJSON(w, r, out);
}

HandlerResult versionsPostHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  if (!d.user->Perm.Modify) return Refuse(Refusal::kForbidden);
  auto chosen = Chosen(r, d);
  if (auto* refused = std::get_if<HandlerResult>(&chosen)) return *refused;
  const auto& [f, v] = std::get<NamedVersion>(chosen);
  // Restoring changes the file's contents, so it runs under the "save" hook. The hook gets
  // view_path, while the restore itself works on the item and the configured version settings.
  errors::Error err =
      d.RunHook([&] { return recycle::RestoreVersion(f.bin, f.item, v, d.settings->Versions); },
                "save", f.item.view_path, "", *d.user);
  if (!err.ok()) return Mapped(err);
  return renderJSON(w, r, json::object());
}

// Dropping a version leaves the current file as it is, and unlike a restore it runs no hook.
HandlerResult versionsDeleteHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  if (!d.user->Perm.Modify) return Refuse(Refusal::kForbidden);
  auto chosen = Chosen(r, d);
  if (auto* refused = std::get_if<HandlerResult>(&chosen)) return *refused;
  const auto& [f, v] = std::get<NamedVersion>(chosen);
  if (errors::Error err = recycle::DropVersion(f.bin, v); !err.ok()) return Mapped(err);
  // The status is written here, so the empty result returned next has nothing to add.
  w.WriteHeader(204);
  return {};
}

}  // namespace dirvane::web

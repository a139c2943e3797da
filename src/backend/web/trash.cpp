/*
 * Deletes files through a per-user trash, keeps old versions of replaced files, and serves the
 * routes that list, restore and purge trashed entries. HasBin decides whether any of this is
 * available; TrashBin then bundles what the recycle functions need, so HasBin has to be true
 * before it is called. Without a bin, deletes and replacements fall back to the plain file
 * operation, while the routes answer not found. Removals run inside the "delete" or "purge" hooks,
 * and the trash and its size limit are kept per user id.
 */
#include "backend/web/trash.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <vector>

#include "backend/files/operations.h"
#include "backend/fileutils/slashpath.h"
#include "backend/log/log.h"
#include "backend/recycle/layout.h"
#include "backend/recycle/versions.h"
#include "backend/strings/strings.h"
#include "backend/web/permissions.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace json = boost::json;
namespace slashpath = fileutils::slashpath;

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// Covers each pointer that TrashBin and the functions below dereference, except d.settings, which
// callers must have set themselves.
bool HasBin(const Data& d) {
  return d.store != nullptr && d.store->Recycle != nullptr && d.server != nullptr &&
         d.user.has_value() && d.user->Fs != nullptr;
}

// The hooks of a removal for good get the path the entry had in the user's files.
errors::Error PurgeWithHooks(const Data& d, const recycle::Bin& bin, const recycle::TrashEntry& e) {
  // An entry may lie outside what the user can see now, for instance after a change of scope; the
  // hooks then get "/" as the path.
  std::string path = recycle::ViewPathOf(bin, *d.user->Fs, e.Path).value_or("/");
  return d.RunHook([&] { return recycle::Purge(bin, e); }, "purge", path, "", *d.user);
}

// The versions of a file, or of the files below a folder, deleted for good.
void DropVersionsBelow(const recycle::Bin& bin, const std::string& root_path) {
  errors::Result<std::string> mark = recycle::NewId();
  // Returns nothing to the caller: by now the file itself is gone, so a failure here must not turn
  // the delete into an error.
  if (!mark.ok()) return;
  // Marked first, as a trashing would, so the one query finds them below folders too.
  const std::string gone = "gone-" + *mark;
  if (!bin.store->TrashVersions(root_path, gone).ok()) return;
  auto versions = bin.store->TrashedVersions(gone);
  if (!versions.ok()) return;
  for (const recycle::Version& v : *versions) {
    // One version that cannot be dropped is logged and the loop goes on with the others.
    if (errors::Error err = recycle::DropVersion(bin, v); !err.ok()) {
      log::Print("versions: " + v.Path + ": " + err.message());
    }
  }
}

// The entry named by the request's path ("/{id}" or "/{id}/restore"), if it is the caller's.
std::optional<recycle::TrashEntry> OwnEntry(const Data& d, std::string_view id) {
  // Callers have already cut the id out of the path, so a remaining slash means a longer path than
  // the route knows.
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  auto entry = d.store->Recycle->GetEntry(std::string(id));
  // An unknown id and an entry of another user give the same nullopt, so the answer does not
  // reveal that someone else's entry exists.
  if (!entry.ok() || entry->UserID != d.user->ID) return std::nullopt;
  return std::move(entry).value();
}

void NoContent(http::ResponseWriter& w) { w.WriteHeader(204); }

}  // namespace

// Dereferences d.server and d.store without a check, and takes a plain pointer from
// d.store->Recycle, so the store must outlive the bin.
recycle::Bin TrashBin(const Data& d) {
  return recycle::Bin{d.server->Root, d.protected_paths, d.store->Recycle.get()};
}

bool trashTakes(const Data& d, bool permanent) {
  // HasBin comes before d.settings is read, and `permanent` overrides the setting. deleteResource
  // applies the same rule.
  return !permanent && HasBin(d) && d.settings->Trash.Enabled;
}

errors::Error deleteResource(const Data& d, const std::string& path, bool permanent,
                             fileutils::Progress* progress) {
  const fileutils::BasePathFs& fs = *d.user->Fs;
  if (!HasBin(d)) {
    // `progress` is handed only to RemoveAll; a move to the trash does not report through it.
    return d.RunHook([&] { return fs.RemoveAll(path, progress); }, "delete", path, "", *d.user);
  }
  const recycle::Bin bin = TrashBin(d);
  const bool to_trash = !permanent && d.settings->Trash.Enabled;
  bool trashed = false;
  // Set inside the hooked operation but declared outside it, because the versions are dropped
  // after the hooks have finished.
  std::string root_path;
  errors::Error err = d.RunHook(
      [&]() -> errors::Error {
        DV_ASSIGN_OR_RETURN(recycle::Item item, recycle::ItemOf(bin, fs, path));
        root_path = item.root_path;
        if (to_trash) {
          // An empty optional means the item was not taken into the trash without that being an
          // error; the code then goes on to RemoveAll within the same hook call.
          DV_ASSIGN_OR_RETURN(std::optional<recycle::TrashEntry> entry,
                              recycle::MoveToTrash(bin, item, d.user->ID, d.store->Recycle));
          trashed = entry.has_value();
          if (trashed) return {};
        }
        return fs.RemoveAll(path, progress);
      },
      "delete", path, "", *d.user);
  if (!err.ok()) return err;
  // Versions are dropped only once the file is really gone. An entry in the trash keeps them, so
  // that they can come back with it.
  if (!trashed) {
    if (!root_path.empty()) DropVersionsBelow(bin, root_path);
    return {};
  }
  // Asked after the move, so the new entry counts towards the user's limit.
  auto over = recycle::OverLimit(bin, d.user->ID, d.settings->Trash.MaxBytesPerUser);
  if (!over.ok()) return over.error();
  for (const recycle::TrashEntry& e : *over) {
    // The requested delete has already succeeded, so an entry that cannot be purged is only
    // logged.
    if (errors::Error purged = PurgeWithHooks(d, bin, e); !purged.ok()) {
      log::Print("trash: over the limit: " + e.Path + ": " + purged.message());
    }
  }
  return {};
}

errors::Error replaceKeepingVersion(const Data& d, std::string_view path,
                                    const std::function<errors::Error()>& replace,
                                    std::optional<recycle::Version>* kept) {
  // Without a bin, or when the path cannot be resolved, the replacement still runs but keeps no
  // version, and `kept` is left as the caller set it.
  if (!HasBin(d)) return replace();
  const recycle::Bin bin = TrashBin(d);
  errors::Result<recycle::Item> item = recycle::ItemOf(bin, *d.user->Fs, path);
  if (!item.ok()) return replace();
  return recycle::ReplaceKeeping(bin, *item, d.settings->Versions, replace, kept);
}

errors::Error takeBackWrite(const Data& d, std::string_view path,
                            const std::optional<recycle::Version>& kept) {
  // Undoes a write made through replaceKeepingVersion, using the version it kept. With no version,
  // or if putting it back fails, the path is removed instead.
  if (kept && HasBin(d)) {
    const recycle::Bin bin = TrashBin(d);
    errors::Result<recycle::Item> item = recycle::ItemOf(bin, *d.user->Fs, path);
    if (item.ok() && recycle::PutBack(bin, *item, *kept).ok()) return {};
  }
  return d.user->Fs->Remove(path);
}

// Lets kept versions move along with a file or folder. It reports nothing to the caller, so
// trouble with versions does not fail the move itself.
void versionsFollow(const Data& d, std::string_view from, std::string_view to) {
  if (!HasBin(d)) return;
  const recycle::Bin bin = TrashBin(d);
  auto src = recycle::ItemOf(bin, *d.user->Fs, from);
  auto dst = recycle::ItemOf(bin, *d.user->Fs, to);
  if (!src.ok() || !dst.ok()) return;
  // Whatever kept versions the destination had belong to content the move replaced.
  if (errors::Error err = bin.store->MoveVersions(src->root_path, dst->root_path); !err.ok()) {
    log::Print("versions: " + src->root_path + " -> " + dst->root_path + ": " + err.message());
  }
}

HandlerResult trashListHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  if (!d.user->Perm.Delete) return Refuse(Refusal::kForbidden);
  if (!HasBin(d)) return Refuse(Refusal::kNotFound);
  const recycle::Bin bin = TrashBin(d);
  auto entries = bin.store->Entries(d.user->ID);
  if (!entries.ok()) return Mapped(entries.error(), ErrorSite::kServer);
  const std::uint64_t days = d.settings->Trash.RetentionDays;
  json::array items;
  std::uint64_t total = 0;
  for (const recycle::TrashEntry& e : *entries) {
    // Counts all of the user's entries, including those whose "path" is empty below because they
    // lie outside the current view.
    total += e.Size;
    json::object item;
    item["id"] = e.Id;
    item["path"] = recycle::ViewPathOf(bin, *d.user->Fs, e.Path).value_or("");
    // Taken from the stored path, so an entry still has a name when its "path" is empty.
    item["name"] = slashpath::Base(e.Path);
    item["isDir"] = e.IsDir;
    item["size"] = e.Size;
    item["deleted"] = strings::FormatRfc3339(e.Deleted);
    // Zero days means no expiry and gives an empty string. With 30 days, 30 * 86400 = 2592000
    // seconds are added to the time of deletion.
    item["expires"] =
        days == 0
            ? std::string()
            : strings::FormatRfc3339(e.Deleted + static_cast<std::int64_t>(days) * kSecondsPerDay);
    items.push_back(std::move(item));
  }
  json::object out;
  out["items"] = std::move(items);
  out["size"] = total;
  out["maxBytes"] = d.settings->Trash.MaxBytesPerUser;
  return renderJSON(w, r, out);
}

HandlerResult trashRestoreHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  if (!HasBin(d)) return Refuse(Refusal::kNotFound);
  std::string_view rest = r.Path();
  constexpr std::string_view kRestore = "/restore";
  if (!rest.starts_with('/') || !rest.ends_with(kRestore)) return Refuse(Refusal::kNotFound);
  // Takes off the leading slash and the suffix: "/ab12/restore" has 13 characters, so 13 - 1 - 8 =
  // 4 are kept from index 1, which is "ab12".
  rest = rest.substr(1, rest.size() - 1 - kRestore.size());
  std::optional<recycle::TrashEntry> entry = OwnEntry(d, rest);
  if (!entry) return Refuse(Refusal::kNotFound);
  const recycle::Bin bin = TrashBin(d);
  const fileutils::BasePathFs& fs = *d.user->Fs;
  // Judged by the user's scope, rights and rules as they are now, not as they were.
  std::optional<std::string> at = recycle::ViewPathOf(bin, fs, entry->Path);
  // An entry outside the user's scope, or one that would be the root of it, cannot be restored.
  if (!at || *at == "/") return Refuse(Refusal::kForbidden);
  if (Decision may = MayCreate(d.user->Perm, d, *at); !may.allowed()) return may.refusal();
  // The trailing slash tests the rules that apply below a folder, which may forbid its contents
  // while allowing the folder itself.
  if (entry->IsDir && !d.Check(*at + "/")) return Refuse(Refusal::kForbidden);
  const std::string target = files::addVersionSuffix(*at, fs);
  // The suffix can give a name other than the one checked above, so the rules are applied again to
  // the final target.
  if (!d.Check(target) || (entry->IsDir && !d.Check(target + "/"))) {
    return Refuse(Refusal::kForbidden);
  }
  auto item = recycle::ItemOf(bin, fs, target);
  if (!item.ok()) return Refuse(Refusal::kForbidden);
  if (errors::Error err = recycle::Restore(bin, *entry, *item); !err.ok()) return Mapped(err);
  json::object out;
  // Tells the client where the entry ended up, which may differ from the path shown in the list.
  out["path"] = target;
  return renderJSON(w, r, out);
}

HandlerResult trashDeleteHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  if (!d.user->Perm.Delete) return Refuse(Refusal::kForbidden);
  if (!HasBin(d)) return Refuse(Refusal::kNotFound);
  const recycle::Bin bin = TrashBin(d);
  std::string_view rest = r.Path();
  // No id means emptying the caller's whole trash; Entries is asked by user id, so other users'
  // entries are not touched.
  if (rest.empty() || rest == "/") {
    auto entries = bin.store->Entries(d.user->ID);
    if (!entries.ok()) return Mapped(entries.error(), ErrorSite::kServer);
    for (const recycle::TrashEntry& e : *entries) {
      // Stops at the first failure. Entries purged before it stay purged, and a repeated request
      // goes on with what is left.
      if (errors::Error err = PurgeWithHooks(d, bin, e); !err.ok()) return Mapped(err);
    }
    NoContent(w);
    return {};
  }
  if (!rest.starts_with('/')) return Refuse(Refusal::kNotFound);
  // A path such as "/ab12/restore" still has a slash after the first is cut off, so OwnEntry turns
  // it down.
  std::optional<recycle::TrashEntry> entry = OwnEntry(d, rest.substr(1));
  if (!entry) return Refuse(Refusal::kNotFound);
  if (errors::Error err = PurgeWithHooks(d, bin, *entry); !err.ok()) return Mapped(err);
  NoContent(w);
  return {};
}

}  // namespace dirvane::web

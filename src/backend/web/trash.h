// The trash and the kept versions as the API offers them: deleting into the trash, keeping a
// file's content while it is overwritten, versions that follow a move, and the routes of
// /api/trash and /api/versions.
#ifndef DIRVANE_BACKEND_WEB_TRASH_H_
#define DIRVANE_BACKEND_WEB_TRASH_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"
#include "backend/fileutils/progress.h"
#include "backend/recycle/store.h"
#include "backend/recycle/trash.h"
#include "backend/web/data.h"

namespace dirvane::web {

// The run's trash as this request sees it.
recycle::Bin TrashBin(const Data& d);

// Whether a delete of the request's user goes into the trash: it is on, there is one for this
// run, and `permanent` is not asked.
bool trashTakes(const Data& d, bool permanent);

// Deletes `path` of the request's user inside the delete hooks: into the user's trash when the
// settings have it on and `permanent` is not asked, else for good, with the file's versions,
// reporting to `progress` (which may also stop it). Entries pushed over the user's size limit
// then go for good, each inside the purge hooks.
errors::Error deleteResource(const Data& d, const std::string& path, bool permanent,
                             fileutils::Progress* progress = nullptr);

// Runs `replace`, which overwrites the file at `path` of the request's user, keeping the old
// content as a version (recycle::ReplaceKeeping). `kept`, when given, receives that version.
errors::Error replaceKeepingVersion(const Data& d, std::string_view path,
                                    const std::function<errors::Error()>& replace,
                                    std::optional<recycle::Version>* kept = nullptr);
// Takes back a write of `path` refused after it was done (by its after-commands): the content
// it replaced comes back when it was kept, otherwise the written file goes.
errors::Error takeBackWrite(const Data& d, std::string_view path,
                            const std::optional<recycle::Version>& kept);

// After a successful move of `from` to `to` (paths of the request's user): the versions of the
// file, or of the files below the folder, follow it.
void versionsFollow(const Data& d, std::string_view from, std::string_view to);

// GET /api/trash.
HandlerResult trashListHandler(http::ResponseWriter& w, http::Request& r, Data& d);
// POST /api/trash/{id}/restore.
HandlerResult trashRestoreHandler(http::ResponseWriter& w, http::Request& r, Data& d);
// DELETE /api/trash and /api/trash/{id}.
HandlerResult trashDeleteHandler(http::ResponseWriter& w, http::Request& r, Data& d);

// GET, POST and DELETE /api/versions/{path}.
HandlerResult versionsGetHandler(http::ResponseWriter& w, http::Request& r, Data& d);
HandlerResult versionsPostHandler(http::ResponseWriter& w, http::Request& r, Data& d);
HandlerResult versionsDeleteHandler(http::ResponseWriter& w, http::Request& r, Data& d);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_TRASH_H_

// The resource endpoints below /api/resources and /api/usage: read, upload or create, save,
// delete, copy/rename/move, and disk usage. The handlers that touch cached previews are made
// with the file cache they clear.
#ifndef DIRVANE_BACKEND_WEB_RESOURCE_H_
#define DIRVANE_BACKEND_WEB_RESOURCE_H_

#include <string>
#include <string_view>

#include "backend/diskcache/diskcache.h"
#include "backend/errors/errors.h"
#include "backend/files/file_info.h"
#include "backend/fileutils/base_fs.h"
#include "backend/tasks/tasks.h"
#include "backend/web/data.h"

namespace dirvane::web {

HandlerResult resourceGetHandler(http::ResponseWriter& w, http::Request& r, Data& d);
// Removals and copies or moves that take long become tasks of `registry` (see web/tasks.h).
HandleFunc resourceDeleteHandler(diskcache::Interface* file_cache, tasks::Registry* registry);
HandleFunc resourcePostHandler(diskcache::Interface* file_cache);
HandlerResult resourcePutHandler(http::ResponseWriter& w, http::Request& r, Data& d);
HandleFunc resourcePatchHandler(diskcache::Interface* file_cache, tasks::Registry* registry);
// Clears the cached previews of a file, thumbnail first.
errors::Error delThumbs(diskcache::Interface* cache, const files::FileInfo& file);

// Writes the request body to `path` (see files::writeFile) and sets the ETag from the written
// file. `written` tells the caller whether the new file took the target's place.
errors::Error writeRequestBody(const fileutils::BasePathFs& fs, std::string_view path,
                               http::Request& r, http::ResponseWriter& w, bool* written);

// The checks of a copy ("copy") or a move ("rename") of `src` to `dst` that follow the
// destination's decoding and the test for an existing destination: the override right when
// `override` is asked, and for a folder no hidden entry carried away from its rules nor a
// destination the rules hide. A status of 0 lets it go on.
HandlerResult checkCopyOrMove(const Data& d, std::string_view action, const std::string& src,
                              const std::string& dst, bool override);

// The copy or move itself, inside its hooks, judged by MayPerform once they ran, keeping the
// content of a file it overwrites as a version and taking a moved file's versions along.
errors::Error copyOrMove(const Data& d, diskcache::Interface* cache, const std::string& action,
                         const std::string& src, const std::string& dst);

HandlerResult diskUsage(http::ResponseWriter& w, http::Request& r, Data& d);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_RESOURCE_H_

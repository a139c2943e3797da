// The resource endpoints below /api/resources and /api/usage: read, upload or create, save,
// delete, copy/rename/move, and disk usage. The handlers that touch cached previews are made
// with the file cache they clear.
#ifndef DIRVANE_BACKEND_WEB_RESOURCE_H_
#define DIRVANE_BACKEND_WEB_RESOURCE_H_

#include <string>
#include <string_view>

#include "backend/diskcache/diskcache.h"
#include "backend/errors/errors.h"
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
HandlerResult diskUsage(http::ResponseWriter& w, http::Request& r, Data& d);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_RESOURCE_H_

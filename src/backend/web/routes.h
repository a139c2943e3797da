// The single HTTP handler the server serves: the route table below the base URL, the
// security header on routed answers, the health check, and the index page for everything
// else.
#ifndef DIRVANE_BACKEND_WEB_ROUTES_H_
#define DIRVANE_BACKEND_WEB_ROUTES_H_

#include <memory>
#include <string>

#include "backend/decoder/pool.h"
#include "backend/diskcache/diskcache.h"
#include "backend/errors/errors.h"
#include "backend/fileutils/protected_paths.h"
#include "backend/http/response.h"
#include "backend/img/img.h"
#include "backend/sandbox/sandbox.h"
#include "backend/settings/settings.h"
#include "backend/storage/storage.h"

namespace dirvane::web {

// Builds the handler. `server` is the run's effective record (one trailing "/" of its
// BaseURL is dropped); `assets_dir` is the front-end directory; `protected_paths`, the server's
// own files that every request refuses whatever the rules say. The error is always empty.
errors::Result<std::shared_ptr<const http::HttpHandler>> NewHandler(
    std::shared_ptr<img::Service> img_svc, std::shared_ptr<diskcache::Interface> file_cache,
    std::shared_ptr<storage::Storage> store, settings::Server server, std::string assets_dir,
    std::shared_ptr<const fileutils::ProtectedPaths> protected_paths = nullptr,
    std::shared_ptr<sandbox::Runtime> sandbox = nullptr,
    std::shared_ptr<decoder::Pool> decoders = nullptr);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_ROUTES_H_

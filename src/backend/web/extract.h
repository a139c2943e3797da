// Unpacking and making archives on the server: POST /api/extract/{archive} unpacks into a new
// folder, POST /api/compress/{archive} packs a selection into a new archive. Both run as tasks
// when they take long (web/tasks.h) and answer {"path": ...} with what they made when quick.
#ifndef DIRVANE_BACKEND_WEB_EXTRACT_H_
#define DIRVANE_BACKEND_WEB_EXTRACT_H_

#include <memory>

#include "backend/tasks/tasks.h"
#include "backend/web/data.h"

namespace dirvane::web {

HandleFunc extractHandler(std::shared_ptr<tasks::Registry> registry);
HandleFunc compressHandler(std::shared_ptr<tasks::Registry> registry);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_EXTRACT_H_

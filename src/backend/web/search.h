// GET /api/search/<path>: the names below a directory that match a query, answered as a JSON
// array of {"dir", "path"} written while the walk goes on.
#ifndef DIRVANE_BACKEND_WEB_SEARCH_H_
#define DIRVANE_BACKEND_WEB_SEARCH_H_

#include "backend/web/handlers.h"

#endif  // DIRVANE_BACKEND_WEB_SEARCH_H_

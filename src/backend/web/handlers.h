// The route handlers, one function per route of the table in routes.cpp. Each has the
// pipeline's signature and is registered through `handle`.
#ifndef DIRVANE_BACKEND_WEB_HANDLERS_H_
#define DIRVANE_BACKEND_WEB_HANDLERS_H_

#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/web/data.h"

namespace dirvane::web {

// The signature every route handler has.
using RouteHandler = HandlerResult(http::ResponseWriter&, http::Request&, Data&);

RouteHandler LoginHandler;
RouteHandler SignupHandler;
RouteHandler RenewHandler;
RouteHandler usersGetHandler;
RouteHandler userPostHandler;
RouteHandler userPutHandler;
RouteHandler userGetHandler;
RouteHandler userDeleteHandler;
RouteHandler shareListHandler;
RouteHandler shareGetsHandler;
RouteHandler sharePostHandler;
RouteHandler shareDeleteHandler;
RouteHandler settingsGetHandler;
RouteHandler settingsPutHandler;
RouteHandler previewHandler;
RouteHandler commandsHandler;
RouteHandler searchHandler;
RouteHandler publicDlHandler;
RouteHandler publicShareHandler;

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_HANDLERS_H_

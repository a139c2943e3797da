// The route handlers, one function per route of the table in http.cpp. Each has the
// pipeline's signature and is registered through `handle`.
#ifndef DIRVANE_BACKEND_HTTP_HANDLERS_H_
#define DIRVANE_BACKEND_HTTP_HANDLERS_H_

#include "backend/http/data.h"
#include "backend/http/request.h"
#include "backend/http/response.h"

namespace dirvane::http {

// The signature every route handler has.
using RouteHandler = HandlerResult(ResponseWriter&, Request&, Data&);

RouteHandler StaticHandler;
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
// Answers every path no route matches.
RouteHandler IndexHandler;

}  // namespace dirvane::http

#endif  // DIRVANE_BACKEND_HTTP_HANDLERS_H_

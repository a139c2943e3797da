// The route handlers, one function per route of the table in routes.cpp. Each has the
// pipeline's signature, with what its guard hands it, and is registered through `handle`.
#ifndef DIRVANE_BACKEND_WEB_HANDLERS_H_
#define DIRVANE_BACKEND_WEB_HANDLERS_H_

#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/web/data.h"
#include "backend/web/guards.h"
#include "backend/web/public.h"

namespace dirvane::web {

// The signature of a route handler behind withUser, withAdmin or withPermShare, or no guard.
using RouteHandler = HandlerResult(http::ResponseWriter&, http::Request&, Data&);
// Behind withSelfOrAdmin: the user the path names.
using UserRouteHandler = HandlerResult(http::ResponseWriter&, http::Request&, Data&, UserId);
// Behind withHashFile: the shared item.
using SharedFileRouteHandler = HandlerResult(http::ResponseWriter&, http::Request&, Data&,
                                             SharedFile&);

RouteHandler LoginHandler;
RouteHandler SignupHandler;
RouteHandler RenewHandler;
RouteHandler usersGetHandler;
RouteHandler userPostHandler;
UserRouteHandler userPutHandler;
UserRouteHandler userGetHandler;
UserRouteHandler userDeleteHandler;
RouteHandler shareListHandler;
RouteHandler shareGetsHandler;
RouteHandler sharePostHandler;
RouteHandler shareDeleteHandler;
RouteHandler sharePutHandler;
RouteHandler settingsGetHandler;
RouteHandler settingsPutHandler;
RouteHandler commandsHandler;
RouteHandler searchHandler;
SharedFileRouteHandler publicDlHandler;
SharedFileRouteHandler publicShareHandler;

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_HANDLERS_H_

#include "backend/http/handlers.h"

// Handlers whose features are not built yet answer 501 through the pipeline; each is
// replaced by its real implementation as that feature lands.

namespace dirvane::http {
namespace {

HandlerResult NotImplemented() { return {501, {}}; }

}  // namespace
HandlerResult StaticHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult usersGetHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult userPostHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult userPutHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult userGetHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult userDeleteHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult shareListHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult shareGetsHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult sharePostHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult shareDeleteHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult settingsGetHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult settingsPutHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult previewHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult commandsHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult searchHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult publicDlHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }
HandlerResult publicShareHandler(ResponseWriter&, Request&, Data&) { return NotImplemented(); }

// The front-end page is not served yet; unmatched paths answer 404 until it is.
HandlerResult IndexHandler(ResponseWriter&, Request&, Data&) { return {404, {}}; }

}  // namespace dirvane::http

#include "backend/web/handlers.h"

// Handlers whose features are not built yet answer 501 through the pipeline; each is
// replaced by its real implementation as that feature lands.

namespace dirvane::web {
namespace {

HandlerResult NotImplemented() { return {501, {}}; }

}  // namespace
HandlerResult usersGetHandler(http::ResponseWriter&, http::Request&, Data&) {
  return NotImplemented();
}
HandlerResult userPostHandler(http::ResponseWriter&, http::Request&, Data&) {
  return NotImplemented();
}
HandlerResult userPutHandler(http::ResponseWriter&, http::Request&, Data&) {
  return NotImplemented();
}
HandlerResult userGetHandler(http::ResponseWriter&, http::Request&, Data&) {
  return NotImplemented();
}
HandlerResult userDeleteHandler(http::ResponseWriter&, http::Request&, Data&) {
  return NotImplemented();
}
HandlerResult settingsGetHandler(http::ResponseWriter&, http::Request&, Data&) {
  return NotImplemented();
}
HandlerResult settingsPutHandler(http::ResponseWriter&, http::Request&, Data&) {
  return NotImplemented();
}
HandlerResult commandsHandler(http::ResponseWriter&, http::Request&, Data&) {
  return NotImplemented();
}

}  // namespace dirvane::web

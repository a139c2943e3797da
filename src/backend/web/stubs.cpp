#include "backend/web/handlers.h"

// Handlers whose features are not built yet answer 501 through the pipeline; each is
// replaced by its real implementation as that feature lands.

namespace dirvane::web {
namespace {

HandlerResult NotImplemented() { return {501, {}}; }

}  // namespace

HandlerResult searchHandler(http::ResponseWriter&, http::Request&, Data&) {
  return NotImplemented();
}

}  // namespace dirvane::web

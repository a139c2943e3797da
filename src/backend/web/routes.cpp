/*
 * Builds the server's one HTTP handler out of a fixed route table and the services its routes
 * share. A request passes the host check first, then loses the base URL, then reaches the router,
 * which sets the security header and picks the route. Table rows are wrapped by handle, which gets
 * the store, the settings and the prefix to strip, while the health check is registered bare.
 * Services are set up before the table is built, because handlers take pointers to them, and the
 * finished handler keeps those services alive.
 */
#include "backend/web/routes.h"

#include <utility>
#include <vector>

#include "backend/http/router.h"
#include "backend/log/log.h"
#include "backend/web/auth.h"
#include "backend/web/data.h"
#include "backend/web/dav.h"
#include "backend/web/dav_locks.h"
#include "backend/web/extract.h"
#include "backend/web/handlers.h"
#include "backend/web/hosts.h"
#include "backend/web/page.h"
#include "backend/web/preview.h"
#include "backend/web/public.h"
#include "backend/web/raw.h"
#include "backend/web/resource.h"
#include "backend/web/security_policy.h"
#include "backend/web/share.h"
#include "backend/web/static.h"
#include "backend/web/tasks.h"
#include "backend/web/trash.h"
#include "backend/web/tus.h"
#include "backend/web/users.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

struct RouteRow {
  std::vector<std::string> methods;  // empty: any method
  http::PathMatch match;
  // A view, so it has to point at text that outlives the row; the table uses literals. A part such
  // as {id:[0-9]+} takes digits only, so /api/users/abc does not match that row.
  std::string_view pattern;
  std::string_view strip;  // prefix removed before the handler runs
  HandleFunc handler;
};

// Tried in this order; the first route matching path and method wins.
std::vector<RouteRow> RouteTable(diskcache::Interface* file_cache,
                                 const fileutils::BasePathFs& assets,
                                 const PreviewServices& preview,
                                 const std::shared_ptr<tasks::Registry>& registry,
                                 dav::LockManager* locks, const std::shared_ptr<TusService>& tus) {
  // Rows can overlap: "/api/shares" begins with "/api/share", so the exact row stands ahead of the
  // prefix one. "/dav" and "/dav/" are separate rows so that a name merely starting with those
  // letters, such as /davies, is not taken for the share.
  constexpr http::PathMatch kExact = http::PathMatch::kExact;
  constexpr http::PathMatch kPrefix = http::PathMatch::kPrefix;
  return {
      {{}, kPrefix, "/static", "/static/", StaticHandler(assets)},
      {{}, kExact, "/dav", "/dav", davHandler(locks, file_cache)},
      {{}, kPrefix, "/dav/", "/dav", davHandler(locks, file_cache)},
      {{}, kExact, "/api/login", "", LoginHandler},
      {{}, kExact, "/api/signup", "", SignupHandler},
      {{}, kExact, "/api/renew", "", withUser(RenewHandler)},
      {{"GET"}, kExact, "/api/users", "", withAdmin(usersGetHandler)},
      {{"POST"}, kExact, "/api/users", "", withAdmin(userPostHandler)},
      {{"PUT"}, kExact, "/api/users/{id:[0-9]+}", "", withSelfOrAdmin(userPutHandler)},
      {{"GET"}, kExact, "/api/users/{id:[0-9]+}", "", withSelfOrAdmin(userGetHandler)},
      {{"DELETE"}, kExact, "/api/users/{id:[0-9]+}", "", withSelfOrAdmin(userDeleteHandler)},
      {{"GET"}, kPrefix, "/api/resources", "/api/resources", withUser(resourceGetHandler)},
      {{"DELETE"},
       kPrefix,
       "/api/resources",
       "/api/resources",
       withUser(resourceDeleteHandler(file_cache, registry.get()))},
      {{"POST"},
       kPrefix,
       "/api/resources",
       "/api/resources",
       withUser(resourcePostHandler(file_cache))},
      {{"PUT"}, kPrefix, "/api/resources", "/api/resources", withUser(resourcePutHandler)},
      {{"PATCH"},
       kPrefix,
       "/api/resources",
       "/api/resources",
       withUser(resourcePatchHandler(file_cache, registry.get()))},
      {{"GET"}, kPrefix, "/api/usage", "/api/usage", withUser(diskUsage)},
      {{"GET"}, kExact, "/api/trash", "", withUser(trashListHandler)},
      {{"POST"}, kPrefix, "/api/trash/", "/api/trash", withUser(trashRestoreHandler)},
      {{"DELETE"}, kPrefix, "/api/trash", "/api/trash", withUser(trashDeleteHandler)},
      {{"GET"}, kPrefix, "/api/versions", "/api/versions", withUser(versionsGetHandler)},
      {{"POST"}, kPrefix, "/api/versions", "/api/versions", withUser(versionsPostHandler)},
      {{"DELETE"}, kPrefix, "/api/versions", "/api/versions", withUser(versionsDeleteHandler)},
      {{}, kPrefix, "/api/tus", "/api/tus", withTusHeaders(withUser(tusHandler(tus)))},
      {{"GET"}, kExact, "/api/tasks", "", withUser(tasksListHandler(registry))},
      {{"GET"}, kPrefix, "/api/tasks/", "/api/tasks", withUser(taskGetHandler(registry))},
      {{"DELETE"}, kPrefix, "/api/tasks/", "/api/tasks", withUser(taskDeleteHandler(registry))},
      {{"POST"}, kPrefix, "/api/extract", "/api/extract", withUser(extractHandler(registry))},
      {{"POST"}, kPrefix, "/api/compress", "/api/compress", withUser(compressHandler(registry))},
      {{"GET"}, kExact, "/api/shares", "/api/shares", withPermShare(shareListHandler)},
      {{"GET"}, kPrefix, "/api/share", "/api/share", withPermShare(shareGetsHandler)},
      {{"POST"}, kPrefix, "/api/share", "/api/share", withPermShare(sharePostHandler)},
      {{"DELETE"}, kPrefix, "/api/share", "/api/share", withPermShare(shareDeleteHandler)},
      {{"PUT"}, kPrefix, "/api/share", "/api/share", withPermShare(sharePutHandler)},
      {{"GET"}, kExact, "/api/settings", "", withAdmin(settingsGetHandler)},
      {{"PUT"}, kExact, "/api/settings", "", withAdmin(settingsPutHandler)},
      {{"GET"}, kPrefix, "/api/raw", "/api/raw", withUser(rawHandler)},
      {{"GET"},
       kPrefix,
       "/api/preview/{size}/{path:.*}",
       "/api/preview",
       withUser(previewHandler(preview))},
      {{"GET"}, kPrefix, "/api/command", "/api/command", withUser(commandsHandler)},
      {{"GET"}, kPrefix, "/api/search", "/api/search", withUser(searchHandler)},
      {{"GET"}, kPrefix, "/api/public/dl", "/api/public/dl/", withHashFile(publicDlHandler)},
      {{"GET"},
       kPrefix,
       "/api/public/preview/{size}/{rest:.*}",
       "/api/public/preview/",
       publicPreviewHandler(preview)},
      {{"GET"},
       kPrefix,
       "/api/public/share",
       "/api/public/share/",
       withHashFile(publicShareHandler)},
  };
}

http::HttpHandler SecurityHeaders(http::HttpHandler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Set before the handler runs, because headers have to be in place by the time the handler
    // writes its status.
    w.Header().Set("Content-Security-Policy", kSecurityPolicy);
    next(w, r);
  };
}

// Touches neither the store nor a user, so it tells only that the process answers requests.
void Health(http::ResponseWriter& w, http::Request&) {
  w.WriteHeader(200);
  (void)w.Write(R"({"status":"OK"})");
}

}  // namespace

// Fails only when a route cannot be registered. Trouble with the proxies, the stored tasks or
// resumable uploads is logged and the server starts without them. The store is dereferenced here
// and must not be null.
errors::Result<std::shared_ptr<const http::HttpHandler>> NewHandler(
    std::shared_ptr<img::Service> img_svc, std::shared_ptr<diskcache::Interface> file_cache,
    std::shared_ptr<storage::Storage> store, settings::Server server, std::string assets_dir,
    std::shared_ptr<const fileutils::ProtectedPaths> protected_paths,
    std::shared_ptr<sandbox::Runtime> sandbox, std::shared_ptr<decoder::Pool> decoders) {
  // Has to come before the next statement, which moves the path away.
  reportMissingAssets(assets_dir);
  const fileutils::BasePathFs assets(std::move(assets_dir));
  // Takes off one slash, so "/files/" becomes "/files" and "/" becomes empty. The paths left after
  // stripping then keep the leading slash that the route patterns begin with.
  if (server.BaseURL.ends_with('/')) server.BaseURL.pop_back();
  // From here on the settings are shared and read-only; `server` has been moved from, so later
  // code reads `run`.
  auto run = std::make_shared<const settings::Server>(std::move(server));
  if (errors::Error bad = ApplyTrustedProxies(*store); !bad.ok()) log::Print(bad.message());

  http::Router router;
  router.Use(SecurityHeaders);
  // The error is carried into the loop below, where a failure here keeps the table's rows from
  // being registered.
  errors::Error err = router.Handle(http::PathMatch::kExact, "/health", {}, Health);
  PreviewServices preview;
  preview.img_svc = img_svc;
  preview.file_cache = file_cache;
  preview.decoders = std::move(decoders);
  // One registry serves the file operations and the task routes, so work started by a delete, copy
  // or extraction can be listed and cancelled under /api/tasks.
  auto registry = std::make_shared<tasks::Registry>(store->Tasks);
  if (errors::Error bad = registry->Recover(); !bad.ok()) {
    log::Print("failed to read the stored tasks: " + bad.message());
  }
  // Both WebDAV rows get this same manager, so a lock does not depend on which of the two patterns
  // matched.
  auto locks = davlocks::NewLockManager(store->DavLocks);
  // Stays null without an upload store or when the service fails to start. The /api/tus route is
  // registered even then, and its handler is given the null pointer.
  std::shared_ptr<TusService> tus;
  if (store->Uploads != nullptr) {
    errors::Result<std::shared_ptr<TusService>> started =
        TusService::Start(store->Uploads, run->Root);
    if (started.ok()) {
      tus = *started;
    } else {
      log::Print("resumable uploads are off: " + started.error().message());
    }
  }
  // The table takes bare pointers to the cache and the lock manager, and some handlers one to the
  // registry. They stay valid because the final handler holds the owners.
  for (const RouteRow& row :
       RouteTable(file_cache.get(), assets, preview, registry, locks.get(), tus)) {
    // Stops at the first failure, so the error returned below is that one and not the result of a
    // later row.
    if (!err.ok()) break;
    err = router.Handle(
        row.match, row.pattern, row.methods,
        handle(row.handler, std::string(row.strip), store, run, protected_paths, sandbox));
  }
  // The table is fixed, so a pattern that does not compile is a programming error.
  if (!err.ok()) return err;
  // Paths that no route takes go to the index page's handler, with nothing stripped and the same
  // wrapping as the table's rows.
  router.NotFound(handle(IndexHandler(assets), "", store, run, protected_paths, sandbox));

  // Registration ends here: the router becomes const and shared, so copies of the handler use one
  // router instead of duplicating it.
  auto routed = std::make_shared<const http::Router>(std::move(router));
  // The handler owns the services its routes use.
  http::HttpHandler root = stripPrefix(
      run->BaseURL, [routed, img_svc, file_cache, registry, locks, tus](
                        http::ResponseWriter& w, http::Request& r) { routed->ServeHTTP(w, r); });
  // Wrapped last and so run first: the host is judged before the base URL is stripped, for the
  // health check as well.
  root = RefuseUnknownHosts(store, run->Address, std::move(root));
  return std::make_shared<const http::HttpHandler>(std::move(root));
}

}  // namespace dirvane::web

/*
 * Wraps a handler into the pipeline that serves a request and decides which paths that request may
 * see. Each call fills a fresh Data from one settings snapshot and from pointers to objects the
 * closure owns, then hands it to the handler. SetUser has to run before the path checks can count
 * the user's rules and view. Check and MayRefuseWithin both join a share's root to the path first,
 * so they judge the same file. Protected files are refused by name in CheckInScope and through
 * links by the view SetUser builds.
 */
#include "backend/web/data.h"

#include <utility>

#include "backend/fileutils/partial.h"
#include "backend/fileutils/slashpath.h"
#include "backend/http/text.h"
#include "backend/log/log.h"
#include "backend/share/access.h"
#include "backend/web/utils.h"

namespace dirvane::web {

void Data::SetUser(users::User u) {
  if (u.Fs != nullptr) {
    const bool widen = settings != nullptr && settings->AllowLinksInRoot && server != nullptr;
    const bool protect = protected_paths != nullptr && !protected_paths->empty();
    // The server's own files are refused by their names (Check); a link to one has another
    // name, so the view itself refuses to follow it there.
    if (widen || protect) {
      // The user's view is shared and const, so changes go into a new object. The link boundary is
      // applied first and the protected set on top of it, so a widened view still refuses links to
      // the server's own files.
      fileutils::BasePathFs view = widen ? u.Fs->WithLinkBoundary(server->Root) : *u.Fs;
      u.Fs =
          std::make_shared<const fileutils::BasePathFs>(view.WithProtectedPaths(protected_paths));
    }
  }
  user = std::move(u);
}

errors::Error Data::RunHook(const runner::Runner::Operation& operation, std::string_view event,
                            std::string_view path, std::string_view destination,
                            const users::User& hook_user) const {
  if (hook_user.Fs != nullptr) {
    // Deleting and renaming act on the entry itself, a link included, never on its target.
    const bool own_entry = event == "delete" || event == "rename";
    DV_RETURN_IF_ERROR(hook_user.Fs->CheckInside(path, !own_entry));
    // Checked before the runner is called, so a destination outside the view stops the hooks as
    // well as the operation.
    if (!destination.empty()) DV_RETURN_IF_ERROR(hook_user.Fs->CheckInside(destination, false));
  }
  return runner.RunHook(operation, event, path, destination, hook_user);
}

bool Data::Check(std::string_view path) const {
  if (!share_root.empty()) {
    const std::string joined = share::JoinToRoot(share_root, path);
    // A joined path that leaves the share is refused here, even where the owner's own rules would
    // allow it.
    return fileutils::slashpath::Within(share_root, joined) && CheckInScope(joined);
  }
  return CheckInScope(path);
}

bool Data::CheckInScope(std::string_view path) const {
  static const std::vector<rules::Rule> kNoRules;
  const std::string canonical = rules::CanonicalPath(path);
  // Only the last name counts: a file inside a folder with such a name passes this test, while a
  // trailing slash on the name itself does not hide it.
  if (fileutils::IsPartialName(fileutils::slashpath::Base(canonical))) return false;
  // The view maps the path to the host as it will be opened, so the comparison holds for
  // every scope below the root.
  if (protected_paths != nullptr && !protected_paths->empty() && user.has_value() &&
      user->Fs != nullptr && protected_paths->Refuses(user->Fs->RealPath(canonical))) {
    return false;
  }
  const std::vector<rules::Rule>& global = settings != nullptr ? settings->GetRules() : kNoRules;
  if (!user.has_value()) return rules::Allowed(path, false, global, kNoRules);
  return rules::Allowed(path, user->HideDotfiles, global, user->GetRules(), user->Username);
}

bool Data::MayRefuseWithin(std::string_view view_path) const {
  const std::string joined =
      share_root.empty() ? std::string(view_path) : share::JoinToRoot(share_root, view_path);
  const std::string_view path = joined;
  // Any rule gives true, even one on /elsewhere when the question is about /docs. A needless true
  // only costs the caller path-by-path tests; a wrong false would skip them.
  if (settings != nullptr && !settings->GetRules().empty()) return true;
  if (user.has_value()) {
    if (user->HideDotfiles || !user->GetRules().empty()) return true;
    if (protected_paths != nullptr && user->Fs != nullptr &&
        protected_paths->AnyWithin(user->Fs->RealPath(rules::CanonicalPath(path)))) {
      return true;
    }
  }
  return false;
}

http::HttpHandler handle(HandleFunc fn, std::string prefix, std::shared_ptr<storage::Storage> store,
                         std::shared_ptr<const settings::Server> server,
                         std::shared_ptr<const fileutils::ProtectedPaths> protected_paths,
                         std::shared_ptr<sandbox::Runtime> sandbox) {
  http::HttpHandler pipeline = [fn = std::move(fn), store = std::move(store),
                                server = std::move(server),
                                protected_paths = std::move(protected_paths),
                                sandbox = std::move(sandbox)](http::ResponseWriter& w,
                                                              http::Request& r) {
    w.Header().Set("Cache-Control", "no-cache, no-store, must-revalidate");

    // The runner and the record share this one snapshot, so the whole request sees the same
    // settings even if they are replaced meanwhile.
    errors::Result<std::shared_ptr<const settings::Settings>> loaded = store->Settings->GetShared();
    // Kept for existing clients: see docs/BEHAVIOUR.md, "A failed settings load ends the process".
    if (!loaded.ok()) log::Fatal("ERROR: couldn't get settings: " + loaded.error().message());
    std::shared_ptr<const settings::Settings> current = std::move(loaded).value();

    Data data;
    data.runner.Enabled = server->EnableExec;
    data.runner.Settings = current;
    data.runner.Sandbox = sandbox.get();
    data.sandbox = sandbox.get();
    data.settings = current;
    data.server = server.get();
    data.store = store.get();
    data.protected_paths = protected_paths.get();

    HandlerResult result = fn(w, r, data);

    // An error with status 0 is logged too, but the handler has already answered, so nothing more
    // is sent.
    if (result.status >= 400 || !result.err.ok()) {
      log::Print(r.Path() + ": " + std::to_string(result.status) + " " + ClientIP(r) + " " +
                 result.err.message());
    }
    if (result.status != 0) {
      std::string body = std::to_string(result.status);
      body.push_back(' ');
      body.append(http::StatusText(result.status));
      if (result.show_error && !result.err.ok()) body.append(": " + result.err.message());
      body.push_back('\n');
      http::HeaderMap& h = w.Header();
      // A length the handler set belonged to a body that is not sent; this answer has its own,
      // such as "404 Not Found" and a newline.
      h.Del("Content-Length");
      h.Set("Content-Type", "text/plain; charset=utf-8");
      h.Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(result.status);
      (void)w.Write(body);
    }
  };
  return stripPrefix(std::move(prefix), std::move(pipeline));
}

}  // namespace dirvane::web

// The request pipeline: the per-request record every API and page handler receives, the
// handler convention, and `handle`, which loads the settings for each request, runs the
// handler, logs failures and writes the plain-text status answer.
#ifndef DIRVANE_BACKEND_WEB_DATA_H_
#define DIRVANE_BACKEND_WEB_DATA_H_

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/files/file_info.h"
#include "backend/fileutils/protected_paths.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/rules/rule.h"
#include "backend/runner/runner.h"
#include "backend/sandbox/sandbox.h"
#include "backend/settings/settings.h"
#include "backend/storage/storage.h"
#include "backend/users/users.h"

namespace dirvane::web {

// What a handler gives back: status 0 means it wrote the whole answer itself; any other
// status asks the pipeline to answer with that status as plain text. A set error is logged.
struct HandlerResult {
  int status = 0;
  errors::Error err;
  // Whether the status body also shows the client `err`'s message. Only for refusals of what
  // the client sent that it can correct (an expression that does not compile), whose message
  // holds nothing but its own input and the reason.
  bool show_error = false;
};

// The per-request record.
struct Data : files::Checker {
  // This request's hook runner (enabled by the run's EnableExec, with this request's
  // settings).
  ::dirvane::runner::Runner runner;
  // The settings as this request found them; shared with other requests, so never changed.
  std::shared_ptr<const ::dirvane::settings::Settings> settings;
  // The effective server options of the run.
  const ::dirvane::settings::Server* server = nullptr;
  storage::Storage* store = nullptr;
  // The authenticated user, set by the guard that checks the token. What other guards find
  // (a target user's ID, a shared file) they hand their handler as a parameter.
  std::optional<users::User> user;
  // The server's own files below the root (database, cache, logs); null when there are none.
  const fileutils::ProtectedPaths* protected_paths = nullptr;
  // The command sandbox of the run and its per-user cap; null when commands were never set up.
  sandbox::Runtime* sandbox = nullptr;
  // For a public request, the shared item's path in its owner's scope; the paths of the
  // re-rooted view are joined to it before they are judged, so the owner's rules see the
  // same files as they do for the owner. Empty otherwise.
  std::string share_root;

  // The global rules of the settings.
  const std::vector<rules::Rule>& GetRules() const { return settings->GetRules(); }
  // Creates the home directory of a new user, as the settings do.
  errors::Result<std::string> MakeUserDir(std::string_view username, std::string_view user_scope,
                                          std::string_view server_root,
                                          bool scope_is_default = false,
                                          std::span<const std::string> taken = {}) const {
    return settings->MakeUserDir(username, user_scope, server_root, scope_is_default, taken);
  }
  // Makes `u` this request's user. With the settings' AllowLinksInRoot, the user's links may
  // lead anywhere below the server root.
  void SetUser(users::User u);
  // Runs `operation` inside the hook commands of `event` (see runner::Runner::RunHook). The
  // hooks are handed host paths, which they open as the host does, so a path whose links
  // lead out of the user's view fails (ErrLinkOutside) before anything runs.
  errors::Error RunHook(const runner::Runner::Operation& operation, std::string_view event,
                        std::string_view path, std::string_view destination,
                        const users::User& hook_user) const;
  // Whether this request's user may see `path` at all. Never: a file still being written,
  // and the server's own files (`protected_paths`, found through the user's view). Otherwise
  // their dot-file preference, then the global rules and their own, the last matching rule
  // deciding. Without a user only the global rules apply.
  // With `share_root` set, `path` is first joined to it.
  bool Check(std::string_view path) const override;
  // Whether Check could refuse anything at or below the directory `path` other than files
  // still being written; false lets a caller skip testing the tree's paths one by one.
  bool MayRefuseWithin(std::string_view path) const override;

 private:
  // Check for a path of the user's own scope.
  bool CheckInScope(std::string_view path) const;
};

using HandleFunc = std::function<HandlerResult(http::ResponseWriter&, http::Request&, Data&)>;

// Wraps `fn` in the pipeline, behind stripPrefix(prefix). A failure to load the settings
// ends the process. `protected_paths` and `sandbox`, when set, are handed to every request's
// record.
http::HttpHandler handle(HandleFunc fn, std::string prefix, std::shared_ptr<storage::Storage> store,
                         std::shared_ptr<const settings::Server> server,
                         std::shared_ptr<const fileutils::ProtectedPaths> protected_paths = nullptr,
                         std::shared_ptr<sandbox::Runtime> sandbox = nullptr);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_DATA_H_

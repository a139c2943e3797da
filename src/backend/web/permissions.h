// The permission checks of the routes, apart from the handlers that act on them: each takes the
// caller's rights, what the request names and, where paths count, the access rules (a
// files::Checker), and gives the verdict. The handlers call them before they touch anything, so
// a unit test can name the cause of each refusal.
#ifndef DIRVANE_BACKEND_WEB_PERMISSIONS_H_
#define DIRVANE_BACKEND_WEB_PERMISSIONS_H_

#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/files/file_info.h"
#include "backend/share/share.h"
#include "backend/users/users.h"
#include "backend/web/guards.h"

namespace dirvane::web {

// GET /api/raw and /api/preview: the download right. Without it the answer is 202 with no
// content, kept for existing clients.
Decision MayDownload(const users::Permissions& perm);

// GET /api/public/dl: a link passes on no more than its owner holds, so the owner needs the
// download right (403).
Decision OwnerMayDownload(const users::Permissions& owner);

// POST /api/resources: the create right, and a path the rules show (403).
Decision MayCreate(const users::Permissions& perm, const files::Checker& rules,
                   std::string_view path);

// POST onto a target that exists: "override" asked (409 without), and the modify right (403).
Decision MayReplace(const users::Permissions& perm, bool override_asked);

// PUT /api/resources: the modify right and a path the rules show (403); a directory's path is
// not saved as a file (405).
Decision MaySave(const users::Permissions& perm, const files::Checker& rules,
                 std::string_view path);

// PROPPATCH on WebDAV: the modify right and a path the rules show (403), for a folder (the
// scope's root among them) as for a file.
Decision MayEditProperties(const users::Permissions& perm, const files::Checker& rules,
                           std::string_view path);

// DELETE /api/resources: the delete right, and never the scope's root (403).
Decision MayDelete(const users::Permissions& perm, std::string_view path);

// PATCH /api/resources, before anything is looked at: both paths must be ones the rules show
// (403) — the destination as far as it decoded — then the destination must have decoded (its
// mapped status), and neither may be the scope's root (403).
Decision MayMoveBetween(const files::Checker& rules, std::string_view source,
                        const errors::Result<std::string>& destination);

// PATCH with "override": the modify right (403).
Decision MayOverride(const users::Permissions& perm, bool override_asked);

// The PATCH action itself, judged once its before-hooks have run: "copy" needs the create right
// and "rename" the rename right (ErrPermissionDenied); any other action is unsupported (an
// error wrapping ErrInvalidRequestParams).
errors::Error MayPerform(const users::Permissions& perm, std::string_view action);

// DELETE and PUT /api/share/{hash}: the link's owner or an administrator (403).
Decision MayChangeLink(const users::User& caller, const share::Link& link);

// The terminal: commands are on, and the program is one the user may execute (their execute
// right and command list). Refused commands get "Command not allowed.", never a status.
bool CommandAllowed(bool commands_on, const users::User& user, std::string_view program);

// PUT /api/users/{id}: what the caller may change. `whole_record` replaces every field, for
// administrators only; otherwise `fields` are the field names to change (users::FieldNameOf).
// A caller who is no administrator may not change the fields kept for administrators
// (users::IsNonModifiableForNonAdmin: name, scope, permissions, ...) nor, while their password
// is locked, the password (403).
Decision MayChangeUser(const users::User& caller, bool whole_record,
                       const std::vector<std::string>& fields);

// GET /api/users/{id}: the user as `caller` may see them: never the password hash, and the scope
// only for an administrator.
users::User AsSeenBy(const users::User& caller, users::User user);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_PERMISSIONS_H_

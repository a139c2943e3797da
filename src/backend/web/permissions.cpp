/*
 * Judges what a caller asks for from the arguments alone; nothing here keeps state between calls.
 * The rules get each path as it came, while the test for the scope's root reduces it first. Where
 * several causes apply, the order of the tests picks the refusal the client gets, so reordering
 * them changes answers. No check calls another: a move, for one, needs MayMoveBetween, MayOverride
 * and MayPerform each to agree.
 */
#include "backend/web/permissions.h"

#include <utility>

#include "backend/rules/rule.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

// Whether `path` names the scope's root in any of its spellings ("", "/", "//", "/a/..").
bool NamesRoot(std::string_view path) { return rules::CanonicalPath(path) == "/"; }

}  // namespace

Decision MayDownload(const users::Permissions& perm) {
  if (!perm.Download) return Refuse(Refusal::kNoDownloadRight);
  return Decision::Allow();
}

Decision OwnerMayDownload(const users::Permissions& owner) {
  // Without this, a user without the download right could download anything by sharing it and
  // fetching the link.
  // Deliberate: see docs/BEHAVIOUR.md, "Public downloads need the owner's download right".
  if (!owner.Download) return Refuse(Refusal::kForbidden);
  return Decision::Allow();
}

Decision MayCreate(const users::Permissions& perm, const files::Checker& rules,
                   std::string_view path) {
  if (!perm.Create || !rules.Check(path)) return Refuse(Refusal::kForbidden);
  return Decision::Allow();
}

Decision MayReplace(const users::Permissions& perm, bool override_asked) {
  // Comes before the right, so a caller with neither override nor the modify right gets the
  // conflict, not the 403.
  if (!override_asked) return Refuse(Refusal::kExists);
  if (!perm.Modify) return Refuse(Refusal::kForbidden);
  return Decision::Allow();
}

Decision MaySave(const users::Permissions& perm, const files::Checker& rules,
                 std::string_view path) {
  if (!perm.Modify || !rules.Check(path)) return Refuse(Refusal::kForbidden);
  // Comes last, so a hidden directory such as "/secret/" answers 403 and not 405.
  if (path.ends_with('/')) return Refuse(Refusal::kNotOffered);
  return Decision::Allow();
}

Decision MayEditProperties(const users::Permissions& perm, const files::Checker& rules,
                           std::string_view path) {
  if (!perm.Modify || !rules.Check(path)) return Refuse(Refusal::kForbidden);
  return Decision::Allow();
}

Decision MayDelete(const users::Permissions& perm, std::string_view path) {
  // The path is reduced before it is compared: "/docs/.." becomes "/" and is refused, which a
  // comparison of the raw text would miss.
  if (NamesRoot(path) || !perm.Delete) return Refuse(Refusal::kForbidden);
  return Decision::Allow();
}

Decision MayMoveBetween(const files::Checker& rules, std::string_view source,
                        const errors::Result<std::string>& destination) {
  // A destination that did not decode holds no string to read, so the rules are asked about an
  // empty path in its place.
  const std::string_view dst = destination.ok() ? std::string_view(*destination) : "";
  if (!rules.Check(source) || !rules.Check(dst)) return Refuse(Refusal::kForbidden);
  if (!destination.ok()) return Mapped(destination.error());
  // Must follow the decode error: the empty path put in for a failed decode also names the root
  // and would turn that error into a 403.
  if (NamesRoot(source) || NamesRoot(dst)) return Refuse(Refusal::kForbidden);
  return Decision::Allow();
}

Decision MayOverride(const users::Permissions& perm, bool override_asked) {
  if (override_asked && !perm.Modify) return Refuse(Refusal::kForbidden);
  return Decision::Allow();
}

errors::Error MayPerform(const users::Permissions& perm, std::string_view action) {
  if (action == "copy") return perm.Create ? errors::Error() : errors::ErrPermissionDenied;
  if (action == "rename") return perm.Rename ? errors::Error() : errors::ErrPermissionDenied;
  // Wrapping keeps the sentinel as the cause, from which errToStatus gets 400, while the message
  // names the action.
  return errors::Error::Wrap("unsupported action " + std::string(action) + ": " +
                                 errors::ErrInvalidRequestParams.message(),
                             errors::ErrInvalidRequestParams);
}

Decision MayChangeLink(const users::User& caller, const share::Link& link) {
  if (link.UserID != caller.ID && !caller.Perm.Admin) return Refuse(Refusal::kForbidden);
  return Decision::Allow();
}

bool CommandAllowed(bool commands_on, const users::User& user, std::string_view program) {
  return commands_on && user.CanExecute(program);
}

Decision MayChangeUser(const users::User& caller, bool whole_record,
                       const std::vector<std::string>& fields) {
  if (caller.Perm.Admin) return Decision::Allow();
  if (whole_record) return Refuse(Refusal::kForbidden);
  // One refused field refuses the whole change: with {"Locale", "Perm"} the first passes and the
  // second ends the loop.
  for (const std::string& field : fields) {
    if (field == "Password" && caller.LockPassword) return Refuse(Refusal::kForbidden);
    if (users::IsNonModifiableForNonAdmin(field)) return Refuse(Refusal::kForbidden);
  }
  return Decision::Allow();
}

users::User AsSeenBy(const users::User& caller, users::User user) {
  // Neither passwords nor their hashes ever leave the server.
  user.Password.clear();
  // Callers are not compared with the user, so even someone reading their own record gets an empty
  // scope.
  if (!caller.Perm.Admin) user.Scope.clear();
  return user;
}

}  // namespace dirvane::web

// The "hook" method: an external command decides, and may create or update the user.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "backend/auth/auther.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"
#include "backend/process/process.h"
#include "backend/strings/strings.h"

namespace dirvane::auth {
namespace {

// Splits at every occurrence of `sep`; neighbouring separators give empty words.
std::vector<std::string> SplitAt(std::string_view s, char sep) {
  // The result has at least one word, since the text after the last separator is added even when
  // empty: "a  b" gives "a", "", "b", and "" gives a single empty word. RunCommand can therefore
  // count on words[0].
  std::vector<std::string> words;
  while (true) {
    const std::size_t at = s.find(sep);
    words.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return words;
    s.remove_prefix(at + 1);
  }
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces "$NAME" and "${NAME}" with lookup(NAME). A "$" that starts neither form stays.
template <typename Lookup>
std::string Expand(std::string_view word, const Lookup& lookup) {
  std::string out;
  out.reserve(word.size());
  // Looked-up values go straight to the output and are not scanned again, so a "$" inside a value
  // stays as it is. In "${A}x" the brace closes at 3, the name is the one character at 2, and
  // setting i to 3 lets the loop go on at "x".
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '$' || i + 1 == word.size()) {
      out.push_back(word[i]);
      continue;
    }
    if (word[i + 1] == '{') {
      const std::size_t close = word.find('}', i + 2);
      // An unclosed "${" or an empty "${}" is no reference. Just the "$" is copied here, and the
      // following turns of the loop copy the rest unchanged.
      if (close == std::string_view::npos || close == i + 2) {
        out.push_back('$');
        continue;
      }
      out.append(lookup(word.substr(i + 2, close - i - 2)));
      i = close;
      continue;
    }
    std::size_t end = i + 1;
    while (end < word.size() && IsNameChar(word[end])) ++end;
    if (end == i + 1) {
      out.push_back('$');
      continue;
    }
    out.append(lookup(word.substr(i + 1, end - i - 1)));
    // Steps back by one because the loop adds one: in "$A-b" the name ends at 2, i becomes 1, and
    // the next character read is "-".
    i = end - 1;
  }
  return out;
}

// The server's environment with the login's credentials in place of any inherited ones.
std::vector<std::string> HookEnvironment(const hookCred& cred) {
  std::vector<std::string> env;
  for (std::string& entry : process::Environ()) {
    // The "=" belongs to the prefix, so a variable such as USERNAME_X is kept. Leaving the
    // inherited entries in would give the child two values under one name.
    if (entry.starts_with("USERNAME=") || entry.starts_with("PASSWORD=")) continue;
    env.push_back(std::move(entry));
  }
  env.push_back("USERNAME=" + cred.Username);
  env.push_back("PASSWORD=" + cred.Password);
  return env;
}

}  // namespace

// Exact, case-sensitive match. GetValues uses it to drop unknown keys, which matters beyond
// tidiness because SaveUser draws a conclusion from the number of stored fields.
bool hookFields::IsValid(std::string_view key) const {
  for (std::string_view valid : validHookFields) {
    if (key == valid) return true;
  }
  return false;
}

// The default stands in for a missing key only. A key sent with nothing after the "=" gives an
// empty string, so a hook can blank a setting this way.
std::string hookFields::GetString(std::string_view key, std::string_view def) const {
  auto it = Values.find(key);
  return it == Values.end() ? std::string(def) : it->second;
}

// A key that is present counts as true only for the exact text "true"; "True", "1" or an empty
// value give false even where the default is true.
bool hookFields::GetBoolean(std::string_view key, bool def) const {
  auto it = Values.find(key);
  return it == Values.end() ? def : it->second == "true";
}

// Unlike GetString, a blank value falls back to the default, so a hook cannot empty the list with
// "user.commands=". Two spaces in a row yield an empty element.
std::vector<std::string> hookFields::GetArray(std::string_view key,
                                              std::vector<std::string> def) const {
  auto it = Values.find(key);
  if (it == Values.end() || strings::TrimSpace(it->second).empty()) return def;
  return SplitAt(it->second, ' ');
}

errors::Result<users::User> HookAuth::Auth(const Request& request, users::Store& users,
                                           const settings::Settings& settings,
                                           const settings::Server& server) {
  errors::Result<std::string> body = request.body();
  if (!body.ok()) return ErrPermission;
  hookCred cred;
  if (!jsoncodec::DecodeText(*body, &cred).ok()) return ErrPermission;

  // RunCommand, SaveUser and GetUser work from these members, so they must be set before the
  // command runs. The pointers refer to the caller's objects and are good only for the length of
  // this call, and a second login on the same object would overwrite them.
  Users = &users;
  Settings = &settings;
  Server = &server;
  Cred = std::move(cred);

  DV_ASSIGN_OR_RETURN(std::string action, RunCommand());
  if (action == "auth") return SaveUser();
  if (action == "pass") {
    // Here the hook leaves the decision to the stored password. Whatever the reason the record
    // could not be read, the caller gets the same ErrPermission as for a wrong password, and the
    // password goes through a users routine on both paths.
    errors::Result<users::User> user = Users->Get(Server->Root, Cred.Username);
    if (!user.ok()) {
      users::SpendPwdCheck(Cred.Password);
      return ErrPermission;
    }
    if (!users::CheckPwd(Cred.Password, user->Password)) return ErrPermission;
    return user;
  }
  if (action == "block") return ErrPermission;
  // An answer without "hook.action" ends here too, with an empty action. This is an ordinary error
  // rather than ErrPermission, so a broken hook can be told from a refused login.
  return errors::Error::Message("invalid hook action: " + action);
}

errors::Result<std::string> HookAuth::RunCommand() {
  // Splitting comes before expansion, so a password with spaces remains one argument. There is no
  // quoting: a quote mark in the command is an ordinary character.
  std::vector<std::string> words = SplitAt(Command, ' ');
  auto lookup = [this](std::string_view name) -> std::string {
    if (name == "USERNAME") return Cred.Username;
    if (name == "PASSWORD") return Cred.Password;
    // The view points into the middle of a word and has no terminating zero, so getenv needs a
    // copy. An unset variable expands to nothing.
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? value : "";
  };
  // The program itself is taken literally.
  for (std::size_t i = 1; i < words.size(); ++i) words[i] = Expand(words[i], lookup);

  process::ProcessSpec launch;
  launch.argv = std::move(words);
  launch.env = HookEnvironment(Cred);
  launch.stdin_mode = process::Stdio::kNull;
  launch.stdout_mode = process::Stdio::kPipe;
  launch.stderr_mode = process::Stdio::kNull;
  DV_ASSIGN_OR_RETURN(std::string output, process::Output(std::move(launch)));

  // Must come before the action is read, since it replaces Fields as a whole and leaves nothing
  // from an earlier run.
  GetValues(output);
  return Fields.GetString("hook.action", "");
}

void HookAuth::GetValues(std::string_view output) {
  std::string text;
  text.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    // Drops the "\r" of a "\r\n" pair only.
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    text.push_back(output[i]);
  }

  hookFields fields;
  for (const std::string& line : SplitAt(text, '\n')) {
    // The first "=" divides key from value, so values may contain more of them: " user.scope =
    // /a=b" gives "user.scope" and "/a=b". Lines without one are skipped, and a repeated key keeps
    // its last value.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = strings::TrimSpace(std::string_view(line).substr(0, eq));
    if (!fields.IsValid(key)) continue;
    fields.Values.insert_or_assign(
        std::string(key), std::string(strings::TrimSpace(std::string_view(line).substr(eq + 1))));
  }
  Fields = std::move(fields);
}

errors::Result<users::User> HookAuth::SaveUser() {
  errors::Result<users::User> found = Users->Get(Server->Root, Cred.Username);
  if (!found.ok() && !errors::IsNotExist(found.error())) return found.error();

  if (found.ok()) {
    users::User stored = std::move(found).value();
    const bool password_matches = users::CheckPwd(Cred.Password, stored.Password);
    // Only "hook.action" set and the same password: the stored record already says it all.
    if (Fields.Values.size() <= 1 && password_matches) return stored;
    users::User updated = GetUser(stored);
    if (!password_matches) {
      DV_ASSIGN_OR_RETURN(updated.Password, users::HashPwd(Cred.Password));
    }
    DV_RETURN_IF_ERROR(Users->Update(updated));
    return updated;
  }

  DV_ASSIGN_OR_RETURN(std::string hash, users::HashPwd(Cred.Password));
  users::User fresh;
  fresh.Username = Cred.Username;
  fresh.Password = std::move(hash);
  // The defaults are copied as everywhere else; GetUser then rebuilds the record from the hook's
  // fields and leaves the date format (like the rules) empty whatever the defaults say.
  Settings->Defaults.Apply(&fresh);
  users::User user = GetUser(fresh);

  // A scope the hook reported is the administrator's choice; one left to the defaults gets a
  // home folder of its own when home folders are on.
  const bool scope_is_default = !Fields.Values.contains("user.scope");
  std::vector<std::string> taken;
  if (scope_is_default && Settings->CreateUserDir) {
    DV_ASSIGN_OR_RETURN(taken, settings::TakenScopes(*Users));
  }
  errors::Result<std::string> home =
      Settings->MakeUserDir(user.Username, user.Scope, Server->Root, scope_is_default, taken);
  if (!home.ok()) {
    // The message names the directory given back, which is empty on failure; the cause is
    // kept for whoever inspects the error.
    return errors::Error::Wrap("user: failed to mkdir user home dir: []", home.error());
  }
  user.Scope = std::move(home).value();
  log::Print("user: " + user.Username + ", home dir: [" + user.Scope + "].");
  if (errors::Error err = Users->Save(user); !err.ok()) {
    Settings->DropNewUserDir(user.Scope, Server->Root, scope_is_default);
    return err;
  }
  return user;
}

// Starts from an empty User and fills it from the hook's fields, with base for what the hook
// leaves out. A member not assigned here falls back to its initial value even when a stored user
// is updated, so a new setting that should survive needs its own line.
users::User HookAuth::GetUser(const users::User& base) const {
  users::User u;
  u.LockPassword = true;
  u.ID = base.ID;
  u.Username = base.Username;
  u.Password = base.Password;

  u.Perm.Admin = Fields.GetBoolean("user.perm.admin", base.Perm.Admin);
  // An administrator gets all eight permissions, and single permission fields from the hook are
  // not looked at. If the hook sends only "user.perm.admin=false" for a stored administrator, the
  // other seven come from the stored record and stay as they were.
  if (u.Perm.Admin) {
    u.Perm = users::Permissions{true, true, true, true, true, true, true, true};
  } else {
    u.Perm.Execute = Fields.GetBoolean("user.perm.execute", base.Perm.Execute);
    u.Perm.Create = Fields.GetBoolean("user.perm.create", base.Perm.Create);
    u.Perm.Rename = Fields.GetBoolean("user.perm.rename", base.Perm.Rename);
    u.Perm.Modify = Fields.GetBoolean("user.perm.modify", base.Perm.Modify);
    u.Perm.Delete = Fields.GetBoolean("user.perm.delete", base.Perm.Delete);
    u.Perm.Share = Fields.GetBoolean("user.perm.share", base.Perm.Share);
    u.Perm.Download = Fields.GetBoolean("user.perm.download", base.Perm.Download);
  }

  u.Scope = Fields.GetString("user.scope", base.Scope);
  u.Locale = Fields.GetString("user.locale", base.Locale);
  u.ViewMode = Fields.GetString("user.viewMode", base.ViewMode);
  u.Sorting.By = Fields.GetString("user.sorting.by", base.Sorting.By);
  u.SingleClick = Fields.GetBoolean("user.singleClick", base.SingleClick);
  u.Sorting.Asc = Fields.GetBoolean("user.sorting.asc", base.Sorting.Asc);
  u.HideDotfiles = Fields.GetBoolean("user.hideDotfiles", base.HideDotfiles);
  u.Commands = Fields.GetArray("user.commands", base.Commands);
  return u;
}

}  // namespace dirvane::auth

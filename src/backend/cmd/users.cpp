#include "backend/cmd/users.h"

#include <CLI/CLI.hpp>
#include <boost/json/array.hpp>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <map>

#include "backend/cmd/commands.h"
#include "backend/cmd/files.h"
#include "backend/cmd/flags.h"
#include "backend/cmd/tabwriter.h"
#include "backend/log/log.h"
#include "backend/users/username.h"

namespace dirvane::cmd {

namespace json = boost::json;

namespace {

constexpr char kBackupFile[] = "users.backup.json";

std::string Text(bool b) { return b ? "true" : "false"; }

void Must(const errors::Error& err) {
  if (!err.ok()) log::Fatal(err.message());
}

template <typename T>
T Must(errors::Result<T> r) {
  if (!r.ok()) log::Fatal(r.error().message());
  return std::move(*r);
}

// The hash of the password `arg` gives, which must have the installation's minimum length.
std::string hashPassword(const std::string& arg, std::uint64_t minimum) {
  std::string password = Must(readPassword(arg));
  if (password.empty()) log::Fatal("password is empty");
  Must(users::CheckPasswordLength(password, minimum));
  return Must(users::HashPwd(password));
}

// Presents a user's current values as defaults, so that getUserDefaults can lay the given flags
// over them. usersUpdate copies the same seven fields back; a field added in one place must be
// added in the other, or its flag has no effect on an update.
settings::UserDefaults defaultsOf(const users::User& u) {
  settings::UserDefaults d;
  d.Scope = u.Scope;
  d.Locale = u.Locale;
  d.ViewMode = u.ViewMode;
  d.SingleClick = u.SingleClick;
  d.Perm = u.Perm;
  d.Sorting = u.Sorting;
  d.Commands = u.Commands;
  return d;
}

void usersAdd(const CLI::App& cmd, const std::vector<std::string>& args, pythonData& data) {
  Flags flags(&cmd);
  settings::Settings set = Must(data.store->Settings->Get());
  Must(getUserDefaults(flags, &set.Defaults, false));
  users::User user;
  user.Username = Must(users::CleanUsername(args[0]));
  Must(users::CheckUsernameFree(*data.store->Users, user.Username));
  user.Password = hashPassword(args[1], set.MinimumPasswordLength);
  user.LockPassword = mustGetBool(flags, "lockPassword");
  set.Defaults.Apply(&user);
  user.ID = 0;
  user.Rules.clear();
  settings::Server server = Must(data.store->Settings->GetServer());
  // Without --scope the account's scope is the default's, which becomes a home folder of its
  // own when home folders are on; a scope given is the administrator's choice.
  const bool scope_is_default = !flags.Changed("scope");
  std::vector<std::string> taken;
  if (scope_is_default && set.CreateUserDir)
    taken = Must(settings::TakenScopes(*data.store->Users));
  user.Scope =
      Must(set.MakeUserDir(user.Username, user.Scope, server.Root, scope_is_default, taken));
  if (errors::Error err = data.store->Users->Save(user); !err.ok()) {
    set.DropNewUserDir(user.Scope, server.Root, scope_is_default);
    Must(err);
  }
  printUsers(std::cout, {user});
}

void usersUpdate(const CLI::App& cmd, const std::vector<std::string>& args, pythonData& data) {
  Flags flags(&cmd);
  std::string password = mustGetString(flags, "password");
  std::string username = mustGetString(flags, "username");
  users::User user = Must(data.store->Users->Get("", parseUserIdentifier(args[0])));
  settings::UserDefaults d = defaultsOf(user);
  Must(getUserDefaults(flags, &d, false));
  user.Scope = d.Scope;
  user.Locale = d.Locale;
  user.ViewMode = d.ViewMode;
  user.SingleClick = d.SingleClick;
  user.Perm = d.Perm;
  user.Sorting = d.Sorting;
  user.Commands = d.Commands;
  // Only an explicit --lockPassword changes the lock: an update of the locale must not unlock a
  // password the administrator locked.
  if (flags.Changed("lockPassword")) user.LockPassword = mustGetBool(flags, "lockPassword");
  if (!username.empty() && username != user.Username) {
    user.Username = Must(users::CleanUsername(username));
    Must(users::CheckUsernameFree(*data.store->Users, user.Username, user.ID));
  }
  if (!password.empty()) {
    user.Password =
        hashPassword(password, Must(data.store->Settings->GetShared())->MinimumPasswordLength);
  }
  Must(data.store->Users->Update(user));
  printUsers(std::cout, {user});
}

void usersRm(const CLI::App&, const std::vector<std::string>& args, pythonData& data) {
  Must(data.store->Users->Delete(parseUserIdentifier(args[0])));
  std::cout << "user deleted successfully\n";
}

// Serves both 'find' and 'ls': one argument looks up a single user, none lists all of them. The
// argument limits set at registration decide which branch each command reaches.
void findUsers(const CLI::App&, const std::vector<std::string>& args, pythonData& data) {
  std::vector<users::User> list;
  if (!args.empty()) {
    list.push_back(Must(data.store->Users->Get("", parseUserIdentifier(args[0]))));
  } else {
    list = Must(data.store->Users->Gets(""));
  }
  printUsers(std::cout, list);
}

json::value usersJson(const std::vector<users::User>& list) {
  json::array arr;
  for (const users::User& u : list) arr.push_back(users::ToJson(u));
  return arr;
}

void usersExport(const CLI::App&, const std::vector<std::string>& args, pythonData& data) {
  Must(marshal(args[0], usersJson(Must(data.store->Users->Gets("")))));
}

errors::Result<std::vector<users::User>> readUsersFile(const std::string& path) {
  DV_ASSIGN_OR_RETURN(json::value v, unmarshal(path));
  if (v.is_null()) return std::vector<users::User>();
  if (!v.is_array()) return errors::Error::Message(path + ": the file must hold a list of users");
  std::vector<users::User> list;
  for (const json::value& item : v.get_array()) {
    users::User u;
    if (errors::Error err = users::Decode(item, &u); !err.ok()) {
      return errors::Error::Message(path + ": " + err.message());
    }
    // Every entry is checked before anything is stored.
    if (errors::Error err = users::ValidRules(u); !err.ok()) {
      return errors::Error::Wrap(path + ": user \"" + u.Username + "\": " + err.message(), err);
    }
    DV_RETURN_IF_ERROR(u.Clean(""));
    list.push_back(std::move(u));
  }
  return list;
}

// Decides, for every entry of an import in file order, whether it comes in as a new user (ID 0)
// or replaces the stored user of its ID, and refuses the whole import when any entry cannot be
// stored: the check runs on a model of the user base before anything is written, so that a
// conflict in the tenth entry does not leave nine entries imported.
errors::Error planImport(std::vector<users::User>& list, const std::vector<users::User>& stored,
                         bool overwrite, bool replace) {
  // The model is kept in two maps, name by ID and ID by name, which must change together so that
  // every later entry is checked against the effect of the earlier ones.
  std::map<std::uint64_t, std::string> names_by_id;
  std::map<std::string, std::uint64_t> ids_by_name;
  for (const users::User& u : stored) {
    // A replacing import keeps only the first user.
    if (replace && u.ID != 1) continue;
    names_by_id[u.ID] = u.Username;
    ids_by_name[u.Username] = u.ID;
  }
  // Users that are still to be given an ID are told apart by numbers no stored user has.
  std::uint64_t fresh = UINT64_MAX;
  for (users::User& u : list) {
    auto existing = names_by_id.find(u.ID);
    // The entry becomes a new user when it has no ID, when its ID is unknown, or when the import
    // replaces everyone but user 1.
    if (u.ID == 0 || existing == names_by_id.end() || (replace && u.ID != 1)) {
      u.ID = 0;
      // Catches a name held by a stored user and a name used twice in the file. This holds even
      // with --overwrite: an entry without an ID can't take over an existing user by name.
      if (ids_by_name.count(u.Username) > 0) return errors::ErrExist;
      names_by_id[fresh] = u.Username;
      ids_by_name[u.Username] = fresh--;
      continue;
    }
    // From here on the entry has the ID of a user in the model, which may be changed only when one
    // of the two flags allows it.
    if (!overwrite && !replace) {
      return errors::Error::Message("user " + std::to_string(u.ID) + " is already registred");
    }
    if (u.Username != existing->second) {
      if (auto holder = ids_by_name.find(u.Username); holder != ids_by_name.end()) {
        // The name goes to an entry earlier in the file that has no ID yet.
        if (holder->second > fresh) return errors::ErrExist;
        return errors::Error::Message(
            "can't import user with ID " + std::to_string(u.ID) + " and username \"" + u.Username +
            "\" because the username is already registred with the user " +
            std::to_string(holder->second));
      }
      // The old name is released before it is overwritten, so a later entry can take it. With
      // --overwrite and stored users 2 "bob" and 3 "eve", a file that renames 2 to "rob" and then
      // 3 to "bob" passes; in the reverse order "bob" is still taken and the import is refused.
      ids_by_name.erase(existing->second);
      existing->second = u.Username;
      ids_by_name[u.Username] = u.ID;
    }
  }
  return {};
}

void usersImport(const CLI::App& cmd, const std::vector<std::string>& args, pythonData& data) {
  Flags flags(&cmd);
  std::vector<users::User> list = Must(readUsersFile(args[0]));
  const bool overwrite = mustGetBool(flags, "overwrite");
  const bool replace = mustGetBool(flags, "replace");
  users::Store& store = *data.store->Users;
  std::vector<users::User> old = Must(store.Gets(""));
  // Sets the ID of new entries to 0 in `list` itself, so the saves below depend on this call as
  // well as on its check.
  Must(planImport(list, old, overwrite, replace));

  if (replace) {
    // The backup must be written before the first deletion; if it fails, Must ends the command
    // with all users still in place.
    Must(marshal(kBackupFile, usersJson(old)));
    // The first user stays: the store never deletes it, and an installation without its first
    // administrator could lock everyone out. Every other user is replaced; an entry with ID 1
    // replaces the first user's record.
    for (const users::User& u : old) {
      if (u.ID == 1) continue;
      Must(store.Delete(u.ID));
    }
  }
  // Saved in file order, the order planImport checked, and after the deletions, so names of
  // removed users are free again.
  for (users::User& u : list) Must(store.Save(u));
}

errors::Error argsCheck(const CLI::App& cmd, const std::vector<std::string>& args, std::size_t min,
                        std::size_t max) {
  return checkArgs(cmd, args, min, max);
}

// The handlers index args without checking its size, so `min` must cover every position they read.
CommandRun checkedRun(PythonRun run, std::size_t min, std::size_t max) {
  CommandRun wrapped = python(std::move(run), pythonConfig{});
  return [wrapped = std::move(wrapped), min, max](const CLI::App& cmd,
                                                  const std::vector<std::string>& args) {
    if (errors::Error err = argsCheck(cmd, args, min, max); !err.ok()) log::Fatal(err.message());
    wrapped(cmd, args);
  };
}

// Variant for export and import, which take a file path: jsonYamlArg checks the arguments in place
// of a plain count.
CommandRun fileRun(PythonRun run) {
  CommandRun wrapped = python(std::move(run), pythonConfig{});
  return [wrapped = std::move(wrapped)](const CLI::App& cmd, const std::vector<std::string>& args) {
    if (errors::Error err = jsonYamlArg(args); !err.ok()) log::Fatal(err.message());
    wrapped(cmd, args);
  };
}

}  // namespace

users::UserRef parseUserIdentifier(const std::string& text) {
  std::uint64_t id = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be a number that fits 64 bits. "42" becomes ID 42, while "42a", "-5" and
  // 18446744073709551616, which is one too large, are taken as usernames. A username made only of
  // digits is therefore read as an ID.
  if (!text.empty() && res.ec == std::errc() && res.ptr == text.data() + text.size()) return id;
  return text;
}

void printUsers(std::ostream& out, const std::vector<users::User>& list) {
  TabWriter w(out);
  w << "ID\tUsername\tScope\tLocale\tV. Mode\tS.Click\tAdmin\tExecute\tCreate\tRename\tModify\t"
       "Delete\tShare\tDownload\tPwd Lock\n";
  // Each row ends in a tab, which makes the last value a padded cell too; the header has none
  // after "Pwd Lock", so that title doesn't count for the column's width. With a "false" among the
  // rows, the last column is 5 + 2 = 7 wide.
  for (const users::User& u : list) {
    w << std::to_string(u.ID) << "\t" << u.Username << "\t" << u.Scope << "\t" << u.Locale << "\t"
      << u.ViewMode << "\t" << Text(u.SingleClick) << "\t" << Text(u.Perm.Admin) << "\t"
      << Text(u.Perm.Execute) << "\t" << Text(u.Perm.Create) << "\t" << Text(u.Perm.Rename) << "\t"
      << Text(u.Perm.Modify) << "\t" << Text(u.Perm.Delete) << "\t" << Text(u.Perm.Share) << "\t"
      << Text(u.Perm.Download) << "\t" << Text(u.LockPassword) << "\t\n";
  }
  // The writer only buffers until now, because column widths depend on all rows; without this call
  // nothing would be printed.
  w.Flush();
}

void AddUsersCommands(CLI::App& root, RunTable& runs) {
  CLI::App* group = addCommandGroup(root, "users", "Users management utility");

  CLI::App* add = group->add_subcommand("add", "Create a new user");
  add->footer(
      "Create a new user and add it to the database. Give \"-\" as the password to read\n"
      "it from standard input, where other local users cannot see it. The user-related\n"
      "flags override the defaults of 'dirvane config set' for this user only.");
  add->fallthrough();
  addPositionals(*add, "<username> <password>");
  // The same flags are declared for 'add' and 'update'; getUserDefaults reads them in both
  // handlers.
  addUserFlags(*add);
  runs[add] = checkedRun(usersAdd, 2, 2);

  CLI::App* update = group->add_subcommand("update", "Updates an existing user");
  update->footer(
      "Updates an existing user. Set the flags for the options you want to change;\n"
      "\"--password -\" reads the new password from standard input.");
  update->fallthrough();
  addPositionals(*update, "<id|username>");
  addStringFlag(*update, "-p,--password", "", "new password");
  addStringFlag(*update, "-u,--username", "", "new username");
  addUserFlags(*update);
  runs[update] = checkedRun(usersUpdate, 1, 1);

  CLI::App* rm = group->add_subcommand("rm", "Delete a user by username or id");
  rm->footer("Delete a user by username or id.");
  rm->fallthrough();
  addPositionals(*rm, "<id|username>");
  runs[rm] = checkedRun(usersRm, 1, 1);

  CLI::App* find = group->add_subcommand("find", "Find a user by username or id");
  find->footer("Find a user by username or id. If no flag is set, all users will be printed.");
  find->fallthrough();
  addPositionals(*find, "<id|username>");
  runs[find] = checkedRun(findUsers, 1, 1);

  CLI::App* ls = group->add_subcommand("ls", "List all users.");
  ls->fallthrough();
  addPositionals(*ls);
  runs[ls] = checkedRun(findUsers, 0, 0);

  CLI::App* exp = group->add_subcommand("export", "Export all users to a file.");
  exp->footer(
      "Export all users to a json or yaml file. Please indicate the\n"
      "path to the file where you want to write the users. The file holds\n"
      "the password hashes, so it is readable by its owner only.");
  exp->fallthrough();
  addPositionals(*exp, "<path>");
  runs[exp] = fileRun(usersExport);

  CLI::App* imp = group->add_subcommand("import", "Import users from a file");
  imp->footer(
      "Import users from a file. The path must be for a json or yaml\n"
      "file. You can use this command to import new users to your\n"
      "installation. For that, just don't place their ID on the files\n"
      "list or set it to 0. With --replace, the current users are first\n"
      "saved to users.backup.json in the working directory; the first\n"
      "user (ID 1) is kept and every other user is replaced.");
  imp->fallthrough();
  addPositionals(*imp, "<path>");
  // usersImport reads these two flags by name, so the names must match there.
  addBoolFlag(*imp, "overwrite", false, "overwrite users with the same id/username combo");
  addBoolFlag(*imp, "replace", false, "replace the entire user base");
  runs[imp] = fileRun(usersImport);
}

}  // namespace dirvane::cmd

#include "backend/cmd/rules_cmds.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "backend/cmd/commands.h"
#include "backend/cmd/flags.h"
#include "backend/log/log.h"
#include "backend/settings/settings.h"

namespace dirvane::cmd {

namespace {

void Must(const errors::Error& err) {
  if (!err.ok()) log::Fatal(err.message());
}

// Unwraps a result or ends the command with its error. The value is moved out of the by-value
// parameter, so move-only types work too.
template <typename T>
T Must(errors::Result<T> r) {
  // log::Fatal is relied on not to return: the next line dereferences the result without another
  // check.
  if (!r.ok()) log::Fatal(r.error().message());
  return std::move(*r);
}

constexpr char kUserFlagsHint[] =
    "\n\nWith -u,--username <name> or -i,--id <id> (given after 'rules' or after the\n"
    "sub-command) the user's own rules are used instead of the global ones.";

// The hook keys, for messages.
std::string hookKeys() {
  std::string out;
  for (std::string_view when : {"before_", "after_"}) {
    for (std::string_view event : settings::kHookEvents) {
      if (!out.empty()) out += ", ";
      out += std::string(when) + std::string(event);
    }
  }
  return out;
}

// The indexes, checked as whole numbers before the database is opened.
std::pair<long long, long long> indexRange(const std::vector<std::string>& args,
                                           std::size_t first) {
  // `first` is the position of the start index in args: 1 for 'cmds rm', where args[0] is the
  // event, and 0 for 'rules rm'.
  long long i = Must(parseIndex(args[first]));
  // Without an end index the range is the single entry i: 'rules rm 2' gives {2, 2} and 'rules rm
  // 2 4' gives {2, 4}. Whether the range fits the list is left to checkRange, since the list is
  // not loaded yet.
  long long j = args.size() > first + 1 ? Must(parseIndex(args[first + 1])) : i;
  return {i, j};
}

// Appends to the event's list, so the new command gets the highest position and the existing ones
// keep theirs.
void cmdsAdd(const CLI::App&, const std::vector<std::string>& args, pythonData& data) {
  settings::Settings set = Must(data.store->Settings->Get());
  std::string command;
  // The shell has already split the command into words; they are joined again with single blanks.
  // The arguments after_save, ls, -la store "ls -la" under after_save.
  for (std::size_t k = 1; k < args.size(); ++k) {
    if (k > 1) command.push_back(' ');
    command += args[k];
  }
  // operator[] creates the list when the event has no commands yet.
  set.Commands[args[0]].push_back(command);
  Must(data.store->Settings->Save(set));
  printEvents(std::cout, set.Commands);
}

void cmdsLs(const CLI::App& cmd, const std::vector<std::string>&, pythonData& data) {
  settings::Settings set = Must(data.store->Settings->Get());
  std::string event = mustGetString(Flags(&cmd), "event");
  if (event.empty()) {
    printEvents(std::cout, set.Commands);
    return;
  }
  std::map<std::string, std::vector<std::string>> two;
  // An event name stands for both of its hooks: "save" looks up before_save and after_save. A key
  // that is not in the settings gets an empty list, for which printEvents writes nothing.
  for (std::string key : {"before_" + event, "after_" + event}) {
    auto it = set.Commands.find(key);
    two[key] = it == set.Commands.end() ? std::vector<std::string>() : it->second;
  }
  printEvents(std::cout, two);
}

void cmdsRm(const CLI::App&, const std::vector<std::string>& args, pythonData& data) {
  auto [i, j] = indexRange(args, 1);
  settings::Settings set = Must(data.store->Settings->Get());
  auto it = set.Commands.find(args[0]);
  // find() is used rather than operator[], so a mistyped event is reported and no empty list is
  // created for it.
  if (it == set.Commands.end()) log::Fatal("no commands for the event \"" + args[0] + "\"");
  // A refused range ends the command here, before Save, so the stored settings keep their old
  // list.
  Must(removeRange(it->second, i, j));
  Must(data.store->Settings->Save(set));
  printEvents(std::cout, set.Commands);
}

// Picks whose rules are meant. A non-zero ID wins over a username; ID 0 counts as not given, and
// with no username either the empty alternative selects the global rules.
users::UserRef getUserIdentifier(const Flags& flags) {
  if (std::uint64_t id = mustGetUint(flags, "id"); id != 0) return id;
  if (std::string name = mustGetString(flags, "username"); !name.empty()) return name;
  return std::monostate();
}

using RuleChange = std::function<errors::Error(std::vector<rules::Rule>&)>;

// Shared body of the three rules commands: loads the rules of the user or the global ones, applies
// `change` if there is one, saves and prints. An empty `change` makes it a plain listing that
// writes nothing.
void runRules(storage::Storage& store, const Flags& flags, const RuleChange& change) {
  users::UserRef target = getUserIdentifier(flags);
  if (!std::holds_alternative<std::monostate>(target)) {
    users::User user = Must(store.Users->Get("", target));
    if (change) {
      Must(change(user.Rules));
      // Only the Rules field is named for the update, as nothing else in the loaded record was
      // changed.
      Must(store.Users->Update(user, {"Rules"}));
    }
    printRules(std::cout, user.Rules, target);
    // Returning here keeps a user's change away from the global settings below.
    return;
  }
  settings::Settings set = Must(store.Settings->Get());
  if (change) {
    Must(change(set.Rules));
    Must(store.Settings->Save(set));
  }
  printRules(std::cout, set.Rules, target);
}

void rulesLs(const CLI::App& cmd, const std::vector<std::string>&, pythonData& data) {
  // The nullptr becomes an empty std::function, which runRules tests before it saves anything.
  runRules(*data.store, Flags(&cmd), nullptr);
}

errors::Result<rules::Rule> newRule(const Flags& flags, const std::string& arg) {
  rules::Rule rule;
  rule.Allow = mustGetBool(flags, "allow");
  if (mustGetBool(flags, "regex")) {
    rule.Regex = true;
    rule.Regexp = rules::Regexp(arg);
    DV_RETURN_IF_ERROR(rule.Validate());
  } else {
    // Paths are compared in their canonical form, so the rule is stored in it: "private" or
    // "/a/../private" as given would never match and deny nothing.
    rule.Path = rules::CanonicalPath(arg);
  }
  return rule;
}

void rulesAdd(const CLI::App& cmd, const std::vector<std::string>& args, pythonData& data) {
  Flags flags(&cmd);
  rules::Rule rule = Must(newRule(flags, args[0]));
  // Capturing by reference is fine because runRules calls the function before it returns, while
  // `rule` is still alive.
  runRules(*data.store, flags, [&](std::vector<rules::Rule>& list) {
    list.push_back(rule);
    return errors::Error();
  });
}

void rulesRm(const CLI::App& cmd, const std::vector<std::string>& args, pythonData& data) {
  // The indexes are parsed here but compared with the list only inside removeRange, once runRules
  // has loaded the right one.
  auto [i, j] = indexRange(args, 0);
  runRules(*data.store, Flags(&cmd),
           [i = i, j = j](std::vector<rules::Rule>& list) { return removeRange(list, i, j); });
}

using Check = std::function<errors::Error(const CLI::App&, const std::vector<std::string>&)>;

// The arguments are checked before the wrapper opens the database.
CommandRun checkedRun(PythonRun run, Check check) {
  // The wrapper is built once, at registration; the returned function owns it and the check, so
  // both live as long as the run table entry.
  CommandRun wrapped = python(std::move(run), pythonConfig{});
  return [wrapped = std::move(wrapped), check = std::move(check)](
             const CLI::App& cmd, const std::vector<std::string>& args) {
    if (errors::Error err = check(cmd, args); !err.ok()) log::Fatal(err.message());
    wrapped(cmd, args);
  };
}

Check argCount(std::size_t min, std::size_t max) {
  return [min, max](const CLI::App& cmd, const std::vector<std::string>& args) {
    return checkArgs(cmd, args, min, max);
  };
}

// Checks the argument count, then that each argument from `first` on parses as an index. For 'cmds
// rm after_save x' with first = 1, the event is skipped and "x" is refused.
Check indexArgs(std::size_t min, std::size_t max, std::size_t first) {
  return [=](const CLI::App& cmd, const std::vector<std::string>& args) -> errors::Error {
    DV_RETURN_IF_ERROR(checkArgs(cmd, args, min, max));
    for (std::size_t k = first; k < args.size(); ++k)
      DV_RETURN_IF_ERROR(parseIndex(args[k]).error());
    return {};
  };
}

}  // namespace

// Keys come out in the map's sorted order, so the after_ hooks precede the before_ ones. A line
// reads "after_save(0): ls -la", and the 0 is the index 'cmds rm' takes.
void printEvents(std::ostream& out, const std::map<std::string, std::vector<std::string>>& map) {
  for (const auto& [key, list] : map) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      out << key << "(" << k << "): " << list[k] << "\n";
    }
  }
  out.flush();
}

void printRules(std::ostream& out, const std::vector<rules::Rule>& list,
                const users::UserRef& target) {
  if (const auto* id = std::get_if<std::uint64_t>(&target)) {
    out << "Rules for user " << *id << ":\n\n";
  } else if (const auto* name = std::get_if<std::string>(&target)) {
    out << "Rules for user " << *name << ":\n\n";
  } else {
    out << "Global Rules:\n\n";
  }
  for (std::size_t p = 0; p < list.size(); ++p) {
    const rules::Rule& r = list[p];
    out << "(" << p << ") ";
    if (r.Regex) {
      out << (r.Allow ? "Allow Regex: \t" : "Disallow Regex: \t")
          << (r.Regexp ? r.Regexp->Raw : std::string());
      // A stored rule that cannot be tested refuses everything; the listing says which it is.
      if (errors::Error err = r.Validate(); !err.ok()) out << "\t(" << err.message() << ")";
      out << "\n";
    } else {
      out << (r.Allow ? "Allow Path: \t" : "Disallow Path: \t") << r.Path << "\n";
    }
  }
  out.flush();
}

errors::Error checkRange(long long i, long long j, std::size_t size) {
  // The signs are checked first: once i >= 0 and j >= i hold, j cannot be negative and the cast to
  // unsigned keeps its value. For size 3, the range 1..2 passes and 1..3 is refused with
  // "positions go from 0 to 2"; for size 0 everything is refused.
  if (i < 0 || j < i || static_cast<unsigned long long>(j) >= size) {
    std::string range =
        size == 0 ? "the list is empty" : "positions go from 0 to " + std::to_string(size - 1);
    return errors::Error::Message("no entries from " + std::to_string(i) + " to " +
                                  std::to_string(j) + ": " + range);
  }
  return {};
}

bool isHookKey(const std::string& key) {
  for (std::string_view when : {"before_", "after_"}) {
    for (std::string_view event : settings::kHookEvents) {
      if (key == std::string(when) + std::string(event)) return true;
    }
  }
  return false;
}

void AddCmdsCommands(CLI::App& root, RunTable& runs) {
  CLI::App* group = addCommandGroup(root, "cmds", "Command runner management utility");

  CLI::App* add = group->add_subcommand("add", "Add a command to run on a specific event");
  add->footer(
      "Add a command to run on a specific event. The event is before_ or after_\n"
      "followed by save, copy, rename, upload or delete. Put \"--\" before a command\n"
      "whose words begin with a dash: dirvane cmds add after_save -- ls -la");
  // Lets options this sub-command doesn't know be matched by its parents, so their flags may also
  // follow the sub-command.
  add->fallthrough();
  addPositionals(*add, "<event> [--] <command>...");
  runs[add] = checkedRun(cmdsAdd, [](const CLI::App& cmd, const std::vector<std::string>& args) {
    // An event and at least one word are required, with no upper limit because the command may
    // have any number of words. This must precede the use of args[0].
    DV_RETURN_IF_ERROR(checkArgs(cmd, args, 2, SIZE_MAX));
    // A command under any other key would be stored and never run.
    if (!isHookKey(args[0])) {
      return errors::Error::Message("unknown event \"" + args[0] + "\": use one of " + hookKeys());
    }
    return errors::Error();
  });

  CLI::App* ls = group->add_subcommand("ls", "List all commands for each event");
  ls->footer("List all commands for each event.");
  ls->fallthrough();
  addStringFlag(*ls, "-e,--event", "", "event name, without 'before' or 'after'");
  addPositionals(*ls);
  runs[ls] = checkedRun(cmdsLs, argCount(0, 0));

  CLI::App* rm = group->add_subcommand("rm", "Removes a command from an event hooker");
  rm->footer(
      "Removes a command from an event hooker. The provided index\n"
      "is the same that's printed when you run 'cmds ls'. Note\n"
      "that after each removal/addition, the index of the\n"
      "commands change. So be careful when removing them after each\n"
      "other.\n\n"
      "You can also specify an optional parameter (index_end) so\n"
      "you can remove all commands from 'index' to 'index_end',\n"
      "including 'index_end'.");
  rm->fallthrough();
  addPositionals(*rm, "<event> <index> [index_end]");
  runs[rm] = checkedRun(cmdsRm, indexArgs(2, 3, 1));
}

void AddRulesCommands(CLI::App& root, RunTable& runs) {
  CLI::App* group = addCommandGroup(root, "rules", "Rules management utility");
  group->footer(
      "On each subcommand you'll have available at least two flags:\n"
      "\"username\" and \"id\". You must either set only one of them\n"
      "or none. If you set one of them, the command will apply to\n"
      "an user, otherwise it will be applied to the global set or\n"
      "rules.");
  // The user flags are declared once on the group; the fallthrough() of each sub-command is what
  // makes them valid after 'add', 'ls' or 'rm' as well.
  addStringFlag(*group, "-u,--username", "", "username of user to which the rules apply");
  group->add_option("-i,--id")
      ->description("id of user to which the rules apply")
      ->default_str("0")
      ->check(CLI::Validator(
          [](std::string& s) -> std::string {
            // Only a non-empty run of digits passes, so "-1", "+1" and "1x" are refused while
            // parsing. An empty string returned from a CLI11 validator means the value is
            // accepted.
            bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
            return digits ? "" : "must be a user ID (a whole number from 0 up)";
          },
          "ID"));

  CLI::App* add = group->add_subcommand("add", "Add a global rule or user rule");
  add->footer(
      "Add a global rule or user rule. A path rule applies to the path and everything\n"
      "below it; it is stored in the form paths are compared in (absolute, with \".\"\n"
      "and \"..\" resolved)." +
      std::string(kUserFlagsHint));
  add->fallthrough();
  addPositionals(*add, "<path|expression>");
  add->add_flag("-a,--allow")->description("indicates this is an allow rule")->default_str("false");
  add->add_flag("-r,--regex")->description("indicates this is a regex rule")->default_str("false");
  runs[add] = checkedRun(rulesAdd, [](const CLI::App& cmd, const std::vector<std::string>& args) {
    DV_RETURN_IF_ERROR(checkArgs(cmd, args, 1, 1));
    // The rule is built here only for its error: a bad expression is reported before the database
    // is opened, and rulesAdd builds the rule again for storing.
    return newRule(Flags(&cmd), args[0]).error();
  });

  CLI::App* ls = group->add_subcommand("ls", "List global rules or user specific rules");
  ls->footer("List global rules or user specific rules." + std::string(kUserFlagsHint));
  ls->fallthrough();
  addPositionals(*ls);
  runs[ls] = checkedRun(rulesLs, argCount(0, 0));

  CLI::App* rm = group->add_subcommand("rm", "Remove a global rule or user rule");
  rm->footer(
      "Remove a global rule or user rule. The provided index\n"
      "is the same that's printed when you run 'rules ls'. Note\n"
      "that after each removal/addition, the index of the\n"
      "rules change. So be careful when removing them after each\n"
      "other.\n\n"
      "You can also specify an optional parameter (index_end) so\n"
      "you can remove all rules from 'index' to 'index_end',\n"
      "including 'index_end'." +
      std::string(kUserFlagsHint));
  rm->fallthrough();
  addPositionals(*rm, "<index> [index_end]");
  rm->add_option("--index")->description("index of rule to remove")->required();
  runs[rm] = checkedRun(rulesRm, indexArgs(1, 2, 0));
}

}  // namespace dirvane::cmd

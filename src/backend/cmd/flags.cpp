/*
 * Declares options on a CLI11 command and reads them back by name as typed values. The options
 * bind no variable: adding one stores its name, help text and, mostly, a default text, and a
 * reader converts the given or default text once the command line has been parsed. getUserDefaults
 * builds on those readers to fill a settings record. The other helpers split a command text and
 * handle positional arguments, where a bad index, a missing password or a wrong count comes back
 * as an errors::Error.
 */
#include "backend/cmd/flags.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <iostream>

#include "backend/log/log.h"

namespace dirvane::cmd {
namespace {

// Lets the readers below use the option without a null check, since an unknown name ends in
// log::Fatal first. Names come without leading dashes, as in "perm.admin".
const CLI::Option* MustFind(const Flags& flags, std::string_view name) {
  const CLI::Option* opt = flags.Find(name);
  if (opt == nullptr) log::Fatal("flag accessed but not defined: " + std::string(name));
  return opt;
}

// Applied to default texts, which addBoolFlag writes as "true" or "false"; other text counts as
// false.
bool ParseBool(const std::string& text) { return text == "true" || text == "1"; }

}  // namespace

std::string mustGetString(const Flags& flags, std::string_view name) {
  // Called only for its check: an undeclared name must stop here, before a value is asked for.
  MustFind(flags, name);
  return flags.Value(name);
}

bool mustGetBool(const Flags& flags, std::string_view name) {
  const CLI::Option* opt = MustFind(flags, name);
  // CLI11 converts a given switch, so "--perm.share=false" yields false even though its count is
  // above zero.
  if (opt->count() > 0) return opt->as<bool>();
  return ParseBool(opt->get_default_str());
}

std::uint64_t mustGetUint(const Flags& flags, std::string_view name) {
  const CLI::Option* opt = MustFind(flags, name);
  // When the flag is repeated, the last value wins.
  std::string text = opt->count() > 0 ? opt->results().back() : opt->get_default_str();
  std::uint64_t n = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be one number: "12x" stops at the "x", short of the end, "-1" fails
  // because an unsigned from_chars takes no sign, and a value above 64 bits sets res.ec.
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    log::Fatal("invalid value \"" + text + "\" for flag --" + std::string(name));
  }
  return n;
}

std::vector<std::string> mustGetStrings(const Flags& flags, std::string_view name) {
  const CLI::Option* opt = MustFind(flags, name);
  if (opt->count() == 0) return {};
  return opt->as<std::vector<std::string>>();
}

// Takes the bare name and adds the dashes itself, while addStringFlag hands its names to CLI11 as
// written, dashes included.
void addBoolFlag(CLI::App& app, std::string_view name, bool def, std::string_view usage) {
  app.add_flag("--" + std::string(name))
      ->description(std::string(usage))
      ->default_str(def ? "true" : "false");
}

void addStringFlag(CLI::App& app, std::string_view names, std::string_view def,
                   std::string_view usage) {
  app.add_option(std::string(names))
      ->description(std::string(usage))
      ->default_str(std::string(def));
}

// Call it once per command and before parsing: CLI11 throws when a name is added twice.
void addUserFlags(CLI::App& app) {
  addBoolFlag(app, "perm.admin", false, "admin perm for users");
  addBoolFlag(app, "perm.execute", true, "execute perm for users");
  addBoolFlag(app, "perm.create", true, "create perm for users");
  addBoolFlag(app, "perm.rename", true, "rename perm for users");
  addBoolFlag(app, "perm.modify", true, "modify perm for users");
  addBoolFlag(app, "perm.delete", true, "delete perm for users");
  addBoolFlag(app, "perm.share", true, "share perm for users");
  addBoolFlag(app, "perm.download", true, "download perm for users");
  addBoolFlag(app, "perm.webdav", true, "WebDAV perm for users");
  addStringFlag(app, "--sorting.by", "name", "sorting mode (name, size or modified)");
  addBoolFlag(app, "sorting.asc", false, "sorting by ascending order");
  addBoolFlag(app, "lockPassword", false, "lock password");
  // Comma-separated and repeatable; the values accumulate. One value per use, so that the
  // positional arguments after it stay positional.
  app.add_option("--commands")
      ->description("a list of the commands a user can execute")
      ->type_size(1)
      ->delimiter(',')
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  addStringFlag(app, "--scope", ".", "scope for users");
  addStringFlag(app, "--locale", "en", "locale for users");
  addStringFlag(app, "--viewMode", "list", "view mode for users (list or mosaic)");
  addBoolFlag(app, "singleClick", false, "use single clicks only");
}

errors::Result<std::string> getViewMode(const Flags& flags) {
  std::string mode = mustGetString(flags, "viewMode");
  if (mode != "list" && mode != "mosaic") {
    return errors::Error::Message("view mode must be \"list\" or \"mosaic\"");
  }
  return mode;
}

// With `all` set, the command must have been through addUserFlags, because reading an undeclared
// flag stops the program. `defaults` must not be null; the table below takes addresses inside it.
errors::Error getUserDefaults(const Flags& flags, settings::UserDefaults* defaults, bool all) {
  const auto visit = [&](std::string_view name) { return all || flags.Changed(name); };
  struct BoolField {
    std::string_view name;
    bool* field;
  };
  // Pairs each switch with the field it sets, so a further boolean needs only a row here and its
  // flag in addUserFlags.
  const BoolField bools[] = {
      {"perm.admin", &defaults->Perm.Admin},     {"perm.create", &defaults->Perm.Create},
      {"perm.delete", &defaults->Perm.Delete},   {"perm.download", &defaults->Perm.Download},
      {"perm.execute", &defaults->Perm.Execute}, {"perm.modify", &defaults->Perm.Modify},
      {"perm.rename", &defaults->Perm.Rename},   {"perm.share", &defaults->Perm.Share},
      {"perm.webdav", &defaults->Perm.Webdav},   {"singleClick", &defaults->SingleClick},
      {"sorting.asc", &defaults->Sorting.Asc},
  };
  // The view mode first: a bad value must leave the record as it was.
  if (visit("viewMode")) {
    errors::Result<std::string> mode = getViewMode(flags);
    if (!mode.ok()) return mode.error();
    defaults->ViewMode = *mode;
  }
  for (const BoolField& b : bools) {
    if (visit(b.name)) *b.field = mustGetBool(flags, b.name);
  }
  // This flag has no default text, so with `all` and no --commands the list is emptied.
  if (visit("commands")) defaults->Commands = mustGetStrings(flags, "commands");
  if (visit("locale")) defaults->Locale = mustGetString(flags, "locale");
  if (visit("scope")) defaults->Scope = mustGetString(flags, "scope");
  if (visit("sorting.by")) defaults->Sorting.By = mustGetString(flags, "sorting.by");
  return {};
}

std::vector<std::string> convertCmdStrToCmdArray(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kSpace);
  text = text.substr(first, last - first + 1);
  std::vector<std::string> words;
  // Each pass cuts at one blank, so "bash  -c" gives "bash", then "" from the rest " -c", then
  // "-c". The trim above keeps the first and last words from being empty.
  while (true) {
    std::size_t blank = text.find(' ');
    words.emplace_back(text.substr(0, blank));
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  return words;
}

// Accepts a minus sign, so range checks are left to the caller; a plus sign, blanks, trailing text
// and overflow are refused.
errors::Result<long long> parseIndex(const std::string& text) {
  long long n = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return errors::Error::Message("invalid index \"" + text + "\": not a whole number");
  }
  return n;
}

errors::Result<std::string> readPassword(const std::string& arg) {
  if (arg != "-") return arg;
  std::string line;
  // An empty line is accepted as an empty password; the error is for input that ends before giving
  // anything.
  if (!std::getline(std::cin, line) && line.empty()) {
    return errors::Error::Message("no password on standard input");
  }
  // getline drops only the "\n", so a line ending in "\r\n" would otherwise leave "\r" in the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

errors::Error checkArgs(const CLI::App& cmd, const std::vector<std::string>& args, std::size_t min,
                        std::size_t max) {
  if (args.size() >= min && args.size() <= max) return {};
  std::string want;
  if (min == max) {
    want = min == 0 ? "no arguments" : "exactly " + std::to_string(min);
  } else if (max == SIZE_MAX) {
    // SIZE_MAX as `max` means no upper limit, so this branch is reached only with too few
    // arguments.
    want = "at least " + std::to_string(min);
  } else {
    want = std::to_string(min) + " to " + std::to_string(max);
  }
  std::string path = cmd.get_name();
  // Climbs to the root command and puts each parent's name in front, so the message and its --help
  // hint show the command as it is typed.
  for (const CLI::App* p = cmd.get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return errors::Error::Message(
      path + ": takes " + want + (min == max && min == 0 ? "" : " arguments") + ", got " +
      std::to_string(args.size()) + " (run '" + path + " --help' for usage)");
}

}  // namespace dirvane::cmd

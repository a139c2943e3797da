/*
 * Registers the "config" commands, which create, change, print, export and import the stored
 * configuration, and builds the login method they share from flags. A command line passes first
 * through a check that needs no database, then through the wrapper that provides the store, and
 * last into the command's own function. That function gathers settings, server and auther records
 * in memory, from flags, the database or a file, and saves them only once all have been built
 * without an error. Failures end the process through Must. The commands init, set, cat and import
 * finish by printing the result.
 */
#include "backend/cmd/config.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "backend/cmd/commands.h"
#include "backend/cmd/files.h"
#include "backend/cmd/flags.h"
#include "backend/cmd/tabwriter.h"
#include "backend/log/log.h"
#include "backend/rules/rule.h"
#include "backend/strings/strings.h"
#include "backend/web/utils.h"

namespace dirvane::cmd {

namespace json = boost::json;

namespace {

std::string Text(bool b) { return b ? "true" : "false"; }

// The words are put together for display only: a word that itself holds a space can't be told from
// two words afterwards. An empty list gives an empty string.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += words[i];
  }
  return out;
}

// Follows the keys in `at` one level at a time into the stored auther's JSON, so {"recaptcha",
// "key"} reads the member "key" inside the member "recaptcha". No fallback, a missing member on
// the way and a final value that is not a string all give "", which callers treat as nothing
// stored.
std::string FallbackText(const AuthFallback* fallback, std::initializer_list<std::string_view> at) {
  if (fallback == nullptr) return "";
  const json::value* v = &fallback->auther;
  for (std::string_view key : at) {
    v = findMember(*v, key);
    if (v == nullptr) return "";
  }
  return v->is_string() ? std::string(v->get_string()) : "";
}

// Turns an error into the end of the process, so the command functions can be written as straight
// sequences of steps. A failed save stops everything after it, but saves already done stay.
void Must(const errors::Error& err) {
  if (!err.ok()) log::Fatal(err.message());
}

template <typename T>
T Must(errors::Result<T> r) {
  // The dereference below relies on log::Fatal not returning: a failed result holds no value to
  // move out.
  if (!r.ok()) log::Fatal(r.error().message());
  return std::move(*r);
}

std::string generateKey() { return Must(settings::GenerateKey()); }

// Shared by init and set, which treat the defaults differently. For init they become the stored
// values of flags left out; set asks whether a flag was given before it applies one, so that a
// default doesn't overwrite a stored value.
void addConfigFlags(CLI::App& app) {
  addServerFlags(app);
  addUserFlags(app);
  app.add_flag("-s,--signup")->description("allow users to signup")->default_str("false");
  addStringFlag(app, "--shell", "", "shell command to which other commands should be appended");
  addStringFlag(app, "--auth.method", "json", "authentication type (json, proxy, hook, noauth)");
  addStringFlag(app, "--auth.header", "", "HTTP header for auth.method=proxy");
  addStringFlag(app, "--auth.command", "", "command for auth.method=hook");
  // Unlike the key and the secret, this flag has a default that is not empty, so an empty value
  // can't stand for "not given". getAuthentication has to ask whether it was changed instead.
  addStringFlag(app, "--recaptcha.host", kDefaultReCaptchaHost,
                "use another host for ReCAPTCHA. recaptcha.net might be useful in China");
  addStringFlag(app, "--recaptcha.key", "", "ReCaptcha site key");
  addStringFlag(app, "--recaptcha.secret", "", "ReCaptcha secret");
  addStringFlag(app, "--branding.name", "", "replace 'Dirvane' by this name");
  addStringFlag(app, "--branding.color", "", "set the theme color");
  addStringFlag(app, "--branding.files", "", "path to directory with images and custom styles");
  addBoolFlag(app, "branding.disableExternal", false,
              "disable external links such as GitHub links");
  addBoolFlag(app, "branding.disableUsedPercentage", false, "disable used disk percentage graph");
  // Comma-separated and repeatable, like --commands; an empty value clears the list.
  for (const auto& [name, usage] :
       {std::pair<const char*, const char*>{"--trusted-proxies",
                                            "addresses or CIDR networks of reverse proxies whose "
                                            "X-Forwarded-For names the client (none by default)"},
        {"--allowed-hosts",
         "host names the server answers to (any by default; with auth.method=noauth, only "
         "IP addresses and localhost)"}}) {
    // Each occurrence takes exactly one word and splits it at commas, and repeated occurrences add
    // up: "--allowed-hosts a,b --allowed-hosts c" gives a, b and c. Without
    // allow_extra_args(false) the option could also swallow the words that follow its value.
    app.add_option(name)
        ->description(usage)
        ->type_size(1)
        ->delimiter(',')
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  // Number flags are declared with text defaults and turned into numbers only when mustGetUint
  // reads them, so a default written here must be a plain unsigned number.
  addStringFlag(app, "--max-shares-per-user", "1000",
                "share links one user may hold (0: no limit)");
  addStringFlag(app, "--minimum-password-length",
                std::to_string(settings::kNewInstallationPasswordLength),
                "characters an account password must have at least (0: no minimum)");
  addBoolFlag(app, "allow-links-in-root", false,
              "let symbolic links lead anywhere below the root, not only below a user's scope");
  addBoolFlag(app, "exec-network", false, "let the terminal's commands use the network");
  addBoolFlag(app, "exec-sandbox-hooks", false, "run hook commands in the user's sandbox");
  addStringFlag(app, "--exec-max-per-user", "4", "commands one user may run at the same time");
  addStringFlag(app, "--exec-time-limit", "0", "seconds after which a command is ended (0: none)");
  addBoolFlag(app, "exec-allow-regexp-rules", false,
              "run commands for users with regular-expression deny rules (not enforced inside)");
  // The default is 10 GiB, that is 10 * 1024 * 1024 * 1024 bytes.
  addStringFlag(app, "--extract.max-bytes", "10737418240",
                "bytes the entries of one archive unpacked on the server may hold");
  addStringFlag(app, "--extract.max-entries", "100000",
                "entries one archive unpacked on the server may hold");
  addStringFlag(app, "--extract.max-ratio", "1000",
                "times its own size an archive unpacked on the server may grow to");
  // On by default, so a database made by init without this flag has the trash enabled; set leaves
  // the stored choice alone unless the flag is given.
  addBoolFlag(app, "trash", true, "move deleted items into their user's trash");
  addStringFlag(app, "--trash.retention-days", "30",
                "days a deleted item stays in the trash (0: until removed)");
  addStringFlag(app, "--trash.max-bytes", "0",
                "bytes one user's trash may hold, oldest out first (0: no limit)");
  addStringFlag(app, "--versions.keep", "10", "earlier contents kept per file (0: none)");
  addStringFlag(app, "--versions.retention-days", "30",
                "days an earlier content is kept (0: until removed)");
}

// The trash and versions settings from the flags: every flag when `all`, else only those given.
void getRecycleSettings(const Flags& flags, settings::Settings* set, bool all) {
  // Takes the whole settings record because it fills two parts of it, Trash and Versions. The
  // table below holds pointers into that record, so it is good only for the length of this call.
  if (all || flags.Changed("trash")) set->Trash.Enabled = mustGetBool(flags, "trash");
  const std::pair<std::string_view, std::uint64_t*> kNumbers[] = {
      {"trash.retention-days", &set->Trash.RetentionDays},
      {"trash.max-bytes", &set->Trash.MaxBytesPerUser},
      {"versions.keep", &set->Versions.Keep},
      {"versions.retention-days", &set->Versions.RetentionDays},
  };
  // With `all` false, "--versions.keep 5" alone changes Versions.Keep and leaves the three other
  // numbers as they were read from the database.
  for (const auto& [name, field] : kNumbers) {
    if (all || flags.Changed(name)) *field = mustGetUint(flags, name);
  }
}

// The entries of a list flag, without empty ones.
std::vector<std::string> listFlag(const Flags& flags, std::string_view name) {
  // Entries are trimmed before the test for emptiness, so the entries "a", " " and " b" give a and
  // b. A flag given with an empty value therefore yields an empty list, which is how set clears a
  // stored one.
  std::vector<std::string> out;
  for (std::string& entry : mustGetStrings(flags, name)) {
    std::string_view trimmed = strings::TrimSpace(entry);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// Applies the flags of the proxy, host, share and password settings: every one when `all`, else
// those given. An error names a network that does not parse.
errors::Error getAccessFlags(const Flags& flags, settings::Settings* set, bool all) {
  // The list is assigned before it is checked, so after an error `set` already holds the bad
  // networks. Callers must drop the record then: buildInit returns the error without it, and
  // configSet ends the process before any save.
  if (all || flags.Changed("trusted-proxies")) {
    set->TrustedProxies = listFlag(flags, "trusted-proxies");
    DV_RETURN_IF_ERROR(web::CheckTrustedProxies(set->TrustedProxies));
  }
  if (all || flags.Changed("allowed-hosts")) set->AllowedHosts = listFlag(flags, "allowed-hosts");
  if (all || flags.Changed("max-shares-per-user")) {
    set->MaxSharesPerUser = mustGetUint(flags, "max-shares-per-user");
  }
  if (all || flags.Changed("minimum-password-length")) {
    set->MinimumPasswordLength = mustGetUint(flags, "minimum-password-length");
  }
  return {};
}

// The command settings from the flags: every flag when `all`, else only those given.
void getExecSettings(const Flags& flags, settings::ExecSettings* exec, bool all) {
  // The tables pair a flag's name with a pointer to the member it fills, so a new setting of the
  // same type needs one more row here and its flag in addConfigFlags. The name must match the
  // declared flag without its dashes.
  const std::pair<std::string_view, bool settings::ExecSettings::*> kBools[] = {
      {"exec-network", &settings::ExecSettings::Network},
      {"exec-sandbox-hooks", &settings::ExecSettings::SandboxHooks},
      {"exec-allow-regexp-rules", &settings::ExecSettings::AllowRegexpRules},
  };
  for (const auto& [name, field] : kBools) {
    if (all || flags.Changed(name)) exec->*field = mustGetBool(flags, name);
  }
  const std::pair<std::string_view, std::uint64_t settings::ExecSettings::*> kNumbers[] = {
      {"exec-max-per-user", &settings::ExecSettings::MaxPerUser},
      {"exec-time-limit", &settings::ExecSettings::TimeLimit},
  };
  for (const auto& [name, field] : kNumbers) {
    if (all || flags.Changed(name)) exec->*field = mustGetUint(flags, name);
  }
}

// The extraction limits from the flags: every flag when `all`, else only those given.
void getExtractSettings(const Flags& flags, settings::ExtractSettings* extract, bool all) {
  // Works like getExecSettings, on unsigned numbers only.
  const std::pair<std::string_view, std::uint64_t settings::ExtractSettings::*> kNumbers[] = {
      {"extract.max-bytes", &settings::ExtractSettings::MaxBytes},
      {"extract.max-entries", &settings::ExtractSettings::MaxEntries},
      {"extract.max-ratio", &settings::ExtractSettings::MaxRatio},
  };
  for (const auto& [name, field] : kNumbers) {
    if (all || flags.Changed(name)) extract->*field = mustGetUint(flags, name);
  }
}

// Everything config init stores, built and checked before the database file is made.
struct InitRecords {
  // A default-constructed record is the starting point, so a field that buildInit doesn't assign
  // keeps the default of its own type.
  settings::Settings set;
  settings::Server server;
  std::unique_ptr<auth::Auther> auther;
};

// Runs twice for one init: first as the check before the database exists, where only its error
// counts, and again in configInit for the records themselves. It must therefore stay free of
// lasting effects, which is also why the signing key is not made here.
errors::Result<InitRecords> buildInit(const Flags& flags) {
  InitRecords r;
  DV_RETURN_IF_ERROR(getUserDefaults(flags, &r.set.Defaults, true));
  // With no fallback the method and its parameters come from the flags alone, so choosing proxy
  // without a header, or hook without a command, fails here before anything is written.
  DV_ASSIGN_OR_RETURN(r.auther, getAuthentication(flags, nullptr));
  DV_RETURN_IF_ERROR(getAccessFlags(flags, &r.set, true));
  r.set.Signup = mustGetBool(flags, "signup");
  r.set.Shell = convertCmdStrToCmdArray(mustGetString(flags, "shell"));
  // Taken from the auther that was built and not from the flag, so the name in the settings and
  // the auther record saved beside it agree. readStored later uses this name to find that record.
  r.set.AuthMethod = std::string(r.auther->Method());
  r.set.Branding.Name = mustGetString(flags, "branding.name");
  r.set.Branding.DisableExternal = mustGetBool(flags, "branding.disableExternal");
  r.set.Branding.DisableUsedPercentage = mustGetBool(flags, "branding.disableUsedPercentage");
  r.set.Branding.Files = mustGetString(flags, "branding.files");
  getExecSettings(flags, &r.set.Exec, true);
  getRecycleSettings(flags, &r.set, true);
  getExtractSettings(flags, &r.set.Extract, true);
  r.set.AllowLinksInRoot = mustGetBool(flags, "allow-links-in-root");
  r.server.Address = mustGetString(flags, "address");
  r.server.Socket = mustGetString(flags, "socket");
  r.server.Root = mustGetString(flags, "root");
  r.server.BaseURL = mustGetString(flags, "baseurl");
  r.server.TLSKey = mustGetString(flags, "key");
  r.server.TLSCert = mustGetString(flags, "cert");
  r.server.Port = mustGetString(flags, "port");
  r.server.Log = mustGetString(flags, "log");
  return r;
}

// The flags already passed the same buildInit in the check, so an error here is not expected,
// though Must still handles it. The key is generated only now, once the database is there to hold
// it.
void configInit(const CLI::App& cmd, const std::vector<std::string>&, pythonData& data) {
  InitRecords r = Must(buildInit(Flags(&cmd)));
  r.set.Key = generateKey();
  // These are three separate saves. If a later one fails, the process ends with the earlier ones
  // stored, and the message below is not printed.
  Must(data.store->Settings->Save(r.set));
  Must(data.store->Settings->SaveServer(r.server));
  Must(data.store->Auth->Save(*r.auther));
  std::cout << "\nCongratulations! You've set up your database to use with Dirvane.\n"
               "Now add your first user via 'dirvane users add' and then you just\n"
               "need to call the main command to boot up the server.\n";
  printSettings(std::cout, r.server, r.set, *r.auther);
}

// Reads the stored records, lays the given flags over them in memory and writes them back.
// Whatever no flag names goes back with the value it was read with, including settings that have
// no flag at all, such as the signing key.
void configSet(const CLI::App& cmd, const std::vector<std::string>&, pythonData& data) {
  Flags flags(&cmd);
  settings::Settings set = Must(data.store->Settings->Get());
  settings::Server server = Must(data.store->Settings->GetServer());
  // Server flags are all text and are copied as given, so one table of names and members covers
  // them.
  const std::pair<std::string_view, std::string settings::Server::*> kServer[] = {
      {"address", &settings::Server::Address}, {"baseurl", &settings::Server::BaseURL},
      {"cert", &settings::Server::TLSCert},    {"key", &settings::Server::TLSKey},
      {"log", &settings::Server::Log},         {"port", &settings::Server::Port},
      {"root", &settings::Server::Root},       {"socket", &settings::Server::Socket},
  };
  for (const auto& [name, field] : kServer) {
    if (flags.Changed(name)) server.*field = mustGetString(flags, name);
  }
  if (flags.Changed("shell")) set.Shell = convertCmdStrToCmdArray(mustGetString(flags, "shell"));
  if (flags.Changed("signup")) set.Signup = mustGetBool(flags, "signup");
  if (flags.Changed("branding.name")) set.Branding.Name = mustGetString(flags, "branding.name");
  if (flags.Changed("branding.color")) set.Branding.Color = mustGetString(flags, "branding.color");
  if (flags.Changed("branding.files")) set.Branding.Files = mustGetString(flags, "branding.files");
  if (flags.Changed("branding.disableExternal")) {
    set.Branding.DisableExternal = mustGetBool(flags, "branding.disableExternal");
  }
  if (flags.Changed("branding.disableUsedPercentage")) {
    set.Branding.DisableUsedPercentage = mustGetBool(flags, "branding.disableUsedPercentage");
  }
  if (flags.Changed("allow-links-in-root")) {
    set.AllowLinksInRoot = mustGetBool(flags, "allow-links-in-root");
  }
  Must(getUserDefaults(flags, &set.Defaults, false));
  getExecSettings(flags, &set.Exec, false);
  getRecycleSettings(flags, &set, false);
  getExtractSettings(flags, &set.Extract, false);
  // Networks that do not parse end the process here, before the first save.
  Must(getAccessFlags(flags, &set, false));

  // Must be looked up while set.AuthMethod still holds the stored name; further down it is
  // replaced by the method of the new auther.
  std::unique_ptr<auth::Auther> stored = Must(data.store->Auth->Get(set.AuthMethod));
  std::unique_ptr<auth::Auther> auther;
  // Naming a method starts it from the flags alone, with nothing carried over from the stored
  // auther, even when the same method is named again. So "--auth.method=hook" needs
  // "--auth.command" with it.
  if (flags.Changed("auth.method")) {
    auther = Must(getAuthentication(flags, nullptr));
  } else {
    // Without the method flag, the stored method stays and its stored parameters fill in for flags
    // not given. With proxy stored, "--auth.header X-User" alone changes the header and keeps the
    // rest.
    AuthFallback fallback{set.AuthMethod, stored->ToJson()};
    auther = Must(getAuthentication(flags, &fallback));
  }
  // Every value is checked by now; only the writes remain.
  set.AuthMethod = std::string(auther->Method());
  // The auther goes first: should saving it fail, the process ends while the stored settings still
  // name the earlier method.
  Must(data.store->Auth->Save(*auther));
  Must(data.store->Settings->Save(set));
  Must(data.store->Settings->SaveServer(server));
  printSettings(std::cout, server, set, *auther);
}

// The three records as they lie in the database, gathered for the commands that only read them.
struct Stored {
  settings::Settings set;
  settings::Server server;
  std::unique_ptr<auth::Auther> auther;
};

// The settings must be read before the auther, since their AuthMethod says which auther to fetch.
// A database without one of the three records ends the process.
Stored readStored(storage::Storage& store) {
  Stored s;
  s.set = Must(store.Settings->Get());
  s.server = Must(store.Settings->GetServer());
  s.auther = Must(store.Auth->Get(s.set.AuthMethod));
  return s;
}

void configCat(const CLI::App&, const std::vector<std::string>&, pythonData& data) {
  Stored s = readStored(*data.store);
  printSettings(std::cout, s.server, s.set, *s.auther);
}

// args[0] is read without looking at the count: the fileArg check has run by then and stops the
// command when the path is not acceptable.
void configExport(const CLI::App&, const std::vector<std::string>& args, pythonData& data) {
  Stored s = readStored(*data.store);
  json::object file;
  json::value set = settings::ToJson(s.set);
  // The signing key stays in the database: whoever holds it can forge logins.
  set.as_object()["key"] = "";
  // The three member names written here are the ones readSettingsFile looks for, so a change to
  // one needs the same change there.
  file["settings"] = std::move(set);
  file["server"] = settings::ToJson(s.server);
  // Written as ToJson gives it, without the mask that printSettings puts over the reCAPTCHA
  // secret. Import stores what it finds in the file, so a mask written here would come back as the
  // secret itself.
  file["auther"] = s.auther->ToJson();
  Must(marshal(args[0], file));
}

// A configuration file, decoded whole: nothing is stored unless every part of it is sound.
struct ImportRecords {
  // Has no signing key of its own to offer: configImport must fill set.Key before saving.
  settings::Settings set;
  settings::Server server;
  std::unique_ptr<auth::Auther> auther;
};

// Like buildInit, this runs twice per import, once as the check and once for the records, so the
// file is read both times and nothing may be stored here. Errors found in the file's three parts
// carry the path and the part they belong to.
errors::Result<ImportRecords> readSettingsFile(const std::string& path) {
  DV_ASSIGN_OR_RETURN(json::value file, unmarshal(path));
  if (!file.is_object()) return errors::Error::Message(path + ": the file must hold a mapping");
  // These point into `file`, so it must stay alive and unchanged until the last of them is
  // decoded.
  const json::value* members[3] = {};
  const char* names[3] = {"settings", "server", "auther"};
  for (int i = 0; i < 3; ++i) {
    members[i] = findMember(file, names[i]);
    // A member that is present but null counts as missing, so an empty "server:" in a YAML file
    // gets the same message as none at all.
    if (members[i] == nullptr || members[i]->is_null()) {
      return errors::Error::Message(path + ": the member \"" + names[i] + "\" is missing");
    }
  }
  ImportRecords r;
  // The file's key is never used, so a key that does not decode is no reason to refuse it.
  json::value set = *members[0];
  // A value that is not a mapping is passed on as it is and left to the decoder below.
  if (set.is_object()) {
    // Drops "key" in any mix of upper and lower case: or-ing with 0x20 turns an ASCII capital into
    // its small letter, 'K' (0x4B) into 'k' (0x6B). After an erase the loop goes on from the
    // iterator it returned, since stepping once more would skip an entry, and end() is asked for
    // anew because the object has shrunk.
    for (auto it = set.as_object().begin(); it != set.as_object().end();) {
      std::string key(it->key());
      it = (key.size() == 3 && (key[0] | 0x20) == 'k' && (key[1] | 0x20) == 'e' &&
            (key[2] | 0x20) == 'y')
               ? set.as_object().erase(it)
               : it + 1;
    }
  }
  if (errors::Error err = settings::Decode(set, &r.set); !err.ok()) {
    return errors::Error::Message(path + ": settings: " + err.message());
  }
  // Rules that decode can still be invalid, so they get a check of their own. The original error
  // is handed to Wrap along with the longer text.
  if (errors::Error err = rules::Validate(r.set.Rules); !err.ok()) {
    return errors::Error::Wrap(path + ": settings: rules: " + err.message(), err);
  }
  if (errors::Error err = settings::Decode(*members[1], &r.server); !err.ok()) {
    return errors::Error::Message(path + ": server: " + err.message());
  }
  if (!members[2]->is_object()) {
    return errors::Error::Message(path + ": the member \"auther\" must be a mapping");
  }
  // Can only come after the settings are decoded, because their AuthMethod decides how the auther
  // member is read.
  DV_ASSIGN_OR_RETURN(r.auther, auth::DecodeAuther(r.set.AuthMethod, *members[2]));
  // An empty view mode is accepted as well as the two named ones; other values refuse the whole
  // file.
  if (r.set.Defaults.ViewMode != "" && r.set.Defaults.ViewMode != "list" &&
      r.set.Defaults.ViewMode != "mosaic") {
    return errors::Error::Message("view mode must be \"list\" or \"mosaic\"");
  }
  return r;
}

// Replaces settings, server and auther as wholes: unlike set, nothing is merged with what the
// database held, except that its signing key survives.
void configImport(const CLI::App&, const std::vector<std::string>& args, pythonData& data) {
  ImportRecords r = Must(readSettingsFile(args[0]));
  std::string key;
  // An existing database keeps its key, because what was signed with it would not match a new one.
  // A database made for this import has no key yet, so one is generated.
  if (data.hadDB) {
    key = Must(data.store->Settings->Get()).Key;
  } else {
    key = generateKey();
  }
  r.set.Key = key;
  Must(data.store->Settings->Save(r.set));
  Must(data.store->Settings->SaveServer(r.server));
  Must(data.store->Auth->Save(*r.auther));
  printSettings(std::cout, r.server, r.set, *r.auther);
}

// Checks the arguments and the flags before the wrapper opens (and perhaps creates) the
// database, so that a mistake leaves no file behind.
CommandRun checked(
    CommandRun run,
    std::function<errors::Error(const CLI::App&, const std::vector<std::string>&)> check) {
  // Both functions are moved into the returned one, since it is stored in the run table and called
  // long after this call has ended.
  return [run = std::move(run), check = std::move(check)](const CLI::App& cmd,
                                                          const std::vector<std::string>& args) {
    // Passing the check is what lets `run` start: log::Fatal ends the process, so the database
    // wrapper inside `run` is never reached with bad arguments.
    if (errors::Error err = check(cmd, args); !err.ok()) log::Fatal(err.message());
    run(cmd, args);
  };
}

errors::Error noArgs(const CLI::App& cmd, const std::vector<std::string>& args) {
  return checkArgs(cmd, args, 0, 0);
}

errors::Error fileArg(const CLI::App&, const std::vector<std::string>& args) {
  return jsonYamlArg(args);
}

}  // namespace

// Builds the auther for one method from the flags, with stored values filling the gaps when a
// fallback is given. Without one, only flags and their defaults count. The auther is returned and
// not saved; a method that matches none of the known ones gives ErrInvalidAuthMethod.
errors::Result<std::unique_ptr<auth::Auther>> getAuthentication(const Flags& flags,
                                                                const AuthFallback* fallback) {
  std::string method = mustGetString(flags, "auth.method");
  // The flag has the default "json", so its value alone would turn a stored hook or proxy into
  // json. A fallback is passed only when the flag was not given, and its method then wins.
  if (fallback != nullptr) method = fallback->method;
  // A non-empty flag wins over the stored value. An empty one counts as not given, so with a
  // fallback "--auth.header ''" keeps the stored header.
  const auto value = [&](std::string_view flag, std::initializer_list<std::string_view> at) {
    std::string v = mustGetString(flags, flag);
    return v.empty() ? FallbackText(fallback, at) : v;
  };
  if (method == auth::kMethodProxy) {
    std::string header = value("auth.header", {"header"});
    if (header.empty()) {
      return errors::Error::Message("you must set the flag 'auth.header' for method 'proxy'");
    }
    auto a = std::make_unique<auth::ProxyAuth>();
    a->Header = header;
    if (fallback != nullptr) {
      // The trusted networks have no flag; a change of the header keeps them.
      if (auto prev = auth::DecodeAuther(auth::kMethodProxy, fallback->auther); prev.ok()) {
        // The cast holds because DecodeAuther was asked for the proxy method. If the stored auther
        // does not decode, the new one keeps its default list.
        a->TrustedProxies = static_cast<auth::ProxyAuth&>(**prev).TrustedProxies;
      }
    }
    // The conversion to a pointer to the base class is spelled out because going from
    // unique_ptr<ProxyAuth> to the Result would take two user-defined conversions, and the
    // language applies only one by itself.
    return std::unique_ptr<auth::Auther>(std::move(a));
  }
  if (method == auth::kMethodNone) return std::unique_ptr<auth::Auther>(new auth::NoAuth());
  if (method == auth::kMethodJSON) {
    auto a = std::make_unique<auth::JSONAuth>();
    std::string key = value("recaptcha.key", {"recaptcha", "key"});
    std::string secret = value("recaptcha.secret", {"recaptcha", "secret"});
    // reCAPTCHA is set only when both parts are known, each from its flag or the stored auther.
    // With K1 and S1 stored, "--recaptcha.key K2" gives K2 with S1; with nothing stored, the same
    // flag alone leaves reCAPTCHA unset.
    if (!key.empty() && !secret.empty()) {
      std::string host = mustGetString(flags, "recaptcha.host");
      // A host given on the command line wins, then the stored one, then the flag's default.
      // `value` can't be used for this, since the default is never empty and would hide the stored
      // host.
      if (!flags.Changed("recaptcha.host")) {
        std::string stored = FallbackText(fallback, {"recaptcha", "host"});
        if (!stored.empty()) host = stored;
      }
      a->ReCaptcha = auth::ReCaptcha{.Host = host, .Key = key, .Secret = secret};
    }
    return std::unique_ptr<auth::Auther>(std::move(a));
  }
  if (method == auth::kMethodHook) {
    std::string command = value("auth.command", {"command"});
    if (command.empty()) {
      return errors::Error::Message("you must set the flag 'auth.command' for method 'hook'");
    }
    auto a = std::make_unique<auth::HookAuth>();
    a->Command = command;
    return std::unique_ptr<auth::Auther>(std::move(a));
  }
  return errors::ErrInvalidAuthMethod;
}

// Prints the records it is handed and reads nothing from the database, so callers pass what they
// have just saved or loaded. The signing key is not among the rows; a secret added to these
// records later must be left out or masked here too.
void printSettings(std::ostream& out, const settings::Server& server, const settings::Settings& set,
                   const auth::Auther& auther) {
  // Tabs separate the cells that the writer lines up, and leading tabs indent a row below its
  // heading, so the tabs in these strings are layout and must be kept when a row is changed.
  TabWriter w(out);
  w << "Sign up:\t" << Text(set.Signup) << "\n";
  w << "Create User Dir:\t" << Text(set.CreateUserDir) << "\n";
  w << "Auth method:\t" << set.AuthMethod << "\n";
  w << "Shell:\t" << Join(set.Shell) << "\t\n";

  w << "\nBranding:\n";
  w << "\tName:\t" << set.Branding.Name << "\n";
  w << "\tFiles override:\t" << set.Branding.Files << "\n";
  w << "\tDisable external links:\t" << Text(set.Branding.DisableExternal) << "\n";
  w << "\tDisable used disk percentage graph:\t" << Text(set.Branding.DisableUsedPercentage)
    << "\n";
  w << "\tColor:\t" << set.Branding.Color << "\n";
  w << "\nCommand sandbox:\n";
  w << "\tNetwork:\t" << Text(set.Exec.Network) << "\n";
  w << "\tSandbox hooks:\t" << Text(set.Exec.SandboxHooks) << "\n";
  w << "\tMax per user:\t" << std::to_string(set.Exec.MaxPerUser) << "\n";
  w << "\tTime limit (s):\t" << std::to_string(set.Exec.TimeLimit) << "\n";
  w << "\tAllow regexp rules:\t" << Text(set.Exec.AllowRegexpRules) << "\n";
  w << "\nTrash:\n";
  w << "\tEnabled:\t" << Text(set.Trash.Enabled) << "\n";
  w << "\tRetention (days):\t" << std::to_string(set.Trash.RetentionDays) << "\n";
  w << "\tMax bytes per user:\t" << std::to_string(set.Trash.MaxBytesPerUser) << "\n";
  w << "\nVersions:\n";
  w << "\tKeep:\t" << std::to_string(set.Versions.Keep) << "\n";
  w << "\tRetention (days):\t" << std::to_string(set.Versions.RetentionDays) << "\n";
  w << "\nExtraction limits:\n";
  w << "\tMax bytes:\t" << std::to_string(set.Extract.MaxBytes) << "\n";
  w << "\tMax entries:\t" << std::to_string(set.Extract.MaxEntries) << "\n";
  w << "\tMax ratio:\t" << std::to_string(set.Extract.MaxRatio) << "\n";
  w << "\nAccess:\n";
  w << "\tTrusted proxies:\t" << Join(set.TrustedProxies) << "\n";
  w << "\tAllowed hosts:\t" << Join(set.AllowedHosts) << "\n";
  w << "\tMax shares per user:\t" << std::to_string(set.MaxSharesPerUser) << "\n";
  w << "\tMinimum password length:\t" << std::to_string(set.MinimumPasswordLength) << "\n";
  w << "\nServer:\n";
  w << "\tLog:\t" << server.Log << "\n";
  w << "\tPort:\t" << server.Port << "\n";
  w << "\tBase URL:\t" << server.BaseURL << "\n";
  w << "\tRoot:\t" << server.Root << "\n";
  w << "\tSocket:\t" << server.Socket << "\n";
  w << "\tAddress:\t" << server.Address << "\n";
  w << "\tTLS Cert:\t" << server.TLSCert << "\n";
  w << "\tTLS Key:\t" << server.TLSKey << "\n";
  w << "\tExec Enabled:\t" << Text(server.EnableExec) << "\n";
  w << "\nDefaults:\n";
  const settings::UserDefaults& d = set.Defaults;
  w << "\tScope:\t" << d.Scope << "\n";
  w << "\tLocale:\t" << d.Locale << "\n";
  w << "\tView mode:\t" << d.ViewMode << "\n";
  w << "\tSingle Click:\t" << Text(d.SingleClick) << "\n";
  w << "\tCommands:\t" << Join(d.Commands) << "\n";
  w << "\tSorting:\n";
  w << "\t\tBy:\t" << d.Sorting.By << "\n";
  w << "\t\tAsc:\t" << Text(d.Sorting.Asc) << "\n";
  w << "\tPermissions:\n";
  w << "\t\tAdmin:\t" << Text(d.Perm.Admin) << "\n";
  w << "\t\tExecute:\t" << Text(d.Perm.Execute) << "\n";
  w << "\t\tCreate:\t" << Text(d.Perm.Create) << "\n";
  w << "\t\tRename:\t" << Text(d.Perm.Rename) << "\n";
  w << "\t\tModify:\t" << Text(d.Perm.Modify) << "\n";
  w << "\t\tDelete:\t" << Text(d.Perm.Delete) << "\n";
  w << "\t\tShare:\t" << Text(d.Perm.Share) << "\n";
  w << "\t\tDownload:\t" << Text(d.Perm.Download) << "\n";
  // Must come before the direct writes to `out` below, or rows the writer still holds would land
  // after the auther's JSON.
  w.Flush();

  // The mask goes onto this JSON copy only; the auther itself, which may just have been saved, is
  // not touched.
  json::value raw = auther.ToJson();
  if (json::value* rc = raw.is_object() ? raw.as_object().if_contains("recaptcha") : nullptr;
      rc != nullptr && rc->is_object()) {
    // The mask replaces the member whenever it is present, whatever it holds, so an empty secret
    // looks the same in the output as a real one.
    if (json::value* secret = rc->as_object().if_contains("secret"); secret != nullptr) {
      *secret = kSecretMask;
    }
  }
  out << "\nAuther configuration (raw):\n\n" << indentedJson(raw, 2) << "\n\n";
  out.flush();
}

// Every command gets an entry in `runs` under its own address, which is how Execute finds the
// function for the command that was chosen. The group itself has no entry, so "config" alone
// prints its help.
void AddConfigCommands(CLI::App& root, RunTable& runs) {
  CLI::App* group = addCommandGroup(root, "config", "Configuration management utility");

  CLI::App* init = group->add_subcommand("init", "Initialize a new database");
  init->footer(
      "Initialize a new database to use with Dirvane. All of this options can be\n"
      "changed in the future with the command 'dirvane config set'. The user\n"
      "related flags apply to the defaults when creating new users and you don't\n"
      "override the options.");
  // Lets options this command doesn't know go up to its parents, so global flags such as
  // --database may also follow the sub-command.
  init->fallthrough();
  addConfigFlags(*init);
  // The check wraps the database wrapper and not the other way round: that order is what makes a
  // bad flag fail before the database is opened or made.
  runs[init] = checked(python(configInit, pythonConfig{.noDB = true}),
                       [](const CLI::App& cmd, const std::vector<std::string>& args) {
                         DV_RETURN_IF_ERROR(noArgs(cmd, args));
                         // Only the error is of use here. The records are thrown away and
                         // configInit builds them again.
                         return buildInit(Flags(&cmd)).error();
                       });

  CLI::App* set = group->add_subcommand("set", "Updates the configuration");
  set->footer(
      "Updates the configuration. Set the flags for the options\n"
      "you want to change. Other options will remain unchanged.");
  set->fallthrough();
  addConfigFlags(*set);
  // Only the arguments are checked up front. The values of the flags can't be judged without the
  // stored records, so configSet checks them after the database is open but before its first save.
  runs[set] = checked(python(configSet, pythonConfig{}), noArgs);

  CLI::App* cat = group->add_subcommand("cat", "Prints the configuration");
  cat->footer("Prints the configuration.");
  cat->fallthrough();
  runs[cat] = checked(python(configCat, pythonConfig{}), noArgs);

  CLI::App* exp = group->add_subcommand("export", "Export the configuration to a file");
  exp->footer(
      "Export the configuration to a file. The path must be for a\n"
      "json or yaml file. This exported configuration can be changed,\n"
      "and imported again with 'config import' command.");
  exp->fallthrough();
  runs[exp] = checked(python(configExport, pythonConfig{}), fileArg);

  CLI::App* imp = group->add_subcommand("import", "Import a configuration file");
  imp->footer(
      "Import a configuration file. This will swap all the installation\n"
      "settings for the ones in the configuration file. Works with or\n"
      "without an existing database. With a new database a signing key\n"
      "is generated; otherwise the database's key is kept. The path must\n"
      "be for a json or yaml file.");
  imp->fallthrough();
  // allowNoDB lets the command run with or without an existing database; data.hadDB then tells
  // configImport which of the two it was.
  runs[imp] = checked(python(configImport, pythonConfig{.allowNoDB = true}),
                      [](const CLI::App&, const std::vector<std::string>& args) {
                        DV_RETURN_IF_ERROR(jsonYamlArg(args));
                        // The whole file is read and checked before any database is made.
                        return readSettingsFile(args[0]).error();
                      });
  // Even commands that take no arguments are registered, so that stray words, also those after
  // "--", reach noArgs and are refused there. With no usage text, their help line shows just the
  // command path and "[flags]".
  for (CLI::App* cmd : {init, set, cat}) addPositionals(*cmd);
  addPositionals(*exp, "<path>");
  addPositionals(*imp, "<path>");
}

}  // namespace dirvane::cmd

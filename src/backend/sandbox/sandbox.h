// The confinement of the programs users run: every command of the terminal (and, when the
// settings ask for it, every hook command) starts inside a bubblewrap sandbox that holds the
// system's programs, its /etc without secrets, and the user's scope with what the rules deny
// masked, under a clean environment, in namespaces of its own, as an unprivileged user when
// the server is root. This package builds that sandbox's argument vector; it starts nothing.
#ifndef DIRVANE_BACKEND_SANDBOX_SANDBOX_H_
#define DIRVANE_BACKEND_SANDBOX_SANDBOX_H_

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/rules/rule.h"
#include "backend/sandbox/slots.h"
#include "backend/settings/settings.h"
#include "backend/users/users.h"

namespace dirvane::sandbox {

// Where the user's scope appears inside the sandbox; it is also the command's HOME. A neutral
// path tells nothing of where the files lie on the host, and absolute links in the scope that
// name host paths lead nowhere inside.
inline constexpr std::string_view kHome = "/home/dirvane";
// The search path inside.
inline constexpr std::string_view kPath =
    "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

// The refusal a user gets whose deny rules include a regular expression, which no mount can
// express, unless the administrator accepts that those rules are not enforced inside.
inline constexpr std::string_view kRegexpRulesRefused =
    "Commands are not available to this account: its access rules include regular expressions, "
    "which the command sandbox cannot enforce.";

// The refusal a user gets one of whose rules can never be tested (an expression that does not
// compile): the web refuses every path of such a user, and no mount can do that faithfully.
inline constexpr std::string_view kBrokenRulesRefused =
    "Commands are not available to this account: one of its access rules cannot be tested.";

// A file of the server's own (database, cache, log, configuration) that no command may see,
// wherever it lies: below a scope or in /etc.
struct ServerFile {
  std::string path;   // absolute host path
  bool tree = false;  // a directory with everything below it
  // With `family_middle` set, not `path` itself but every entry named `path`, then that many
  // bytes without a "/", then `family_suffix`: the stamped copies of a rotated log.
  std::size_t family_middle = 0;
  std::string family_suffix{};
};

// The user a command runs as, when the server's own would be too strong.
struct Identity {
  uid_t uid = 65534;
  gid_t gid = 65534;
};

// What holds for every sandbox of this run, fixed at start-up.
struct Host {
  // The bubblewrap program, an absolute path.
  std::string bwrap;
  // The program that drops to `run_as` before bubblewrap starts (util-linux's setpriv), and
  // the identity; empty when the server is not root and commands keep its user.
  std::string setpriv;
  std::optional<Identity> run_as;
  std::vector<ServerFile> server_files;
  // LANG inside.
  std::string lang = "C.UTF-8";
};

// One command's sandbox.
struct Request {
  // The host path of the user's scope: absolute and clean.
  std::string scope;
  users::Permissions perm;
  // The global rules and the user's own, in the order the access test reads them.
  std::vector<rules::Rule> global_rules;
  std::vector<rules::Rule> user_rules;
  settings::ExecSettings exec;
  // The working directory, a path in the scope ("/" for the scope itself).
  std::string dir = "/";
  // Variables set inside besides PATH, HOME and LANG.
  std::vector<std::pair<std::string, std::string>> env;
  // The program and its arguments; the program is looked up on kPath inside.
  std::vector<std::string> command;
  // Whether the sandbox ends when the thread that started it does. A command of the terminal
  // does; a hook left running in the background must not die with the request's thread.
  bool die_with_parent = true;
};

// What the server keeps for its whole run: the host's facts when the sandbox works here, and
// the per-user cap on running commands. Commands are disabled while `host` is empty.
struct Runtime {
  std::optional<Host> host;
  UserSlots slots;
};

// The request for a command of `user`'s under `settings`: the host path of their scope, their
// permissions and rules, the global rules and the command settings. The command is left empty.
Request ForUser(const users::User& user, const settings::Settings& settings);

// Whether `req` may write to its scope: only a user who may create, modify, rename and delete
// gets a writable scope, since a writable mount allows all four.
bool Writable(const users::Permissions& perm);

// Whether the applicable deny rules include a regular expression.
bool HasRegexpDeny(const std::vector<rules::Rule>& global_rules,
                   const std::vector<rules::Rule>& user_rules);

// The full argument vector that starts `req.command` in its sandbox: setpriv's part when
// `host.run_as` is set, then bubblewrap's. Reads the scope's directories where the rules or
// the server's files name something below them, to mask exactly what they deny.
// Fails with kRegexpRulesRefused (a permission error) for a user with a regular-expression
// deny rule unless `req.exec.AllowRegexpRules`, and with kBrokenRulesRefused for one with a
// rule that cannot be tested.
errors::Result<std::vector<std::string>> BuildArgs(const Host& host, const Request& req);

// The path inside the sandbox of a host path in the scope `scope`; empty when it lies outside.
std::string InsidePath(std::string_view scope, std::string_view host_path);

// The host's facts for this run: bubblewrap found on the server's PATH, setpriv and the
// `nobody` user when the server is root. An error when either program is missing.
errors::Result<Host> DiscoverHost(std::vector<ServerFile> server_files);

// Starts `true` in an empty sandbox of `host` and gives why that failed (bubblewrap missing,
// or the namespaces it needs refused here); no error when it ran.
errors::Error Probe(const Host& host);

}  // namespace dirvane::sandbox

#endif  // DIRVANE_BACKEND_SANDBOX_SANDBOX_H_

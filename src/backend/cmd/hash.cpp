/*
 * Adds the "hash" subcommand and stores in the run table the function that checks for one
 * argument, obtains the password and prints its hash alone on standard output. Any failure ends
 * the program with a message.
 */
#include <CLI/CLI.hpp>
#include <iostream>

#include "backend/cmd/commands.h"
#include "backend/cmd/flags.h"
#include "backend/log/log.h"
#include "backend/users/users.h"

namespace dirvane::cmd {

void AddHashCommand(CLI::App& root, RunTable& runs) {
  CLI::App* cmd = root.add_subcommand("hash", "Hashes a password");
  cmd->footer(
      "Hashes the password with the bcrypt algorithm (cost 10), for --password and\n"
      "the configuration file. Give \"-\" to read the password from standard input.");
  // Lets options this command does not know go to its parent, so root flags may follow "hash".
  cmd->fallthrough();
  addPositionals(*cmd, "<password|->");
  runs[cmd] = [](const CLI::App& self, const std::vector<std::string>& args) {
    if (errors::Error err = checkArgs(self, args, 1, 1); !err.ok()) log::Fatal(err.message());
    errors::Result<std::string> password = readPassword(args[0]);
    if (!password.ok()) log::Fatal(password.error().message());
    errors::Result<std::string> hash = users::HashPwd(*password);
    if (!hash.ok()) log::Fatal(hash.error().message());
    std::cout << *hash << "\n";
  };
}

}  // namespace dirvane::cmd

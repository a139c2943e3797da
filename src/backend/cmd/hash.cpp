#include <CLI/CLI.hpp>
#include <iostream>

#include "backend/cmd/commands.h"
#include "backend/log/log.h"
#include "backend/users/users.h"

namespace dirvane::cmd {

void AddHashCommand(CLI::App& root, RunTable& runs) {
  CLI::App* cmd = root.add_subcommand("hash", "Hashes a password");
  cmd->footer("hash <password>: hashes the password with the bcrypt algorithm (cost 10).");
  cmd->fallthrough();
  auto password = std::make_shared<std::string>();
  cmd->add_option("password", *password, "the password to hash")->required();
  runs[cmd] = [password](const CLI::App&, const std::vector<std::string>&) {
    errors::Result<std::string> hash = users::HashPwd(*password);
    if (!hash.ok()) log::Fatal(hash.error().message());
    std::cout << *hash << "\n";
  };
}

}  // namespace dirvane::cmd

#include "backend/version/version.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "backend/cmd/commands.h"

namespace dirvane::cmd {

void AddVersionCommand(CLI::App& root, RunTable& runs) {
  CLI::App* cmd = root.add_subcommand("version", "Print the version number");
  cmd->fallthrough();
  // Any words after the command are accepted and ignored.
  addPositionals(*cmd);
  runs[cmd] = [](const CLI::App&, const std::vector<std::string>&) {
    std::cout << "Dirvane v" << version::Version << "/" << version::CommitSHA << "\n";
  };
}

}  // namespace dirvane::cmd

#include "backend/cmd/cmd.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "backend/cmd/commands.h"
#include "backend/log/log.h"

namespace dirvane::cmd {

int Execute(int argc, char** argv) {
  CLI::App root;
  RunTable runs;
  AddHashCommand(root, runs);
  AddVersionCommand(root, runs);
  AddDocsCommand(root, runs);
  AddUpgradeCommand(root, runs);
  // Last, so that the sub-commands do not inherit the root's long help text.
  AddRootCommand(root, runs);

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    // The library's report (error line and usage), then the common fatal path.
    std::cerr << "Error: " << e.what() << "\n";
    const CLI::App* failed = &root;
    for (const CLI::App* sub = &root; sub != nullptr;) {
      failed = sub;
      auto selected = sub->get_subcommands();
      sub = selected.empty() ? nullptr : selected.front();
    }
    std::cerr << failed->help();
    log::Fatal(e.what());
  }

  initConfig();

  // The deepest selected command runs.
  const CLI::App* chosen = &root;
  while (true) {
    auto selected = chosen->get_subcommands();
    if (selected.empty()) break;
    chosen = selected.front();
  }
  auto it = runs.find(chosen);
  if (it == runs.end()) {
    // A group without a run function prints its help.
    std::cout << chosen->help();
    return 0;
  }
  it->second(*chosen, chosen->remaining());
  std::fflush(stdout);
  return 0;
}

}  // namespace dirvane::cmd

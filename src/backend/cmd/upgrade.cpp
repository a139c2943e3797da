/*
 * Registers the upgrade command, whose handler passes the old database, the old configuration file
 * and the path of the new database to legacy::Import and ends with a fatal log message if that
 * fails.
 */
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "backend/cmd/commands.h"
#include "backend/cmd/internal/legacy.h"
#include "backend/log/log.h"

namespace dirvane::cmd {
namespace {

constexpr char kUpgradeLongHelp[] =
    R"(Upgrades the database and configuration file of the older generation of Dirvane
into a new database (the --database flag, "./dirvane.db" by default), which must
not exist yet or be empty.

The old database is only read. Users keep their passwords, permissions, rules and
directories; relative directories are taken from the working directory, so run
the upgrade where the old server ran. The stored server root becomes the deepest
directory that holds every user's directory, and each scope is stored below it.
Settings, server options and the login method come from the old configuration
file (JSON, TOML or YAML; built-in values when none is given) and the old
database. A failed upgrade leaves no new database behind.

Share links are incompatible with this version: the upgrade DOES NOT import them.)";

}  // namespace

void AddUpgradeCommand(CLI::App& root, RunTable& runs) {
  CLI::App* cmd = root.add_subcommand("upgrade", "Upgrades an old configuration");
  cmd->footer(kUpgradeLongHelp);
  cmd->fallthrough();
  // The options write into these strings during parsing, which happens after this function has
  // returned. Shared ownership with the handler keeps them alive until then; plain locals would
  // leave the options with dangling references.
  auto old_db = std::make_shared<std::string>();
  auto old_conf = std::make_shared<std::string>();
  cmd->add_option("--old.database", *old_db, "the old generation's database")->required();
  // Not required: without it the string stays empty and is passed on that way.
  cmd->add_option("--old.config", *old_conf,
                  "the old generation's configuration file (.json, .toml, .yaml or .yml)");
  runs[cmd] = [old_db, old_conf](const CLI::App& self, const std::vector<std::string>&) {
    // Resolved when the command runs, because the flags have no parsed values yet at registration.
    std::string database = getParamB(Flags(&self), "database").first;
    if (errors::Error err = legacy::Import(*old_db, *old_conf, database, std::cout); !err.ok()) {
      log::Fatal(err.message());
    }
  };
}

}  // namespace dirvane::cmd

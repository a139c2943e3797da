#include "backend/cmd/cmd.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "backend/cmd/commands.h"

namespace dirvane::cmd {
namespace {

std::map<const CLI::App*, std::vector<std::string>>& Positionals() {
  static auto* values = new std::map<const CLI::App*, std::vector<std::string>>();
  return *values;
}

// The deepest command the command line selected.
const CLI::App* Chosen(const CLI::App& root) {
  const CLI::App* chosen = &root;
  while (true) {
    auto selected = chosen->get_subcommands();
    if (selected.empty()) return chosen;
    chosen = selected.front();
  }
}

std::string CommandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

std::map<const CLI::App*, std::string>& UsageLines() {
  static auto* lines = new std::map<const CLI::App*, std::string>();
  return *lines;
}

// The help's usage line names a command's arguments as its own help describes them
// ("<username> <password>") instead of the one list they are collected in.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    auto it = UsageLines().find(app);
    if (it == UsageLines().end()) return CLI::Formatter::make_usage(app, std::move(name));
    std::string line = "Usage: " + CommandPath(app);
    if (!it->second.empty()) line += " " + it->second;
    return line + " [flags]\n";
  }
  std::string make_footer(const CLI::App* app) const override {
    std::string footer = CLI::Formatter::make_footer(app);
    if (app->get_parent() == nullptr) return footer;
    if (!footer.empty() && footer.back() != '\n') footer += "\n";
    return footer + (footer.empty() ? "" : "\n") +
           "Global flags: -c,--config <file> and -d,--database <path> (see 'dirvane --help').\n";
  }
  std::string make_positionals(const CLI::App* app) const override {
    if (UsageLines().count(app) > 0) return "";
    return CLI::Formatter::make_positionals(app);
  }
};

}  // namespace

void addPositionals(CLI::App& cmd, std::string_view usage) {
  cmd.add_option("args", Positionals()[&cmd], "the command's arguments")
      ->expected(0, CLI::detail::expected_max_vector_size);
  UsageLines()[&cmd] = std::string(usage);
}

const std::vector<std::string>& positionals(const CLI::App& cmd) { return Positionals()[&cmd]; }

CLI::App* addCommandGroup(CLI::App& root, const std::string& name, const std::string& about) {
  CLI::App* group = root.add_subcommand(name, about);
  group->footer(about + ".");
  group->fallthrough();
  group->require_subcommand(0, 1);
  return group;
}

const std::string* positionalsUsage(const CLI::App& cmd) {
  auto it = UsageLines().find(&cmd);
  return it == UsageLines().end() ? nullptr : &it->second;
}

int Execute(int argc, char** argv) {
  CLI::App root;
  // Set first: commands take the formatter of their parent when they are added.
  root.formatter(std::make_shared<HelpFormatter>());
  // One sub-command at most: the words after it are its own, even one that names a command.
  root.require_subcommand(0, 1);
  RunTable runs;
  AddConfigCommands(root, runs);
  AddUsersCommands(root, runs);
  AddRulesCommands(root, runs);
  AddCmdsCommands(root, runs);
  AddHashCommand(root, runs);
  AddVersionCommand(root, runs);
  AddDocsCommand(root, runs);
  AddUpgradeCommand(root, runs);
  // Last, so that the sub-commands do not inherit the root's long help text.
  AddRootCommand(root, runs);

  // Everything after "--" is positional, even words that begin with a dash
  // ("cmds add after_save -- ls -la"). The library would hand them to the parent command, so
  // they are kept aside and given to the chosen command after parsing.
  std::vector<std::string> words(argv + 1, argv + argc);
  std::vector<std::string> after_mark;
  if (auto mark = std::find(words.begin(), words.end(), "--"); mark != words.end()) {
    after_mark.assign(mark + 1, words.end());
    words.erase(mark, words.end());
  }
  std::reverse(words.begin(), words.end());

  try {
    root.parse(words);
    if (!after_mark.empty() && Positionals().count(Chosen(root)) == 0) {
      throw CLI::ExtrasError(Chosen(root)->get_name(), after_mark);
    }
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line that says what is wrong and where the help is; the whole help would bury it.
    std::string path = CommandPath(Chosen(root));
    std::cerr << "Error: " << e.what() << "\nRun '" << path << " --help' for usage.\n";
    return 1;
  }

  initConfig();

  const CLI::App* chosen = Chosen(root);
  auto it = runs.find(chosen);
  if (it == runs.end()) {
    // A group without a run function prints its help.
    std::cout << chosen->help();
    return 0;
  }
  auto pos = Positionals().find(chosen);
  if (pos != Positionals().end()) {
    pos->second.insert(pos->second.end(), after_mark.begin(), after_mark.end());
  }
  it->second(*chosen, pos != Positionals().end() ? pos->second : chosen->remaining());
  std::fflush(stdout);
  return 0;
}

}  // namespace dirvane::cmd

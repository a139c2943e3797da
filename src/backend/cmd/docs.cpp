#include "backend/cmd/docs.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>
#include <system_error>

#include "backend/cmd/files.h"
#include "backend/log/log.h"

namespace dirvane::cmd {
namespace {

// The command-line library hides what has no group.
bool Hidden(const CLI::Option& opt) { return opt.get_group().empty(); }

std::string FlagName(const CLI::Option& opt) {
  if (!opt.get_lnames().empty()) return opt.get_lnames().front();
  return opt.get_snames().empty() ? std::string() : opt.get_snames().front();
}

void SortByName(std::vector<const CLI::Option*>& flags) {
  std::sort(flags.begin(), flags.end(),
            [](const CLI::Option* a, const CLI::Option* b) { return FlagName(*a) < FlagName(*b); });
}

std::vector<const CLI::Option*> LocalFlags(const CLI::App& cmd) {
  return cmd.get_options(
      [](const CLI::Option* opt) { return opt->nonpositional() && !Hidden(*opt); });
}

// The persistent flags of the command's ancestors, nearest first; a flag a nearer command
// declares again hides the farther one.
std::vector<const CLI::Option*> InheritedFlags(const CLI::App& cmd) {
  std::vector<const CLI::Option*> out;
  std::vector<std::string> seen;
  for (const CLI::Option* opt : LocalFlags(cmd)) seen.push_back(FlagName(*opt));
  for (const CLI::App* app = cmd.get_parent(); app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) {
           return o->nonpositional() && o->get_group() == kPersistentFlags;
         })) {
      std::string name = FlagName(*opt);
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      out.push_back(opt);
    }
  }
  return out;
}

// The arguments of the usage line: <name> for a required argument, [name] for an optional one,
// with "..." for one that takes several words.
std::string UsageArguments(const CLI::App& cmd) {
  if (const std::string* usage = positionalsUsage(cmd)) return usage->empty() ? "" : " " + *usage;
  std::string out;
  for (const CLI::Option* opt : cmd.get_options(
           [](const CLI::Option* o) { return o->get_positional() && !o->nonpositional(); })) {
    std::string word = opt->get_name(true);
    if (opt->get_items_expected_max() > 1) word += "...";
    out += opt->get_required() ? " <" + word + ">" : " [" + word + "]";
  }
  return out;
}

std::vector<const CLI::App*> SortedSubcommands(const CLI::App& cmd) {
  std::vector<const CLI::App*> subs = cmd.get_subcommands([](const CLI::App*) { return true; });
  std::sort(subs.begin(), subs.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  return subs;
}

std::string PageFile(const CLI::App& cmd) {
  std::string name = CommandPath(cmd);
  std::replace(name.begin(), name.end(), ' ', '-');
  return name + ".md";
}

// Pages go into a directory the caller names, perhaps one others may write: a link planted as
// a page's name is replaced, never written through.
errors::Error WritePage(const std::string& path, const std::string& text) {
  return writeFileReplacing(path, text, 0666, ModeBits::kLessUmask);
}

}  // namespace

std::string CommandPath(const CLI::App& cmd) {
  std::string path = cmd.get_name();
  for (const CLI::App* app = cmd.get_parent(); app != nullptr; app = app->get_parent()) {
    path = app->get_name() + " " + path;
  }
  return path;
}

bool IsDocumented(const CLI::App& cmd, const RunTable& runs) {
  // The library keeps its help as a flag, never as a command; a command of that name would
  // shadow the flag's word, so it is left out as the library's own.
  if (cmd.get_group().empty() || cmd.get_name() == "help") return false;
  if (runs.contains(&cmd)) return true;
  for (const CLI::App* sub : cmd.get_subcommands([](const CLI::App*) { return true; })) {
    if (IsDocumented(*sub, runs)) return true;
  }
  return false;
}

std::string generateFlagsTable(std::vector<const CLI::Option*> flags) {
  SortByName(flags);
  std::string out = "| Name | Shorthand | Usage |\n|------|-----------|-------|\n";
  for (const CLI::Option* opt : flags) {
    std::string shorthand = opt->get_snames().empty() ? "" : opt->get_snames().front();
    out += "|" + FlagName(*opt) + "|" + shorthand + "|" + opt->get_description() + "|\n";
  }
  return out;
}

std::string generateMarkdown(const CLI::App& cmd, const RunTable& runs) {
  const std::string path = CommandPath(cmd);
  const std::string short_text = cmd.get_description();
  // The long help text is the footer, which the library prints below the flags. A command
  // made after its parent got one starts with a copy of it: that text is the parent's, not its.
  std::string long_text = cmd.get_footer();
  if (cmd.get_parent() != nullptr && long_text == cmd.get_parent()->get_footer()) {
    long_text.clear();
  }
  if (long_text.empty()) long_text = short_text;

  std::string out = "---\ndescription: " + short_text + "\n---\n\n";
  out += "# " + path + "\n\n";
  out += "## Synopsis\n\n";
  out += long_text + "\n\n";
  std::vector<const CLI::Option*> local = LocalFlags(cmd);
  if (runs.contains(&cmd)) {
    out += "```\n" + path + UsageArguments(cmd) + (local.empty() ? "" : " [flags]") + "\n```\n\n";
  }
  if (!local.empty()) out += "## Options\n\n" + generateFlagsTable(local) + "\n";
  if (std::vector<const CLI::Option*> inherited = InheritedFlags(cmd); !inherited.empty()) {
    out += "### Inherited\n\n" + generateFlagsTable(inherited) + "\n";
  }
  return out;
}

errors::Error generateDocs(const CLI::App& cmd, const RunTable& runs, const std::string& dir) {
  for (const CLI::App* sub : SortedSubcommands(cmd)) {
    if (!IsDocumented(*sub, runs)) continue;
    DV_RETURN_IF_ERROR(generateDocs(*sub, runs, dir));
  }
  return WritePage(dir + "/" + PageFile(cmd), generateMarkdown(cmd, runs));
}

errors::Result<std::string> printToc(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A link is listed as what it is, not as what it points to.
    fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) continue;
    std::string name = it->path().filename().string();
    if (!name.starts_with("dirvane")) continue;
    if (std::size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    std::replace(name.begin(), name.end(), '-', ' ');
    names.push_back(std::move(name));
  }
  if (ec) return errors::Error::Host(ec.value(), "walk", dir);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) {
    std::string file = name;
    std::replace(file.begin(), file.end(), ' ', '-');
    out += "* [" + name + "](cli/" + file + ".md)\n";
  }
  return out + "\n";
}

void AddDocsCommand(CLI::App& root, RunTable& runs) {
  // Hidden: no group keeps it out of the help listing and out of the pages themselves.
  CLI::App* cmd = root.add_subcommand("docs", "");
  cmd->group("");
  cmd->fallthrough();
  auto dir = std::make_shared<std::string>("./docs");
  cmd->add_option("-p,--path", *dir, "path to save the docs")->capture_default_str();
  runs[cmd] = [dir, top = &root, table = &runs](const CLI::App&, const std::vector<std::string>&) {
    if (errors::Error err = generateDocs(*top, *table, *dir); !err.ok()) log::Fatal(err.message());
    errors::Result<std::string> toc = printToc(*dir);
    if (!toc.ok()) log::Fatal(toc.error().message());
    std::cout << *toc << std::flush;
  };
}

}  // namespace dirvane::cmd

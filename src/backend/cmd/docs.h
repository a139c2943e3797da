// The Markdown command reference: one page per command of the command tree, found by walking
// the tree as the command-line library holds it (so every registered command is documented
// without being listed here), and the table of contents of a directory of such pages.
#ifndef DIRVANE_BACKEND_CMD_DOCS_H_
#define DIRVANE_BACKEND_CMD_DOCS_H_

#include <string>
#include <vector>

#include "backend/cmd/commands.h"
#include "backend/errors/errors.h"

namespace dirvane::cmd {

// The command's path from the root down, names joined by blanks ("dirvane users add").
std::string CommandPath(const CLI::App& cmd);

// Whether a sub-command gets a page: not hidden, and it has a run function or a sub-command
// that gets one.
bool IsDocumented(const CLI::App& cmd, const RunTable& runs);

// "| Name | Shorthand | Usage |" and one row per flag, in name order.
std::string generateFlagsTable(std::vector<const CLI::Option*> flags);

// The page of one command.
std::string generateMarkdown(const CLI::App& cmd, const RunTable& runs);

// Writes the pages of `cmd` and of every documented command below it into `dir`, the
// sub-commands first, in name order. `dir` must exist.
errors::Error generateDocs(const CLI::App& cmd, const RunTable& runs, const std::string& dir);

// The table of contents of every page file below `dir`, including pages that were there before:
// one "* [name](cli/file.md)" line per page in byte order, then one blank line.
errors::Result<std::string> printToc(const std::string& dir);

}  // namespace dirvane::cmd

#endif  // DIRVANE_BACKEND_CMD_DOCS_H_

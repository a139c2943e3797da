// Command lines turned into a program and its arguments: the configured shell, or word
// splitting with the shell's quoting rules (Windows rules on Windows). Hook commands and the
// command terminal both start their programs from these words.
#ifndef DIRVANE_BACKEND_RUNNER_PARSER_H_
#define DIRVANE_BACKEND_RUNNER_PARSER_H_

#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/settings/settings.h"

namespace dirvane::runner {

// The program and arguments of `raw`. With a `Shell` in the settings: the shell's words and
// then `raw` as one more word, not looked up. Otherwise the split words of `raw`, after the
// program has been found on the search path.
errors::Result<std::vector<std::string>> ParseCommand(const settings::Settings& settings,
                                                      std::string_view raw);

// The words ParseCommand gives, without looking the program up: a caller that must first
// decide whether the program may run at all looks it up only once that is settled.
errors::Result<std::vector<std::string>> CommandWords(const settings::Settings& settings,
                                                      std::string_view raw);

struct CommandAndArgs {
  std::string program;
  std::vector<std::string> args;
};

// Splits one command line into words by the rules of the host system. Fails with
// "error parsing command: " and the splitter's message, or with
// "no command contained in '<command>'" when there are no words at all.
errors::Result<CommandAndArgs> SplitCommandAndArgs(std::string_view command);

// The Windows splitting rules; they cannot fail.
std::vector<std::string> parseWindowsCommand(std::string_view command);

}  // namespace dirvane::runner

#endif  // DIRVANE_BACKEND_RUNNER_PARSER_H_

// The command line: the root command that serves, and the administration sub-commands.
#ifndef DIRVANE_BACKEND_CMD_CMD_H_
#define DIRVANE_BACKEND_CMD_CMD_H_

namespace dirvane::cmd {

// Parses the command line, resolves the configuration and runs the chosen command. Returns
// the process's exit status; fatal failures end the process themselves.
int Execute(int argc, char** argv);

}  // namespace dirvane::cmd

#endif  // DIRVANE_BACKEND_CMD_CMD_H_

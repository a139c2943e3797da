// The dirvane executable: the server and its administration commands, and the preview decoder
// workers the server starts (a hidden sub-command, handled before anything else is set up).
#include <unistd.h>

#include <string_view>

#include "backend/cmd/cmd.h"
#include "backend/decoder/worker.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == dirvane::decoder::kWorkerCommand) {
    return dirvane::decoder::RunWorker(STDIN_FILENO);
  }
  return dirvane::cmd::Execute(argc, argv);
}

// The dirvane executable: the server and its administration commands.
#include "backend/cmd/cmd.h"

int main(int argc, char** argv) { return dirvane::cmd::Execute(argc, argv); }

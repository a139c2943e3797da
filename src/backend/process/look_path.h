// Program look-up on the search path, with the error texts the rest of the system reports
// ("exec: \"name\": executable file not found in $PATH").
#ifndef DIRVANE_BACKEND_PROCESS_LOOK_PATH_H_
#define DIRVANE_BACKEND_PROCESS_LOOK_PATH_H_

#include <string>
#include <string_view>

#include "backend/errors/errors.h"

namespace dirvane::process {

// The file to execute for `file`. A name with a "/" is checked as it stands; any other name is
// searched in the server's PATH, where an empty element means the working directory. A match
// found through a relative element is refused, so a file planted in the working directory is
// never run by accident.
errors::Result<std::string> LookPath(std::string_view file);

// `s` in double quotes with the escapes of a Go string literal (\", \\, \n, \xNN ...).
std::string Quote(std::string_view s);

}  // namespace dirvane::process

#endif  // DIRVANE_BACKEND_PROCESS_LOOK_PATH_H_

// The optional configuration file of the command line: where it is looked for and how its
// settings are read. A file holds long flag names as keys, in one of several formats chosen by
// its extension; every scalar is turned into its text form so that it reads exactly like a
// value given on the command line.
#ifndef DIRVANE_BACKEND_CMD_CONFIG_FILE_H_
#define DIRVANE_BACKEND_CMD_CONFIG_FILE_H_

#include <map>
#include <string>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::cmd {

struct ConfigFile {
  std::string path;  // "" when no file is used
  // Keys are lower-case; nested tables and sections are joined with "." ("server.port").
  // Arrays and null values are left out.
  std::map<std::string, std::string> values;
};

// The extensions a configuration file may have, in the order the search tries them.
const std::vector<std::string>& ConfigExtensions();

// The candidates, in order, for the search: for each dir, for each extension,
// dir + "/.dirvane." + ext.
std::vector<std::string> ConfigCandidates(const std::vector<std::string>& dirs);

// Reads the explicit file when `explicit_path` is not empty, else the first candidate that
// exists and is not a directory. A file that exists but cannot be parsed in its format is an
// error naming the file. No file found, an unreadable file or an extension outside the list
// give a ConfigFile with an empty path and no error.
errors::Result<ConfigFile> LoadConfigFile(const std::string& explicit_path,
                                          const std::vector<std::string>& dirs);

}  // namespace dirvane::cmd

#endif  // DIRVANE_BACKEND_CMD_CONFIG_FILE_H_

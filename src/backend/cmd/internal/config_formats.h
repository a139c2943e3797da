// What the parsers of the configuration file formats share: the flattened key/value map they
// produce and the small text helpers they read with. One parser per format, each in a file of
// its own.
#ifndef DIRVANE_BACKEND_CMD_INTERNAL_CONFIG_FORMATS_H_
#define DIRVANE_BACKEND_CMD_INTERNAL_CONFIG_FORMATS_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"

namespace dirvane::cmd::internal {

// Lower-case keys, nested tables joined with "."; see ConfigFile.
using Values = std::map<std::string, std::string>;

errors::Result<Values> ParseJson(const std::string& text);
errors::Result<Values> ParseToml(const std::string& text);
errors::Result<Values> ParseYaml(const std::string& text);
errors::Result<Values> ParseIni(const std::string& text);
errors::Result<Values> ParseProperties(const std::string& text);
errors::Result<Values> ParseDotenv(const std::string& text);
errors::Result<Values> ParseHcl(const std::string& text);

// `key` in lower case below `prefix` ("server" + "Port" gives "server.port").
std::string JoinKey(const std::string& prefix, std::string_view key);

// Shortest text that reads back as the same double, so 8080.0 becomes "8080".
std::string FormatDouble(double d);

// White space within a line: space, \t, \f, \r, \v (no newline, which ends entries).
bool IsSpace(char c);
std::string_view TrimLeft(std::string_view s);
std::string_view TrimRight(std::string_view s);
std::string_view Trim(std::string_view s);

// "line N: what".
std::string LineError(int line, std::string_view what);

// Reads `digits` hex digits at `s[pos]`; nullopt when they are not all there.
std::optional<char32_t> ReadHex(std::string_view s, size_t pos, size_t digits);

}  // namespace dirvane::cmd::internal

#endif  // DIRVANE_BACKEND_CMD_INTERNAL_CONFIG_FORMATS_H_

// The files the administration commands export and import: one value written as JSON or YAML,
// the format chosen by the file's extension. Records travel as JSON values; a YAML file holds
// the same members with every record key in lower case.
#ifndef DIRVANE_BACKEND_CMD_FILES_H_
#define DIRVANE_BACKEND_CMD_FILES_H_

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"

namespace YAML {
class Node;
}  // namespace YAML

namespace dirvane::cmd {

enum class FileFormat { kJSON, kYAML };

// The part of the path from the last "." after the last "/", the point included; "" when none.
std::string_view fileExtension(std::string_view path);
// ".json" is JSON, ".yml" and ".yaml" YAML, compared exactly; else "invalid format: <ext>".
errors::Result<FileFormat> fileFormat(std::string_view path);

// The check of every command that takes one file path.
errors::Error jsonYamlArg(const std::vector<std::string>& args);

// Writes `value` to `path` in the format of its extension. The files hold password hashes and
// secrets, so the file is made readable by its owner only (0600), also when it replaces one,
// and it replaces the old file at once so that a failed write leaves the old one whole.
errors::Error marshal(const std::string& path, const boost::json::value& value);
// Reads the value of a file in the format of its extension.
errors::Result<boost::json::value> unmarshal(const std::string& path);

// JSON text with `indent` blanks per level and a newline at the end when `indent` is above
// zero; "<", ">" and "&" in strings are written as \u003c, \u003e and \u0026.
std::string indentedJson(const boost::json::value& value, int indent);

// The YAML form of a JSON value: record keys lower-cased (the keys of the hook map, which are
// data, stay as they are), strings quoted wherever they would otherwise read back as another
// type.
std::string toYaml(const boost::json::value& value);
// A YAML value as JSON. Mapping keys of any kind become their textual form ("1", "true"),
// through nested mappings and sequences; quoted scalars stay text, plain ones take the type
// they spell.
boost::json::value cleanUpMapValue(const YAML::Node& node);
boost::json::value cleanUpInterfaceMap(const YAML::Node& node);
boost::json::value cleanUpInterfaceArray(const YAML::Node& node);

// The member `name` of an object: an exact match, else one that differs only in letter case;
// nullptr when there is none.
const boost::json::value* findMember(const boost::json::value& object, std::string_view name);

}  // namespace dirvane::cmd

#endif  // DIRVANE_BACKEND_CMD_FILES_H_

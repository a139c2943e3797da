// The files the administration commands export and import: one value written as JSON or YAML,
// the format chosen by the file's extension. Records travel as JSON values; a YAML file holds
// the same members with every record key in lower case.
#ifndef DIRVANE_BACKEND_CMD_FILES_H_
#define DIRVANE_BACKEND_CMD_FILES_H_

#include <sys/types.h>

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

// Writes `value` to `path` in the format of its extension, through writeFileReplacing. The
// files hold password hashes and secrets, so the file is made readable by its owner only
// (0600), also when it replaces one.
errors::Error marshal(const std::string& path, const boost::json::value& value);

// Whether a file writeFileReplacing makes gets exactly its mode, or the mode less the umask.
enum class ModeBits { kExact, kLessUmask };

// Writes `text` to `path` all at once: into a new file beside it, created exclusively and
// without following links, flushed, then renamed over `path`. A failed write leaves what was
// there whole. What `path` named is replaced, never written through: a symbolic link planted
// there (in a directory others may write, such as /tmp) is itself replaced and its target
// stays untouched. A directory at `path` is refused.
errors::Error writeFileReplacing(const std::string& path, std::string_view text, mode_t mode,
                                 ModeBits bits);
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

/*
 * Converts between Boost.JSON values and JSON or YAML files. On the way out, marshal picks the
 * format from the extension, renders the whole text in memory and hands it to an atomic file. On
 * the way in, unmarshal parses the text, and for YAML the three cleanUp functions call one another
 * to turn the node tree into JSON. PlainScalar serves both directions: the reader uses it to give
 * a plain scalar its type, the emitter to see which strings need quotes, so a change to its rules
 * changes both.
 */
#include "backend/cmd/files.h"

#include <yaml-cpp/yaml.h>

#include <boost/json/serialize.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "backend/fileutils/atomic_file.h"
#include "backend/fileutils/base_fs.h"
#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::cmd {

namespace json = boost::json;

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes of UTF-8 text are wherever char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  std::string text = json::serialize(json::string(s));
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
}

// depth is the level of v itself: its members go one level deeper and its closing bracket returns
// to depth. With indent 4 at depth 1, members get 8 blanks and the bracket 4. An indent of zero or
// less gives one line with no blank after the colon. Empty containers return early, or a line
// break would split their brackets.
void AppendJson(std::string& out, const json::value& v, int indent, int depth) {
  const auto newline = [&](int level) {
    if (indent <= 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  if (v.is_object()) {
    const json::object& obj = v.get_object();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& member : obj) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      AppendString(out, member.key());
      out += indent > 0 ? ": " : ":";
      AppendJson(out, member.value(), indent, depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else if (v.is_array()) {
    const json::array& arr = v.get_array();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const json::value& item : arr) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      AppendJson(out, item, indent, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else if (v.is_string()) {
    AppendString(out, v.get_string());
  } else {
    // Only numbers, booleans and null get here. They hold no strings, so the library's text needs
    // no further escaping.
    out += json::serialize(v);
  }
}

// The spellings a plain YAML scalar may have for null, booleans and numbers.
bool IsNullWord(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Three outcomes: true, false, or no value when the text is not a boolean word. Only the listed
// spellings count, so "tRUE" and "y" stay text.
std::optional<bool> BoolWord(const std::string& s) {
  static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes",
                                      "YES",  "on",   "On",   "ON"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No",
                                       "NO",    "off",   "Off",   "OFF"};
  for (const char* w : kTrue) {
    if (s == w) return true;
  }
  for (const char* w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

bool LooksNumeric(const std::string& s) {
  static const std::regex kNumber(
      R"([-+]?(0x[0-9a-fA-F]+|0o[0-7]+|[0-9][0-9_]*(\.[0-9]*)?([eE][-+]?[0-9]+)?|\.[0-9]+([eE][-+]?[0-9]+)?|\.(inf|Inf|INF)|\.(nan|NaN|NAN)))");
  return std::regex_match(s, kNumber);
}

// The order of the tests matters. Integers are tried before the general number pattern, which
// matches them too, because a double would lose digits of large ones. Text that fits no pattern
// stays a string.
json::value PlainScalar(const std::string& s) {
  if (IsNullWord(s)) return nullptr;
  if (auto b = BoolWord(s)) return *b;
  static const std::regex kInt(R"([-+]?[0-9]+)");
  if (std::regex_match(s, kInt)) {
    try {
      // A minus sign selects the signed type, anything else the unsigned one, so "-3" is an int64
      // and "7" a uint64. An integer beyond 64 bits makes the conversion throw and is kept as
      // text.
      if (s[0] == '-') return static_cast<std::int64_t>(std::stoll(s));
      return static_cast<std::uint64_t>(std::stoull(s));
    } catch (const std::exception&) {
      return json::string(s);
    }
  }
  // Fractions and exponents arrive here: "1.5" becomes a double, while "1e999" is out of a
  // double's range and stays text.
  if (LooksNumeric(s)) {
    try {
      return std::stod(s);
    } catch (const std::exception&) {
      return json::string(s);
    }
  }
  return json::string(s);
}

// data_keys says that the keys of this one object are data and keep their case; it is not
// inherited by deeper levels. {"Commands":{"before_Save":[]}} comes out with "commands" lowered
// and "before_Save" intact. A "commands" member that is a list does not set it.
void EmitYaml(YAML::Emitter& out, const json::value& v, bool data_keys) {
  if (v.is_object()) {
    out << YAML::BeginMap;
    for (const auto& member : v.get_object()) {
      std::string key = data_keys ? std::string(member.key()) : Lower(member.key());
      out << YAML::Key;
      // Keys take the string branch as well, so a key such as "yes" or "1" is quoted like a value.
      EmitYaml(out, json::value(key), false);
      out << YAML::Value;
      // The hook map's keys are event names, not record fields.
      EmitYaml(out, member.value(), key == "commands" && member.value().is_object());
    }
    out << YAML::EndMap;
  } else if (v.is_array()) {
    out << YAML::BeginSeq;
    for (const json::value& item : v.get_array()) EmitYaml(out, item, false);
    out << YAML::EndSeq;
  } else if (v.is_string()) {
    std::string s(v.get_string());
    // Quotes are forced only where the plain spelling would read back as another type: the string
    // "8080" gets them, "name" does not. Quoting needed for YAML syntax is left to yaml-cpp.
    if (!PlainScalar(s).is_string()) out << YAML::DoubleQuoted;
    out << s;
  } else if (v.is_bool()) {
    out << (v.get_bool() ? "true" : "false");
  } else if (v.is_null()) {
    out << YAML::Null;
  } else {
    out << json::serialize(v);
  }
}

}  // namespace

// The directory part is cut off first, so a dot in a directory name never counts: "dir.json/conf"
// has no extension, and "a/conf.tar.yml" has ".yml".
std::string_view fileExtension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

errors::Result<FileFormat> fileFormat(std::string_view path) {
  std::string_view ext = fileExtension(path);
  if (ext == ".json") return FileFormat::kJSON;
  if (ext == ".yml" || ext == ".yaml") return FileFormat::kYAML;
  return errors::Error::Message("invalid format: " + std::string(ext));
}

// Looks only at the argument count and the spelling of the path; the file is not opened, so it
// need not exist yet.
errors::Error jsonYamlArg(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return errors::Error::Message("expects one argument, the path of a .json, .yml or .yaml file");
  }
  return fileFormat(args[0]).error();
}

// The text ends at the closing bracket. marshal adds the final newline for JSON files itself.
std::string indentedJson(const json::value& value, int indent) {
  std::string out;
  AppendJson(out, value, indent, 0);
  return out;
}

std::string toYaml(const json::value& value) {
  YAML::Emitter out;
  EmitYaml(out, value, false);
  return std::string(out.c_str()) + "\n";
}

// Null and undefined nodes both fall to the default case, so an empty YAML document reads as JSON
// null.
json::value cleanUpMapValue(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return cleanUpInterfaceMap(node);
    case YAML::NodeType::Sequence:
      return cleanUpInterfaceArray(node);
    case YAML::NodeType::Scalar:
      // A quoted scalar is tagged "!", a plain one "?"; an explicit string tag is text too.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str")
        return json::string(node.Scalar());
      return PlainScalar(node.Scalar());
    default:
      return nullptr;
  }
}

// A scalar key is taken as written, without typing it. A key that is itself a list or mapping is
// printed in flow style to give one line of text. Keys with the same text, such as 1 and "1",
// share one member, and the later value wins.
json::value cleanUpInterfaceMap(const YAML::Node& node) {
  json::object obj;
  for (const auto& entry : node) {
    std::string key;
    if (entry.first.IsScalar()) {
      key = entry.first.Scalar();
    } else {
      YAML::Emitter e;
      e << YAML::Flow << entry.first;
      key = e.c_str();
    }
    obj[key] = cleanUpMapValue(entry.second);
  }
  return obj;
}

json::value cleanUpInterfaceArray(const YAML::Node& node) {
  json::array arr;
  for (const auto& item : node) arr.push_back(cleanUpMapValue(item));
  return arr;
}

// The exact pass runs first so that an object holding both "Host" and "host" gives the one asked
// for. The second pass is what lets "tlsKey" find the "tlskey" of a YAML file. The pointer refers
// into the object and lasts only as long as that object is alive and unchanged.
const json::value* findMember(const json::value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const json::object& obj = object.get_object();
  if (auto it = obj.find(name); it != obj.end()) return &it->value();
  std::string lower = Lower(name);
  for (const auto& member : obj) {
    if (Lower(member.key()) == lower) return &member.value();
  }
  return nullptr;
}

// The format is checked and the text rendered before any file is created, so an unknown extension
// leaves the disk untouched. Every early return after creation comes before Commit, the step that
// puts the new file in place.
errors::Error marshal(const std::string& path, const json::value& value) {
  DV_ASSIGN_OR_RETURN(FileFormat format, fileFormat(path));
  std::string text = format == FileFormat::kJSON ? indentedJson(value, 4) + "\n" : toYaml(value);
  std::error_code ec;
  // A bare name such as "out.json" has no parent directory; making it absolute gives the file
  // system view below a real directory to start from.
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return errors::Error::Message(path + ": " + ec.message());
  fileutils::BasePathFs dir(abs.parent_path().string());
  const std::string target = "/" + abs.filename().string();
  // The writer names the file as its directory's view sees it; the user gave another name.
  const auto named = [&](const errors::Error& err) {
    if (err.kind() == errors::Kind::kHost) return errors::Error::Host(err.errnum(), "write", path);
    return err;
  };
  errors::Result<fileutils::AtomicFile> file = fileutils::AtomicFile::Create(dir, target, 0600);
  if (!file.ok()) return named(file.error());
  if (errors::Error err = file->Write(text); !err.ok()) return named(err);
  // An existing file keeps its bits in an atomic replace; these files must not.
  if (errors::Error err = file->Chmod(0600); !err.ok()) return named(err);
  return named(file->Commit().error());
}

errors::Result<json::value> unmarshal(const std::string& path) {
  DV_ASSIGN_OR_RETURN(FileFormat format, fileFormat(path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Error::Host(errno, "open", path);
  std::stringstream buf;
  buf << in.rdbuf();
  // An empty file is not a read error here: it sets a failure bit on buf, not on in, and the
  // parser then receives empty text.
  if (in.bad()) return errors::Error::Host(errno, "read", path);
  if (format == FileFormat::kJSON) return jsoncodec::Parse(buf.str());
  // yaml-cpp reports syntax errors by throwing. The conversion stays inside the block too, because
  // access to nodes can also throw.
  try {
    YAML::Node root = YAML::Load(buf.str());
    return cleanUpMapValue(root);
  } catch (const YAML::Exception& e) {
    return errors::Error::Message("yaml: " + std::string(e.what()));
  }
}

}  // namespace dirvane::cmd

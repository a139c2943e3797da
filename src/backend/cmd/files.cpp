#include "backend/cmd/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "backend/fileutils/partial.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/strings/strings.h"

namespace dirvane::cmd {

namespace json = boost::json;

namespace {

// Exports escape "<", ">" and "&" as the encoders of the tools that read them back do.
constexpr jsoncodec::QuoteOptions kExport{.html_safe = true};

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
      jsoncodec::AppendQuoted(&out, member.key(), kExport);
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
    jsoncodec::AppendQuoted(&out, v.get_string(), kExport);
  } else {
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

void EmitYaml(YAML::Emitter& out, const json::value& v, bool data_keys) {
  if (v.is_object()) {
    out << YAML::BeginMap;
    for (const auto& member : v.get_object()) {
      std::string key = data_keys ? std::string(member.key()) : strings::Lower(member.key());
      out << YAML::Key;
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

const json::value* findMember(const json::value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const json::object& obj = object.get_object();
  if (auto it = obj.find(name); it != obj.end()) return &it->value();
  for (const auto& member : obj) {
    if (strings::EqualFold(member.key(), name)) return &member.value();
  }
  return nullptr;
}

errors::Error marshal(const std::string& path, const json::value& value) {
  DV_ASSIGN_OR_RETURN(FileFormat format, fileFormat(path));
  std::string text = format == FileFormat::kJSON ? indentedJson(value, 4) + "\n" : toYaml(value);
  return writeFileReplacing(path, text, 0600, ModeBits::kExact);
}

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting what close reports.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

errors::Error WriteAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Error::FromErrno("write", path);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A name for the temporary file that nobody can guess ahead of the write.
errors::Result<std::string> TemporaryName() {
  unsigned char bytes[12];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Error::FromErrno("getrandom");
    got += static_cast<std::size_t>(n);
  }
  // The server's own prefix: should the file lie below its root, it is hidden there and swept
  // at start if this command dies half-way.
  std::string name(fileutils::kPartialPrefix);
  strings::AppendHex(&name, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  return name;
}

}  // namespace

errors::Error writeFileReplacing(const std::string& path, std::string_view text, mode_t mode,
                                 ModeBits bits) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return errors::Error::Message(path + ": " + ec.message());
  const std::string name = abs.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return errors::Error::Host(EISDIR, "write", path);
  }
  // The directory is opened once and every step names the file relative to it, so the
  // temporary file and the rename land in the same directory even if its path changes.
  Fd dir(::open(abs.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errors::Error::FromErrno("write", path);
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return errors::Error::Host(EISDIR, "write", path);
  }

  std::string temp;
  int fd = -1;
  // A clash with another file of that name is all but impossible; a few tries cover it.
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    DV_ASSIGN_OR_RETURN(temp, TemporaryName());
    fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode);
    if (fd < 0 && errno != EEXIST) return errors::Error::FromErrno("write", path);
    // Locked as every write in progress is, so a server sweeping a tree above this one leaves
    // the file alone until the rename; one that came first has it, and another name is tried.
    if (fd >= 0 &&
        fileutils::ClaimPartial(dir.get(), temp.c_str(), fd) == fileutils::PartialClaim::kHeld) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return errors::Error::Host(EEXIST, "write", path);
  Fd file(fd);
  const auto fail = [&](errors::Error err) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return err;
  };
  if (bits == ModeBits::kExact && ::fchmod(file.get(), mode) != 0) {
    return fail(errors::Error::FromErrno("write", path));
  }
  if (errors::Error err = WriteAll(file.get(), text, path); !err.ok()) return fail(err);
  if (::fsync(file.get()) != 0 || file.Close() != 0) {
    return fail(errors::Error::FromErrno("write", path));
  }
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    return fail(errors::Error::FromErrno("write", path));
  }
  // The rename itself is made durable with the directory.
  (void)::fsync(dir.get());
  return {};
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

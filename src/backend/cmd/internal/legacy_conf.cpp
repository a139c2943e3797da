// Reading the old generation's records: its configuration file in three formats, all turned
// into one JSON tree first so that a single decoder reads them alike, and its user records.

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <cerrno>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>

#include "backend/cmd/internal/config_formats.h"
#include "backend/cmd/internal/legacy.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/strings/strings.h"

namespace dirvane::cmd::legacy {
namespace {

namespace json = boost::json;

using Setter = std::function<errors::Error(const json::value&)>;

// Ties one key of the old record to the setter that stores its value. The key is only a view and
// the setter writes through a pointer it holds, so both the key's text and the target field must
// outlive the DecodeMembers call; string literals and fields of a local record meet that.
struct Member {
  std::string_view key;
  Setter set;
};

// Sets the members found in the object `v`; keys are matched without regard to case, unknown
// keys and null values are passed over. A missing object (null) leaves everything as it was.
errors::Error DecodeMembers(const json::value& v, std::string_view what,
                            std::initializer_list<Member> members) {
  if (v.is_null()) return {};
  if (!v.is_object()) return errors::Error::Message(std::string(what) + ": not a mapping");
  // The walk goes over the document's keys, not over the wanted members, which is why an absent
  // key is no error. Two keys that differ only in case, such as "Port" and "port", both reach the
  // same setter, and the later one in the object's order wins.
  for (const auto& [key, value] : v.get_object()) {
    // A null never reaches a setter, since Text, Flag and Texts would refuse it. So `log: ~`
    // leaves log as it was instead of failing with "expected a text".
    if (value.is_null()) continue;
    for (const Member& m : members) {
      if (!strings::EqualFold(key, m.key)) continue;
      if (errors::Error err = m.set(value); !err.ok()) {
        // Each level adds its own context, so an error inside a nested mapping names its whole way
        // down: `old config: "defaults": defaults: "commands": expected a list`. The key is shown
        // in the spelling of the member table, not in that of the document.
        return err.WithContext(std::string(what) + ": \"" + std::string(m.key) + "\"");
      }
      break;
    }
  }
  return {};
}

// A text; a number is taken in its written form, so `port = 8080` reads as "8080".
Setter Text(std::string* out) {
  return [out](const json::value& v) -> errors::Error {
    if (v.is_string()) {
      *out = std::string(v.get_string());
    } else if (v.is_int64()) {
      *out = std::to_string(v.get_int64());
    } else if (v.is_uint64()) {
      *out = std::to_string(v.get_uint64());
    } else if (v.is_double()) {
      *out = internal::FormatDouble(v.get_double());
    } else {
      // Booleans, lists and mappings end here; `"port": true` is refused rather than stored as
      // "true".
      return errors::Error::Message("expected a text");
    }
    return {};
  };
}

// Takes a boolean or exactly the texts "true" and "false". The texts matter for YAML, where a
// quoted scalar stays text, so `allowEdit: "false"` still works, while "yes" or a quoted "True" is
// an error.
Setter Flag(bool* out) {
  return [out](const json::value& v) -> errors::Error {
    if (v.is_bool()) {
      *out = v.get_bool();
    } else if (v.is_string() && (v.get_string() == "true" || v.get_string() == "false")) {
      *out = v.get_string() == "true";
    } else {
      return errors::Error::Message("expected true or false");
    }
    return {};
  };
}

Setter Texts(std::vector<std::string>* out) {
  return [out](const json::value& v) -> errors::Error {
    if (!v.is_array()) return errors::Error::Message("expected a list");
    // Items are gathered apart and moved over only after the last one has passed, so a bad item
    // leaves the target list untouched. A null item is an error here, because Text refuses it,
    // unlike a null member, which DecodeMembers skips.
    std::vector<std::string> items;
    for (const json::value& item : v.get_array()) {
      std::string text;
      DV_RETURN_IF_ERROR(Text(&text)(item));
      items.push_back(std::move(text));
    }
    *out = std::move(items);
    return {};
  };
}

// Rebuilds a TOML node as JSON, calling itself for tables and arrays. Each `as_...` call gives a
// null pointer unless the node has that very type, so the chain of tests picks the one branch that
// fits and what falls through is a date or time.
json::value FromToml(const toml::node& node) {
  if (const toml::table* table = node.as_table()) {
    json::object obj;
    for (const auto& [k, child] : *table) obj[k.str()] = FromToml(child);
    return obj;
  }
  if (const toml::array* array = node.as_array()) {
    json::array arr;
    for (const toml::node& child : *array) arr.push_back(FromToml(child));
    return arr;
  }
  if (const auto* s = node.as_string()) return json::value(s->get());
  if (const auto* i = node.as_integer()) return json::value(i->get());
  if (const auto* f = node.as_floating_point()) return json::value(f->get());
  if (const auto* b = node.as_boolean()) return json::value(b->get());
  // Dates and times: in their written form.
  std::ostringstream text;
  // At most one of these three matches, so the stream holds a single value, which Text then
  // accepts like any other string.
  if (const auto* d = node.as_date()) text << d->get();
  if (const auto* t = node.as_time()) text << t->get();
  if (const auto* dt = node.as_date_time()) text << dt->get();
  return json::value(text.str());
}

// Plain scalars are typed as YAML's core schema types them, as far as these records need:
// booleans and null. Everything else stays text, which is what every other member is.
json::value FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json::object obj;
      for (const auto& entry : node) {
        // A key that is itself a list or a mapping cannot name a member, so its entry is dropped
        // like an unknown key.
        if (entry.first.IsScalar()) obj[entry.first.Scalar()] = FromYaml(entry.second);
      }
      return obj;
    }
    case YAML::NodeType::Sequence: {
      json::array arr;
      for (const auto& item : node) arr.push_back(FromYaml(item));
      return arr;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = node.Scalar();
      // yaml-cpp tags a plain scalar "?" and a quoted one "!". Only plain ones are typed: `true`
      // becomes a boolean, but "true" in quotes stays text. Numbers are not typed at all, so 8080
      // and '8080' both give the text "8080".
      if (node.Tag() == "?") {
        if (s == "true" || s == "True" || s == "TRUE") return json::value(true);
        if (s == "false" || s == "False" || s == "FALSE") return json::value(false);
        if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
      }
      return json::value(s);
    }
    default:
      // An empty document ends here too; DecodeMembers takes the resulting null as a record with
      // nothing set.
      return nullptr;
  }
}

// toml++ and yaml-cpp report bad input by throwing, so the exceptions are caught here and turned
// into errors; callers see only a Result in all three formats. The extension is compared as it
// stands, with its dot and in lower case.
errors::Result<json::value> ParseTree(std::string_view text, std::string_view extension) {
  if (extension == ".json") return jsoncodec::Parse(text);
  if (extension == ".toml") {
    try {
      return FromToml(toml::parse(text));
    } catch (const toml::parse_error& e) {
      return errors::Error::Message(
          internal::LineError(static_cast<int>(e.source().begin.line), e.description()));
    }
  }
  if (extension == ".yaml" || extension == ".yml") {
    try {
      return FromYaml(YAML::Load(std::string(text)));
    } catch (const YAML::Exception& e) {
      return errors::Error::Message(e.what());
    }
  }
  return errors::Error::Message("unsupported config extension " + std::string(extension));
}

// Reads until end of file instead of asking for the size first, so the text is whole however many
// pieces read() delivers.
errors::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Error::FromErrno("open", path);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte has arrived; nothing is lost then, and the
    // same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close(), which may overwrite errno.
      errors::Error err = errors::Error::FromErrno("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

oldConf DefaultConf(const std::string& working_dir) {
  oldConf conf;
  conf.port = "0";
  conf.log = "stdout";
  conf.defaults.commands = {"git", "svn", "hg"};
  conf.defaults.viewMode = "mosaic";
  conf.defaults.locale = "en";
  conf.defaults.allowCommands = true;
  conf.defaults.allowEdit = true;
  conf.defaults.allowNew = true;
  conf.defaults.scope = working_dir;
  conf.auth.method = "default";
  return conf;
}

// Starts from an empty record, not from DefaultConf: a key missing from the file stays empty or
// false and does not take the built-in value.
errors::Result<oldConf> ParseConf(std::string_view text, std::string_view extension) {
  DV_ASSIGN_OR_RETURN(json::value tree, ParseTree(text, extension));
  oldConf conf;
  // The lambdas below capture these references. DecodeMembers runs the setters before it returns,
  // while conf is still alive, so none of them may be kept for later.
  oldDefs& d = conf.defaults;
  oldReCaptcha& r = conf.recaptcha;
  oldAuth& a = conf.auth;
  DV_RETURN_IF_ERROR(DecodeMembers(
      tree, "old config",
      {
          {"port", Text(&conf.port)},
          {"baseURL", Text(&conf.baseURL)},
          {"log", Text(&conf.log)},
          {"address", Text(&conf.address)},
          {"defaults",
           [&d](const json::value& v) {
             return DecodeMembers(v, "defaults",
                                  {{"commands", Texts(&d.commands)},
                                   {"scope", Text(&d.scope)},
                                   {"viewMode", Text(&d.viewMode)},
                                   {"locale", Text(&d.locale)},
                                   {"allowCommands", Flag(&d.allowCommands)},
                                   {"allowEdit", Flag(&d.allowEdit)},
                                   {"allowNew", Flag(&d.allowNew)}});
           }},
          {"recaptcha",
           [&r](const json::value& v) {
             return DecodeMembers(
                 v, "recaptcha",
                 {{"key", Text(&r.key)}, {"secret", Text(&r.secret)}, {"host", Text(&r.host)}});
           }},
          {"auth",
           [&a](const json::value& v) {
             return DecodeMembers(v, "auth",
                                  {{"method", Text(&a.method)},
                                   {"header", Text(&a.header)},
                                   {"command", Text(&a.command)}});
           }},
      }));
  return conf;
}

errors::Result<oldConf> readConf(const std::string& path, const std::string& working_dir) {
  if (path.empty()) return DefaultConf(working_dir);
  // Reading comes before the extension check, so a missing "gone.ini" is reported as an open error
  // with its errno, not as an unsupported extension.
  DV_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  // The extension runs from the last "." of the file's own name.
  std::string_view name = path;
  // Without this step "dir.json/conf" would take its extension from the directory and yield
  // ".json/conf".
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::size_t dot = name.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
  // ParseTree would refuse these as well, but its error would come back with the path in front;
  // tested here, the message stands alone. Errors from parsing or decoding do carry the path.
  if (extension != ".json" && extension != ".toml" && extension != ".yaml" && extension != ".yml") {
    return errors::Error::Message("unsupported config extension " + std::string(extension));
  }
  errors::Result<oldConf> conf = ParseConf(text, extension);
  if (!conf.ok()) return conf.error().WithContext(path);
  return conf;
}

// Only the shape of the record is checked. Missing members stay empty or false, and an empty
// username or password passes; convertUsersToNew is what refuses those.
errors::Result<oldUser> DecodeOldUser(std::string_view json_text) {
  DV_ASSIGN_OR_RETURN(json::value v, jsoncodec::Parse(json_text));
  oldUser u;
  DV_RETURN_IF_ERROR(DecodeMembers(v, "old user",
                                   {
                                       {"username", Text(&u.username)},
                                       {"password", Text(&u.password)},
                                       {"filesystem", Text(&u.filesystem)},
                                       {"locale", Text(&u.locale)},
                                       {"lockPassword", Flag(&u.lockPassword)},
                                       {"viewMode", Text(&u.viewMode)},
                                       {"commands", Texts(&u.commands)},
                                       {"rules", jsoncodec::IntoList(&u.rules)},
                                       {"admin", Flag(&u.admin)},
                                       {"allowCommands", Flag(&u.allowCommands)},
                                       {"allowNew", Flag(&u.allowNew)},
                                       {"allowEdit", Flag(&u.allowEdit)},
                                       {"allowPublish", Flag(&u.allowPublish)},
                                   }));
  return u;
}

}  // namespace dirvane::cmd::legacy

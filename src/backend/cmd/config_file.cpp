#include "backend/cmd/config_file.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::cmd {
namespace {

namespace json = boost::json;
using Values = std::map<std::string, std::string>;

enum class Format { kJson, kToml, kYaml, kProperties, kHcl, kDotenv, kIni };

std::optional<Format> FormatOf(std::string_view ext) {
  if (ext == "json") return Format::kJson;
  if (ext == "toml") return Format::kToml;
  if (ext == "yaml" || ext == "yml") return Format::kYaml;
  if (ext == "properties" || ext == "props" || ext == "prop") return Format::kProperties;
  if (ext == "hcl" || ext == "tfvars") return Format::kHcl;
  if (ext == "dotenv" || ext == "env") return Format::kDotenv;
  if (ext == "ini") return Format::kIni;
  return std::nullopt;
}

// The extension is what follows the last dot of the file's own name; a dot in a directory
// name does not count.
std::string_view ExtensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base.substr(dot + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string JoinKey(const std::string& prefix, std::string_view key) {
  if (prefix.empty()) return Lower(key);
  return prefix + "." + Lower(key);
}

// Shortest text that reads back as the same double, so 8080.0 becomes "8080".
std::string FormatDouble(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return std::to_string(d);
  return std::string(buf, end);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\v'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

std::string LineError(int line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads `digits` hex digits at `s[pos]`; nullopt when they are not all there.
std::optional<char32_t> ReadHex(std::string_view s, size_t pos, size_t digits) {
  if (pos + digits > s.size()) return std::nullopt;
  char32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = s[pos + i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

// ---- JSON ----

void FlattenJson(const json::value& v, const std::string& key, Values* out) {
  switch (v.kind()) {
    case json::kind::object:
      for (const auto& member : v.get_object()) {
        FlattenJson(member.value(), JoinKey(key, member.key()), out);
      }
      break;
    case json::kind::bool_:
      (*out)[key] = v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      (*out)[key] = std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      (*out)[key] = std::to_string(v.get_uint64());
      break;
    case json::kind::double_:
      (*out)[key] = FormatDouble(v.get_double());
      break;
    case json::kind::string:
      (*out)[key] = std::string(v.get_string());
      break;
    case json::kind::array:
    case json::kind::null:
      break;
  }
}

errors::Result<Values> ParseJson(const std::string& text) {
  DV_ASSIGN_OR_RETURN(json::value v, jsoncodec::Parse(text));
  if (!v.is_object()) return errors::Error::Message("the top-level value is not an object");
  Values out;
  FlattenJson(v, "", &out);
  return out;
}

// ---- TOML ----

void FlattenToml(const toml::node& node, const std::string& key, Values* out) {
  if (const toml::table* table = node.as_table()) {
    for (const auto& [k, child] : *table) FlattenToml(child, JoinKey(key, k.str()), out);
  } else if (const auto* s = node.as_string()) {
    (*out)[key] = s->get();
  } else if (const auto* i = node.as_integer()) {
    (*out)[key] = std::to_string(i->get());
  } else if (const auto* f = node.as_floating_point()) {
    (*out)[key] = FormatDouble(f->get());
  } else if (const auto* b = node.as_boolean()) {
    (*out)[key] = b->get() ? "true" : "false";
  } else if (const auto* date = node.as_date()) {
    std::ostringstream text;
    text << date->get();
    (*out)[key] = text.str();
  } else if (const auto* time = node.as_time()) {
    std::ostringstream text;
    text << time->get();
    (*out)[key] = text.str();
  } else if (const auto* date_time = node.as_date_time()) {
    std::ostringstream text;
    text << date_time->get();
    (*out)[key] = text.str();
  }
  // Arrays are not scalars and are left out.
}

errors::Result<Values> ParseToml(const std::string& text) {
  try {
    toml::table table = toml::parse(text);
    Values out;
    FlattenToml(table, "", &out);
    return out;
  } catch (const toml::parse_error& e) {
    const toml::source_position& pos = e.source().begin;
    return errors::Error::Message(LineError(static_cast<int>(pos.line), e.description()));
  } catch (const std::exception& e) {
    return errors::Error::Message(e.what());
  }
}

// ---- YAML ----

// A plain (unquoted) scalar is typed by the YAML 1.2 core schema, so `port: 8080.0` reads like
// the number it is; a quoted or explicitly tagged scalar is kept as written.
std::string ResolvePlainScalar(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return "true";
  if (s == "false" || s == "False" || s == "FALSE") return "false";
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o') &&
      s.size() == digits.size()) {
    base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
  }
  if (!digits.empty()) {
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      if (!negative) return std::to_string(magnitude);
      if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        return magnitude == 0 ? "0" : "-" + std::to_string(magnitude);
      }
      return s;
    }
  }
  // Floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::string_view f = s;
  if (!f.empty() && (f.front() == '-' || f.front() == '+')) f.remove_prefix(1);
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i, ++int_digits;
  if (i < f.size() && f[i] == '.') {
    ++i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i, ++frac_digits;
  }
  bool mantissa_ok = int_digits > 0 || frac_digits > 0;
  if (mantissa_ok && i < f.size() && (f[i] == 'e' || f[i] == 'E')) {
    ++i;
    if (i < f.size() && (f[i] == '-' || f[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) mantissa_ok = false;
  }
  if (mantissa_ok && i == f.size()) {
    // from_chars takes neither a leading '+' nor a bare leading '.'.
    std::string normal = s.front() == '-' ? "-" : "";
    if (f.front() == '.') normal += "0";
    normal.append(f);
    double d = 0;
    auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), d);
    if (ec == std::errc() && end == normal.data() + normal.size()) return FormatDouble(d);
  }
  return s;
}

void FlattenYaml(const YAML::Node& node, const std::string& key, Values* out) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) continue;
        FlattenYaml(entry.second, JoinKey(key, entry.first.Scalar()), out);
      }
      break;
    case YAML::NodeType::Scalar:
      (*out)[key] = node.Tag() == "?" ? ResolvePlainScalar(node.Scalar()) : node.Scalar();
      break;
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      break;
  }
}

errors::Result<Values> ParseYaml(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsNull() && !root.IsMap()) {
      return errors::Error::Message("the top-level value is not a mapping");
    }
    Values out;
    FlattenYaml(root, "", &out);
    return out;
  } catch (const YAML::Exception& e) {
    return errors::Error::Message(LineError(e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return errors::Error::Message(e.what());
  }
}

// ---- INI ----

struct IniState {
  Values values;
  std::string last_key;
};

// inih hands over each continuation line of a multi-line value as another entry for the same
// key; they are joined with newlines, as Python's configparser reads them.
int IniEntry(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<IniState*>(user);
  if (name == nullptr) return 1;  // a section header on its own
  std::string prefix = section && *section ? Lower(section) : "";
  std::string key = JoinKey(prefix, name);
  std::string text = value ? value : "";
  if (key == state->last_key) {
    state->values[key] += "\n" + text;
  } else {
    state->values[key] = std::move(text);
    state->last_key = std::move(key);
  }
  return 1;
}

errors::Result<Values> ParseIni(const std::string& text) {
  IniState state;
  int rc = ini_parse_string(text.c_str(), IniEntry, &state);
  if (rc > 0) return errors::Error::Message(LineError(rc, "syntax error"));
  if (rc < 0) return errors::Error::Message("ini: out of memory");
  return std::move(state.values);
}

// ---- Java properties ----

// Splits the text into natural lines, dropping the terminator (\n, \r\n or \r).
std::vector<std::string_view> NaturalLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool IsPropertiesSpace(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view TrimPropertiesLeft(std::string_view s) {
  while (!s.empty() && IsPropertiesSpace(s.front())) s.remove_prefix(1);
  return s;
}

bool EndsInContinuation(std::string_view s) {
  size_t backslashes = 0;
  while (backslashes < s.size() && s[s.size() - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

errors::Result<std::string> UnescapeProperties(std::string_view s, int line) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        std::optional<char32_t> cp = ReadHex(s, i + 1, 4);
        if (!cp) return errors::Error::Message(LineError(line, "malformed \\uxxxx escape"));
        i += 4;
        if (*cp >= 0xD800 && *cp <= 0xDBFF && i + 2 < s.size() && s[i + 1] == '\\' &&
            s[i + 2] == 'u') {
          std::optional<char32_t> low = ReadHex(s, i + 3, 4);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        if (*cp >= 0xD800 && *cp <= 0xDFFF) *cp = 0xFFFD;  // a lone surrogate
        AppendUtf8(&out, *cp);
        break;
      }
      default:
        out.push_back(c);
    }
  }
  return out;
}

errors::Result<Values> ParseProperties(const std::string& text) {
  Values out;
  std::vector<std::string_view> lines = NaturalLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    int first_line = static_cast<int>(n) + 1;
    std::string_view natural = TrimPropertiesLeft(lines[n]);
    if (natural.empty() || natural.front() == '#' || natural.front() == '!') continue;
    std::string logical(natural);
    while (EndsInContinuation(logical)) {
      logical.pop_back();
      if (n + 1 >= lines.size()) break;
      logical.append(TrimPropertiesLeft(lines[++n]));
    }
    std::string_view rest = logical;
    size_t key_end = 0;
    while (key_end < rest.size()) {
      char c = rest[key_end];
      if (c == '\\') {
        key_end += 2;
        continue;
      }
      if (c == '=' || c == ':' || IsPropertiesSpace(c)) break;
      ++key_end;
    }
    key_end = std::min(key_end, rest.size());
    std::string_view raw_key = rest.substr(0, key_end);
    rest = TrimPropertiesLeft(rest.substr(key_end));
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) {
      rest = TrimPropertiesLeft(rest.substr(1));
    }
    DV_ASSIGN_OR_RETURN(std::string key, UnescapeProperties(raw_key, first_line));
    DV_ASSIGN_OR_RETURN(std::string value, UnescapeProperties(rest, first_line));
    out[Lower(key)] = std::move(value);
  }
  return out;
}

// ---- dotenv ----

class DotenvParser {
 public:
  explicit DotenvParser(std::string_view text) : text_(text) {}

  errors::Result<Values> Parse() {
    Values out;
    while (pos_ < text_.size()) {
      std::string_view line = CurrentLineRest();
      std::string_view body = TrimLeft(line);
      if (body.empty() || body.front() == '#') {
        NextLine();
        continue;
      }
      if (body.substr(0, 6) == "export" && body.size() > 6 && IsSpace(body[6])) {
        body = TrimLeft(body.substr(7));
      }
      size_t eq = body.find('=');
      if (eq == std::string_view::npos) return Fail("expected KEY=VALUE");
      std::string_view key = Trim(body.substr(0, eq));
      if (key.empty()) return Fail("missing key before '='");
      for (char c : key) {
        if (IsSpace(c) || c == '#' || c == '"' || c == '\'') return Fail("invalid key");
      }
      // Continue from just after the '='.
      pos_ += static_cast<size_t>(body.data() + eq + 1 - line.data());
      while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
      std::string value;
      if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
        DV_ASSIGN_OR_RETURN(value, Quoted(text_[pos_]));
        std::string_view after = TrimLeft(CurrentLineRest());
        if (!after.empty() && after.front() != '#') {
          return Fail("unexpected text after quoted value");
        }
      } else {
        std::string_view raw = CurrentLineRest();
        size_t comment = std::string_view::npos;
        for (size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == '#' && (i == 0 || IsSpace(raw[i - 1]))) {
            comment = i;
            break;
          }
        }
        value = std::string(TrimRight(raw.substr(0, comment)));
      }
      out[Lower(key)] = std::move(value);
      NextLine();
    }
    return out;
  }

 private:
  // The text from the current position to the end of its line, without the terminator.
  std::string_view CurrentLineRest() const {
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    return text_.substr(pos_, end - pos_);
  }

  void NextLine() {
    size_t end = text_.find('\n', pos_);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    ++line_;
  }

  // A quoted value starting at pos_; it may run over several lines. Single quotes keep
  // everything literally, double quotes understand the usual backslash escapes.
  errors::Result<std::string> Quoted(char quote) {
    int start_line = line_;
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == quote) return out;
      if (c == '\n') ++line_;
      if (c == '\\' && quote == '"' && pos_ < text_.size()) {
        char e = text_[pos_++];
        switch (e) {
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case '"':
          case '\\':
          case '$':
            out.push_back(e);
            break;
          default:
            out.push_back('\\');
            out.push_back(e);
            if (e == '\n') ++line_;
        }
        continue;
      }
      out.push_back(c);
    }
    return errors::Error::Message(LineError(start_line, "unterminated quoted value"));
  }

  errors::Error Fail(std::string_view what) const {
    return errors::Error::Message(LineError(line_, what));
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

// ---- HCL ----

class HclParser {
 public:
  explicit HclParser(std::string_view text) : text_(text) {}

  errors::Result<Values> Parse() {
    DV_RETURN_IF_ERROR(Advance());
    Values out;
    DV_RETURN_IF_ERROR(Body("", /*nested=*/false, &out));
    return out;
  }

 private:
  enum class Tok {
    kIdent,
    kString,
    kNumber,
    kLBrace,
    kRBrace,
    kLBracket,
    kRBracket,
    kAssign,  // '=' or ':'
    kComma,
    kNewline,
    kEof
  };

  struct Token {
    Tok kind = Tok::kEof;
    std::string text;
    int line = 1;
  };

  // Reads the next token into tok_.
  errors::Error Advance() {
    for (;;) {
      while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
      if (pos_ >= text_.size()) {
        tok_ = {Tok::kEof, "", line_};
        return {};
      }
      char c = text_[pos_];
      if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      }
      if (c == '/' && Peek(1) == '*') {
        int start = line_;
        size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Fail(start, "unterminated comment");
        for (size_t i = pos_; i < end; ++i) line_ += text_[i] == '\n';
        pos_ = end + 2;
        continue;
      }
      break;
    }
    char c = text_[pos_];
    tok_ = {Tok::kEof, std::string(1, c), line_};
    switch (c) {
      case '\n':
        tok_.kind = Tok::kNewline;
        ++pos_;
        ++line_;
        return {};
      case '{':
        tok_.kind = Tok::kLBrace;
        ++pos_;
        return {};
      case '}':
        tok_.kind = Tok::kRBrace;
        ++pos_;
        return {};
      case '[':
        tok_.kind = Tok::kLBracket;
        ++pos_;
        return {};
      case ']':
        tok_.kind = Tok::kRBracket;
        ++pos_;
        return {};
      case '=':
      case ':':
        tok_.kind = Tok::kAssign;
        ++pos_;
        return {};
      case ',':
        tok_.kind = Tok::kComma;
        ++pos_;
        return {};
      case '"':
        return String();
      default:
        break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      size_t start = pos_;
      while (pos_ < text_.size() && (text_[pos_] == '_' || text_[pos_] == '-' ||
                                     (text_[pos_] >= 'a' && text_[pos_] <= 'z') ||
                                     (text_[pos_] >= 'A' && text_[pos_] <= 'Z') ||
                                     (text_[pos_] >= '0' && text_[pos_] <= '9'))) {
        ++pos_;
      }
      tok_.kind = Tok::kIdent;
      tok_.text = std::string(text_.substr(start, pos_ - start));
      return {};
    }
    return Fail(line_, "unexpected character '" + std::string(1, c) + "'");
  }

  char Peek(size_t ahead) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  errors::Error String() {
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') {
        tok_.kind = Tok::kString;
        tok_.text = std::move(out);
        return {};
      }
      if (c == '\n') break;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case '"':
        case '\\':
          out.push_back(e);
          break;
        case 'u':
        case 'U': {
          size_t digits = e == 'u' ? 4 : 8;
          std::optional<char32_t> cp = ReadHex(text_, pos_, digits);
          if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) {
            return Fail(line_, "invalid unicode escape");
          }
          pos_ += digits;
          AppendUtf8(&out, *cp);
          break;
        }
        default:
          return Fail(line_, "invalid escape sequence '\\" + std::string(1, e) + "'");
      }
    }
    return Fail(line_, "unterminated string");
  }

  errors::Error Number() {
    size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    size_t digits_start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    if (pos_ == digits_start) return Fail(line_, "unexpected character '-'");
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      size_t frac = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      if (pos_ == frac) return Fail(line_, "malformed number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      size_t exp = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      if (pos_ == exp) return Fail(line_, "malformed number");
    }
    if (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                text_[pos_] == '_' || text_[pos_] == '.')) {
      return Fail(line_, "malformed number");
    }
    std::string_view literal = text_.substr(start, pos_ - start);
    tok_.kind = Tok::kNumber;
    if (!is_float) {
      std::int64_t i = 0;
      auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), i);
      if (ec == std::errc() && end == literal.data() + literal.size()) {
        tok_.text = std::to_string(i);
        return {};
      }
    }
    double d = 0;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    if (ec != std::errc()) return Fail(line_, "number out of range");
    tok_.text = FormatDouble(d);
    return {};
  }

  // Attributes and blocks up to the end of the input (top level) or the closing brace
  // (nested), which is consumed.
  errors::Error Body(const std::string& prefix, bool nested, Values* out) {
    for (;;) {
      while (tok_.kind == Tok::kNewline || (nested && tok_.kind == Tok::kComma)) {
        DV_RETURN_IF_ERROR(Advance());
      }
      if (tok_.kind == Tok::kEof) {
        if (nested) return Fail(tok_.line, "unclosed block");
        return {};
      }
      if (tok_.kind == Tok::kRBrace) {
        if (!nested) return Fail(tok_.line, "unexpected '}'");
        return Advance();
      }
      if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kString) {
        return Fail(tok_.line, "expected an attribute or block name");
      }
      std::string key = JoinKey(prefix, tok_.text);
      DV_RETURN_IF_ERROR(Advance());
      if (tok_.kind == Tok::kAssign) {
        DV_RETURN_IF_ERROR(Advance());
        DV_RETURN_IF_ERROR(Value(key, out));
      } else {
        // A block: labels, then its body.
        while (tok_.kind == Tok::kIdent || tok_.kind == Tok::kString) {
          key = JoinKey(key, tok_.text);
          DV_RETURN_IF_ERROR(Advance());
        }
        if (tok_.kind != Tok::kLBrace) return Fail(tok_.line, "expected '=' or a block");
        DV_RETURN_IF_ERROR(Advance());
        DV_RETURN_IF_ERROR(Body(key, /*nested=*/true, out));
      }
      // Each attribute or block ends its line.
      switch (tok_.kind) {
        case Tok::kNewline:
        case Tok::kEof:
          break;
        case Tok::kRBrace:
        case Tok::kComma:
          if (nested) break;
          [[fallthrough]];
        default:
          return Fail(tok_.line, "unexpected '" + tok_.text + "' after value");
      }
    }
  }

  // One value after '='; scalars are stored under `key`, objects flattened below it, arrays
  // read and left out.
  errors::Error Value(const std::string& key, Values* out) {
    switch (tok_.kind) {
      case Tok::kString:
      case Tok::kNumber:
        (*out)[key] = tok_.text;
        return Advance();
      case Tok::kIdent:
        if (tok_.text == "true" || tok_.text == "false") {
          (*out)[key] = tok_.text;
        } else if (tok_.text != "null") {
          return Fail(tok_.line, "unsupported value '" + tok_.text + "'");
        }
        return Advance();
      case Tok::kLBrace:
        DV_RETURN_IF_ERROR(Advance());
        return Body(key, /*nested=*/true, out);
      case Tok::kLBracket: {
        DV_RETURN_IF_ERROR(Advance());
        Values ignored;
        for (;;) {
          while (tok_.kind == Tok::kNewline || tok_.kind == Tok::kComma) {
            DV_RETURN_IF_ERROR(Advance());
          }
          if (tok_.kind == Tok::kRBracket) return Advance();
          if (tok_.kind == Tok::kEof) return Fail(tok_.line, "unclosed list");
          DV_RETURN_IF_ERROR(Value("", &ignored));
        }
      }
      default:
        return Fail(tok_.line, "expected a value");
    }
  }

  errors::Error Fail(int line, std::string_view what) const {
    return errors::Error::Message(LineError(line, what));
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  Token tok_;
};

// ---- files ----

// The whole file, or nullopt when it cannot be read (or is a directory).
std::optional<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

errors::Result<Values> ParseAs(Format format, const std::string& text) {
  switch (format) {
    case Format::kJson:
      return ParseJson(text);
    case Format::kToml:
      return ParseToml(text);
    case Format::kYaml:
      return ParseYaml(text);
    case Format::kProperties:
      return ParseProperties(text);
    case Format::kHcl:
      return HclParser(text).Parse();
    case Format::kDotenv:
      return DotenvParser(text).Parse();
    case Format::kIni:
      return ParseIni(text);
  }
  return Values{};
}

}  // namespace

const std::vector<std::string>& ConfigExtensions() {
  static const std::vector<std::string> kExtensions = {"json",       "toml",   "yaml", "yml",
                                                       "properties", "props",  "prop", "hcl",
                                                       "tfvars",     "dotenv", "env",  "ini"};
  return kExtensions;
}

std::vector<std::string> ConfigCandidates(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const std::string& dir : dirs) {
    // "/etc/dirvane/" must not give "/etc/dirvane//.dirvane.json": the path is printed.
    std::string base = dir.empty() || dir.back() != '/' ? dir + "/" : dir;
    for (const std::string& ext : ConfigExtensions()) out.push_back(base + ".dirvane." + ext);
  }
  return out;
}

errors::Result<ConfigFile> LoadConfigFile(const std::string& explicit_path,
                                          const std::vector<std::string>& dirs) {
  std::string path = explicit_path;
  if (path.empty()) {
    for (const std::string& candidate : ConfigCandidates(dirs)) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        path = candidate;
        break;
      }
    }
    if (path.empty()) return ConfigFile{};
  }
  std::optional<Format> format = FormatOf(ExtensionOf(path));
  if (!format) return ConfigFile{};
  std::optional<std::string> text = ReadFile(path);
  if (!text) return ConfigFile{};
  errors::Result<Values> values = ParseAs(*format, *text);
  if (!values.ok()) {
    return errors::Error::Wrap(
        "failed to parse config file " + path + ": " + values.error().message(), values.error());
  }
  return ConfigFile{std::move(path), std::move(values).value()};
}

}  // namespace dirvane::cmd

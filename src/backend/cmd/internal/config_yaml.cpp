#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <exception>
#include <string>
#include <vector>

#include "backend/cmd/internal/config_formats.h"

namespace dirvane::cmd::internal {
namespace {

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

// Aliases let a mapping hold itself, directly or further down, and let a few lines name the
// same mapping over and over; the walk refuses both rather than recursing without end or
// expanding a short file into millions of values.
constexpr std::size_t kMaxYamlDepth = 64;
constexpr std::size_t kMaxYamlNodes = 100000;

struct YamlWalk {
  std::vector<YAML::Node> open_maps;  // the mappings from the root down to the current one
  std::size_t nodes = 0;
};

errors::Error FlattenYaml(const YAML::Node& node, const std::string& key, YamlWalk* walk,
                          Values* out) {
  if (++walk->nodes > kMaxYamlNodes) {
    return errors::Error::Message("more than " + std::to_string(kMaxYamlNodes) +
                                  " values once aliases are expanded");
  }
  switch (node.Type()) {
    case YAML::NodeType::Map:
      for (const YAML::Node& open : walk->open_maps) {
        if (open.is(node)) {
          return errors::Error::Message("the mapping at \"" + key + "\" contains itself");
        }
      }
      if (walk->open_maps.size() >= kMaxYamlDepth) {
        return errors::Error::Message("mappings nested more than " + std::to_string(kMaxYamlDepth) +
                                      " deep");
      }
      walk->open_maps.push_back(node);
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) continue;
        DV_RETURN_IF_ERROR(
            FlattenYaml(entry.second, JoinKey(key, entry.first.Scalar()), walk, out));
      }
      walk->open_maps.pop_back();
      break;
    case YAML::NodeType::Scalar:
      (*out)[key] = node.Tag() == "?" ? ResolvePlainScalar(node.Scalar()) : node.Scalar();
      break;
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      break;
  }
  return {};
}

}  // namespace

errors::Result<Values> ParseYaml(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsNull() && !root.IsMap()) {
      return errors::Error::Message("the top-level value is not a mapping");
    }
    Values out;
    YamlWalk walk;
    DV_RETURN_IF_ERROR(FlattenYaml(root, "", &walk, &out));
    return out;
  } catch (const YAML::Exception& e) {
    return errors::Error::Message(LineError(e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return errors::Error::Message(e.what());
  }
}

}  // namespace dirvane::cmd::internal

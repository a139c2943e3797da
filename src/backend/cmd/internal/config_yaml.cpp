#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <exception>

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

}  // namespace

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

}  // namespace dirvane::cmd::internal

/*
 * Parses TOML with toml++ and flattens the resulting tree into dotted keys with text values. The
 * library's exceptions end here and are turned into error results.
 */
#include <toml++/toml.h>

#include <sstream>

#include "backend/cmd/internal/config_formats.h"

namespace dirvane::cmd::internal {
namespace {

void FlattenToml(const toml::node& node, const std::string& key, Values* out) {
  if (const toml::table* table = node.as_table()) {
    // [a] with b = 1 below it, a.b = 1 and a = { b = 1 } are the same tree, so all three give
    // "a.b".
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
    // Dates and times have no plain string getter, so the library's stream output supplies their
    // text.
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

}  // namespace

errors::Result<Values> ParseToml(const std::string& text) {
  try {
    toml::table table = toml::parse(text);
    Values out;
    // The root has an empty key, which keeps top-level names free of a prefix.
    FlattenToml(table, "", &out);
    return out;
  } catch (const toml::parse_error& e) {
    const toml::source_position& pos = e.source().begin;
    return errors::Error::Message(LineError(static_cast<int>(pos.line), e.description()));
  } catch (const std::exception& e) {
    // Has to come after parse_error, which derives from std::exception and would lose its line
    // number here.
    return errors::Error::Message(e.what());
  }
}

}  // namespace dirvane::cmd::internal

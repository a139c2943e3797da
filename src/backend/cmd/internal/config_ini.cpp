#include <ini.h>

#include "backend/cmd/internal/config_formats.h"
#include "backend/strings/strings.h"

namespace dirvane::cmd::internal {
namespace {

struct IniState {
  Values values;
  std::string last_key;
};

// inih hands over each continuation line of a multi-line value as another entry for the same
// key; they are joined with newlines, as Python's configparser reads them.
int IniEntry(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<IniState*>(user);
  if (name == nullptr) return 1;  // a section header on its own
  std::string prefix = section && *section ? strings::Lower(section) : "";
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

}  // namespace

errors::Result<Values> ParseIni(const std::string& text) {
  IniState state;
  int rc = ini_parse_string(text.c_str(), IniEntry, &state);
  if (rc > 0) return errors::Error::Message(LineError(rc, "syntax error"));
  if (rc < 0) return errors::Error::Message("ini: out of memory");
  return std::move(state.values);
}

}  // namespace dirvane::cmd::internal

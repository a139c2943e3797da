// The configuration file readers, one per format, chosen by the first byte. Whatever the text,
// a reader answers with a map or an error; every key it gives is lower case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/cmd/internal/config_formats.h"
#include "fuzz_check.h"

namespace {

using Parser = dirvane::errors::Result<dirvane::cmd::internal::Values> (*)(const std::string&);

constexpr Parser kParsers[] = {
    dirvane::cmd::internal::ParseJson,       dirvane::cmd::internal::ParseToml,
    dirvane::cmd::internal::ParseYaml,       dirvane::cmd::internal::ParseIni,
    dirvane::cmd::internal::ParseProperties, dirvane::cmd::internal::ParseDotenv,
    dirvane::cmd::internal::ParseHcl,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Parser parse = kParsers[data[0] % std::size(kParsers)];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  dirvane::errors::Result<dirvane::cmd::internal::Values> values = parse(text);
  if (!values.ok()) return 0;
  for (const auto& [key, value] : *values) {
    for (char c : key) FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
  }
  return 0;
}

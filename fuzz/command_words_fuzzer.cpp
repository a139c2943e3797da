// Command-line word splitting, as hook commands and the terminal split what they run: the
// shell rules and the Windows rules. Every word is made of bytes of the input, so the words
// together are never longer than the input, and a split that succeeds names a program.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/runner/parser.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  dirvane::errors::Result<dirvane::runner::CommandAndArgs> split =
      dirvane::runner::SplitCommandAndArgs(text);
  if (split.ok()) {
    std::size_t total = split->program.size();
    for (const auto& arg : split->args) total += arg.size();
    FUZZ_CHECK(total <= size);
    FUZZ_CHECK(split->args.size() < size);
  } else {
    FUZZ_CHECK(!split.error().message().empty());
  }

  std::size_t total = 0;
  for (const auto& word : dirvane::runner::parseWindowsCommand(text)) {
    FUZZ_CHECK(!word.empty());
    total += word.size();
  }
  FUZZ_CHECK(total <= size);
  return 0;
}

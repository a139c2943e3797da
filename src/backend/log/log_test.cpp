/*
 * Covers the two promises of the logger: Escape spells out controls and stray bytes while leaving
 * other text alone, and Print produces exactly one line per call. The Print test replaces the
 * process-wide sink and leaves output discarded afterwards.
 */
#include "backend/log/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dirvane::log {
namespace {

TEST(LogEscapeTest, SpellsOutControlsAndStrayBytes) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  // The NUL row passes its length, since a view built from the bare literal would stop at the NUL.
  // In the C1 row, \x32 is the digit 2, spelled that way because a plain 2 would be read as part
  // of the \x9b escape.
  const Case cases[] = {
      {"plain", "/docs/a b.txt: 404 127.0.0.1 <nil>", "/docs/a b.txt: 404 127.0.0.1 <nil>"},
      {"forged line", "/x\n2026/01/01 00:00:00 /admin: 200",
       "/x\\n2026/01/01 00:00:00 /admin: 200"},
      {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
      {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
      {"NUL and DEL", std::string_view("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"valid UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"lone byte", "x\xff.txt", "x\\xff.txt"},
      {"truncated sequence", "a\xe2\x82", "a\\xe2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"C1 control", "a\xc2\x9b\x32J", "a\\u009b2J"},
      {"backslash kept", "C:\\dir", "C:\\dir"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Escape(tc.in), tc.want) << tc.name;
}

// Copies each line, as the view it receives need not outlive the call.
class CapturingSink : public Sink {
 public:
  explicit CapturingSink(std::vector<std::string>* lines) : lines_(lines) {}
  void Write(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::vector<std::string>* lines_;
};

TEST(LogPrintTest, EveryMessageIsExactlyOneLine) {
  std::vector<std::string> lines;
  SetSink(std::make_unique<CapturingSink>(&lines));
  Print("/a\nforged: 200");
  Print("ends with its own newline\n");
  Print("");
  // Detaches the sink before the vector it points to goes out of scope.
  SetSink(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  // Only the width is used, since the clock may have moved on since the lines were written; the
  // format has a fixed 20 characters.
  const std::size_t prefix = TimestampPrefix().size();
  EXPECT_EQ(lines[0].substr(prefix), "/a\\nforged: 200\n");
  EXPECT_EQ(lines[1].substr(prefix), "ends with its own newline\n");
  EXPECT_EQ(lines[2].substr(prefix), "\n");
}

}  // namespace
}  // namespace dirvane::log

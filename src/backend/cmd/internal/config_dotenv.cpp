#include "backend/cmd/internal/config_formats.h"
#include "backend/strings/strings.h"

namespace dirvane::cmd::internal {
namespace {

class DotenvParser {
 public:
  // Keeps only a view, so the text must outlive the parser.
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
      out[strings::Lower(key)] = std::move(value);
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
    // Remembered because line_ moves on with the value; an unterminated quote is reported where it
    // opened.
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
          // Unknown escapes keep their backslash. An escaped newline is counted here, since the
          // check above saw only the backslash.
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

}  // namespace

errors::Result<Values> ParseDotenv(const std::string& text) { return DotenvParser(text).Parse(); }

}  // namespace dirvane::cmd::internal

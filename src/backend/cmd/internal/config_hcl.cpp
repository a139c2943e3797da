/*
 * Reads HCL with a tokenizer and a recursive descent parser that share one token of lookahead.
 * Advance() replaces the current token, and Body() and Value() decide by its kind what comes next,
 * calling each other for nested objects. Both expect the first token of their construct to be
 * loaded already and leave the token after it loaded when they succeed. Results go into a single
 * flat map, with the path of enclosing names passed down as the key prefix. The first error ends
 * the parse.
 */
#include <charconv>
#include <cstdint>

#include "backend/cmd/internal/config_formats.h"
#include "backend/strings/strings.h"

namespace dirvane::cmd::internal {
namespace {

class HclParser {
 public:
  explicit HclParser(std::string_view text) : text_(text) {}

  errors::Result<Values> Parse() {
    // Loads the first token, which Body() looks at before it advances.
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

  // `line` is the line the token starts on. A newline token therefore carries the number of the
  // line it ends, although line_ has already moved on.
  struct Token {
    Tok kind = Tok::kEof;
    std::string text;
    int line = 1;
  };

  // Reads the next token into tok_.
  errors::Error Advance() {
    // Loops because white space and comments can alternate any number of times before a token.
    for (;;) {
      while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
      if (pos_ >= text_.size()) {
        tok_ = {Tok::kEof, "", line_};
        return {};
      }
      char c = text_[pos_];
      // Stops in front of the newline, so an entry followed by a comment still gets the newline
      // token that ends it.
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
    // The character itself is the default text, which lets Body() quote punctuation in its
    // messages. The kind is only a placeholder until one of the branches below sets it.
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
    // A '-' is accepted after the first character only, so "max-size" is one identifier while "-5"
    // goes to Number().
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

  // Starts on the opening quote and stores the decoded text in tok_ once the closing quote is
  // found. A string can't run over a line break; "\n" has to be written as an escape.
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
          strings::AppendUtf8(&out, *cp);
          break;
        }
        default:
          return Fail(line_, "invalid escape sequence '\\" + std::string(1, e) + "'");
      }
    }
    return Fail(line_, "unterminated string");
  }

  // Checks the shape of the literal by hand, then converts it and stores a normalized text: "007"
  // becomes "7", "2.50" becomes "2.5" and "1e3" becomes "1000". Digits are required after a '-', a
  // '.' and an exponent mark.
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
    // Without this check "10s" would be split into a number and an identifier, and the error would
    // come later and say less.
    if (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                text_[pos_] == '_' || text_[pos_] == '.')) {
      return Fail(line_, "malformed number");
    }
    std::string_view literal = text_.substr(start, pos_ - start);
    tok_.kind = Tok::kNumber;
    // Integers take this path to stay exact, as a double can't hold every 64-bit value. One that
    // doesn't fit falls through and is stored as the nearest double.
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
    // Reached by literals such as 1e400, which no finite double can represent.
    if (ec != std::errc()) return Fail(line_, "number out of range");
    tok_.text = FormatDouble(d);
    return {};
  }

  // Attributes and blocks up to the end of the input (top level) or the closing brace
  // (nested), which is consumed.
  errors::Error Body(const std::string& prefix, bool nested, Values* out) {
    for (;;) {
      // Blank lines are skipped at both levels, but commas separate entries only inside braces, as
      // in { a = 1, b = 2 }.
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
      // The key has to be built before Advance(), which overwrites the token's text.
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
        // A null passes the check but stores nothing, so the key stays absent unless it was set
        // earlier.
        if (tok_.text == "true" || tok_.text == "false") {
          (*out)[key] = tok_.text;
        } else if (tok_.text != "null") {
          return Fail(tok_.line, "unsupported value '" + tok_.text + "'");
        }
        return Advance();
      case Tok::kLBrace:
        DV_RETURN_IF_ERROR(Advance());
        // An object value is read just like a block body, so both spellings give the same keys.
        return Body(key, /*nested=*/true, out);
      case Tok::kLBracket: {
        DV_RETURN_IF_ERROR(Advance());
        // List elements are still parsed in full, because that is how the matching ']' is found
        // and how errors inside the list are noticed. Their values land in this scratch map and
        // are dropped with it.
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

  // Takes the line as an argument because an error may belong to an earlier line than line_, such
  // as the start of an unterminated comment.
  errors::Error Fail(int line, std::string_view what) const {
    return errors::Error::Message(LineError(line, what));
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  Token tok_;
};

}  // namespace

errors::Result<Values> ParseHcl(const std::string& text) { return HclParser(text).Parse(); }

}  // namespace dirvane::cmd::internal

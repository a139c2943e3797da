#include "backend/runner/parser.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "backend/process/look_path.h"
#include "backend/strings/strings.h"

namespace dirvane::runner {
namespace {

using strings::DecodeRune;

bool IsBlank(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsUnicodeSpace(char32_t c);

// Characters beyond ASCII that stand in words as letters do: everything decoded from
// well-formed UTF-8 except white space, the C1 controls and the invisible format marks that
// would make two different words look alike.
bool IsWordLetter(char32_t c) {
  if (c < 0xA0 || c == strings::kRuneError || IsUnicodeSpace(c)) return false;
  if (c >= 0x200B && c <= 0x200F) return false;  // zero widths and direction marks
  if (c >= 0x202A && c <= 0x202E) return false;  // direction embeddings and overrides
  if (c >= 0x2066 && c <= 0x2069) return false;  // direction isolates
  return c != 0xFEFF && c != 0x00AD;
}

// What may stand unquoted in a word.
bool IsWordChar(char32_t c) {
  constexpr std::string_view kPunctuation = "._-,/@$*()+=><:;&^%~|!?[]{}";
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (c >= 0x80) return IsWordLetter(c);
  return kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

// What a backslash may make literal.
bool IsEscapable(char32_t c) {
  return IsWordChar(c) || IsBlank(c) || c == '\'' || c == '"' || c == '\\' || c == '#';
}

errors::Error RuneError(const char* prefix, char32_t c) {
  return errors::Error::Message(prefix + std::to_string(static_cast<unsigned long>(c)));
}

// Shell-style splitting. Characters are handled whole (a multi-byte character is one
// character), and what goes into a word is the original bytes, so text that is not valid
// UTF-8 inside quotes passes through unchanged.
errors::Result<std::vector<std::string>> SplitShellWords(std::string_view s) {
  enum class State { kBetween, kWord, kSingle, kDouble, kEscape, kDoubleEscape, kComment };
  std::vector<std::string> words;
  std::string word;
  State state = State::kBetween;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    const size_t width = DecodeRune(s, i, &c);
    const std::string_view raw = s.substr(i, width);
    i += width;
    switch (state) {
      case State::kBetween:
        if (IsBlank(c)) break;
        if (c == '#') {
          state = State::kComment;
        } else if (c == '\'') {
          // Opening a quote adds nothing to the word, but closing it leads to kWord, so '' yields
          // an empty word instead of vanishing.
          state = State::kSingle;
        } else if (c == '"') {
          state = State::kDouble;
        } else if (c == '\\') {
          state = State::kEscape;
        } else if (IsWordChar(c)) {
          word.append(raw);
          state = State::kWord;
        } else {
          return RuneError("Unknown rune: ", c);
        }
        break;
      case State::kWord:
        if (IsBlank(c)) {
          words.push_back(std::move(word));
          // A moved-from string has unspecified content, so it is cleared before the next word is
          // built.
          word.clear();
          state = State::kBetween;
        } else if (c == '\'') {
          state = State::kSingle;
        } else if (c == '"') {
          state = State::kDouble;
        } else if (c == '\\') {
          state = State::kEscape;
        } else if (IsWordChar(c) || c == '#') {
          word.append(raw);
        } else {
          return RuneError("Uknown rune: ", c);
        }
        break;
      // A backslash has no meaning here, so it stays in the word like any other character.
      case State::kSingle:
        if (c == '\'') {
          state = State::kWord;
        } else {
          word.append(raw);
        }
        break;
      case State::kDouble:
        if (c == '"') {
          state = State::kWord;
        } else if (c == '\\') {
          state = State::kDoubleEscape;
        } else {
          word.append(raw);
        }
        break;
      case State::kEscape:
      case State::kDoubleEscape:
        // The backslash itself is dropped, inside double quotes too: "\n" gives the letter n, not
        // a line break. Characters outside the escapable set are an error even there.
        if (!IsEscapable(c)) return RuneError("Uknown rune: ", c);
        word.append(raw);
        state = state == State::kEscape ? State::kWord : State::kDouble;
        break;
      case State::kComment:
        // The line break ends only the comment, so words on the next line still belong to the
        // command.
        if (c == '\n') state = State::kBetween;
        break;
    }
  }
  switch (state) {
    case State::kSingle:
    case State::kDouble:
    case State::kDoubleEscape:
      // A backslash at the end inside double quotes leaves the quote open as well; the open
      // quote is what the user has to fix.
      return errors::Error::Message("EOF found when expecting closing quote.");
    case State::kEscape:
      return errors::Error::Message("EOF found after escape character");
    // The last word has no blank after it to push it.
    case State::kWord:
      words.push_back(std::move(word));
      break;
    case State::kBetween:
    case State::kComment:
      break;
  }
  return words;
}

// White space as Unicode defines it, which is what the Windows rules go by.
bool IsUnicodeSpace(char32_t c) {
  constexpr char32_t kSpaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   ' ',    0x85,
                                  0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The run U+2000 to U+200A is tested as a range; the table holds the rest.
  if (c >= 0x2000 && c <= 0x200A) return true;
  return std::find(std::begin(kSpaces), std::end(kSpaces), c) != std::end(kSpaces);
}

}  // namespace

// Has no error result: a quote left open at the end simply ends with the text, and the word so far
// is kept.
std::vector<std::string> parseWindowsCommand(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  char32_t prev = 0;
  for (size_t i = 0; i < command.size();) {
    char32_t c;
    const size_t width = DecodeRune(command, i, &c);
    const std::string_view raw = command.substr(i, width);
    i += width;
    if (c == '"') {
      // An escaped quote does not change `quoted`. The word cannot be empty here, because the
      // backslash was appended in the previous round.
      if (prev == '\\') {
        // The backslash just added stands for the quote.
        word.back() = '"';
      } else if (prev == '"') {
        // The second of two adjacent quotes reverts the toggle of the first and adds one literal
        // quote, so "a""b" is the single word a"b.
        quoted = !quoted;
        word.push_back('"');
      } else {
        quoted = !quoted;
      }
    } else if (!quoted && IsUnicodeSpace(c) && !word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    } else {
      // Backslashes, every other character, and a blank that would start a word.
      word.append(raw);
    }
    prev = c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

errors::Result<CommandAndArgs> SplitCommandAndArgs(std::string_view command) {
#if defined(_WIN32)
  std::vector<std::string> words = parseWindowsCommand(command);
#else
  errors::Result<std::vector<std::string>> split = SplitShellWords(command);
  if (!split.ok()) {
    return errors::Error::Wrap("error parsing command: " + split.error().message(), split.error());
  }
  std::vector<std::string> words = std::move(split).value();
#endif
  // Reached by blank text and, with shell-style splitting, by a line holding only a comment. The
  // check also guards front() and begin() + 1 below.
  if (words.empty()) {
    return errors::Error::Message("no command contained in '" + std::string(command) + "'");
  }
  CommandAndArgs out;
  out.program = std::move(words.front());
  out.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return out;
}

errors::Result<std::vector<std::string>> CommandWords(const settings::Settings& settings,
                                                      std::string_view raw) {
  std::vector<std::string> command;
  if (!settings.Shell.empty()) {
    command = settings.Shell;
    command.emplace_back(raw);
    return command;
  }
  DV_ASSIGN_OR_RETURN(CommandAndArgs split, SplitCommandAndArgs(raw));
  command.reserve(split.args.size() + 1);
  command.push_back(std::move(split.program));
  for (std::string& arg : split.args) command.push_back(std::move(arg));
  return command;
}

errors::Result<std::vector<std::string>> ParseCommand(const settings::Settings& settings,
                                                      std::string_view raw) {
  DV_ASSIGN_OR_RETURN(std::vector<std::string> command, CommandWords(settings, raw));
  if (settings.Shell.empty()) {
    errors::Result<std::string> found = process::LookPath(command.front());
    if (!found.ok()) return found.error();
  }
  return command;
}

}  // namespace dirvane::runner

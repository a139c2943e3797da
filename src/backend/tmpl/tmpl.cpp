/*
 * Turns template text into a tree of nodes and prints that tree against a set of page fields.
 * Template::Parse hands the text to Parser, which scans from one left delimiter to the next,
 * stores the text between them and lets each action add a node or open, extend or close a
 * conditional. A stack of open conditionals decides where the next node goes and must be empty
 * when the text ends. Template::Execute walks the finished tree with the free function Run, which
 * recurses into the first branch whose condition holds. Nodes own copies of their strings, so the
 * source text need not outlive the parse.
 */
#include "backend/tmpl/tmpl.h"

#include <cstddef>

namespace dirvane::tmpl {

// Node and Branch hold vectors of each other, so one has to be declared ahead. std::vector accepts
// an incomplete element type as long as it is complete before the vector's members are used.
struct Branch;

// One piece of a parsed template: text, a field to print, or a conditional.
struct Node {
  enum class Kind { kText, kField, kIf };
  Kind kind = Kind::kText;
  std::string text;  // the text, or the field's key
  // Counted from 1, where the action begins; Run puts it in the message for a missing key. Text
  // nodes carry 0.
  int line = 0;
  std::vector<Branch> branches;  // kIf: `if`, the `else if`s, and `else`, in order
};

struct Branch {
  std::string key;  // empty for a plain `else`
  std::vector<Node> body;
};

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// The views point into `s`. After trailing white space `start` equals the end of `s`, and the
// length test before the push keeps that empty word out.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The key of a field reference ".Key"; empty when `word` is none.
std::string_view FieldKey(std::string_view word) {
  // The size test turns down a lone ".", the identifier test ".a.b", whose second dot is no
  // identifier character. A valid key is never empty, so the empty result is unambiguous.
  if (word.size() < 2 || word.front() != '.' || !IsIdentifier(word.substr(1))) return {};
  return word.substr(1);
}

Node MakeNode(Node::Kind kind, std::string_view text, int line) {
  Node node;
  node.kind = kind;
  node.text = std::string(text);
  node.line = line;
  return node;
}

Branch MakeBranch(std::string_view key) {
  Branch branch;
  branch.key = std::string(key);
  return branch;
}

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Good for one Run, since open_ and line_ are not reset. The name, text and delimiters are views
// that must outlive the parser.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text, std::string_view left,
         std::string_view right)
      : name_(name), text_(text), left_(left), right_(right) {}

  errors::Result<std::vector<Node>> Run() {
    std::vector<Node> root;
    std::size_t pos = 0;
    bool trim_next = false;
    while (true) {
      std::size_t start = text_.find(left_, pos);
      std::string_view piece =
          text_.substr(pos, start == std::string_view::npos ? start : start - pos);
      // This applies the previous action's marker; the next action's marker may then cut the other
      // end of the same piece, so "\n  on\n  " between two markers becomes "on".
      if (trim_next) piece = TrimLeft(piece);
      if (start == std::string_view::npos) {
        AddText(root, piece);
        break;
      }
      CountLines(pos, start);
      // Taken before the newlines inside the action are counted, so an action spread over several
      // lines is reported where it begins.
      int line = line_;
      std::size_t body_start = start + left_.size();
      // A trim marker is a "-" set off from the action's words by white space.
      bool trim_left = body_start + 1 < text_.size() && text_[body_start] == '-' &&
                       IsSpace(text_[body_start + 1]);
      if (trim_left) piece = TrimRight(piece);
      AddText(root, piece);
      std::size_t end = text_.find(right_, body_start);
      if (end == std::string_view::npos) return Fail(line, "unclosed action");
      std::string_view body = text_.substr(body_start, end - body_start);
      if (trim_left) body.remove_prefix(1);
      // The marker needs white space before it: " .Word -" sets trim_next and leaves " .Word ",
      // while " .Word-" keeps its "-" and fails in Action as unknown.
      trim_next = body.size() >= 2 && body.back() == '-' && IsSpace(body[body.size() - 2]);
      if (trim_next) body.remove_suffix(1);
      if (errors::Error err = Action(root, body, line); !err.ok()) return err;
      CountLines(start, end);
      pos = end + right_.size();
    }
    if (!open_.empty()) {
      return Fail(open_.back().line, "unclosed \"if\": it has no \"end\"");
    }
    return root;
  }

 private:
  // `node` points into a vector that must not grow while the frame is open. Target keeps to that
  // by sending new nodes into this node's last branch, and an `else` grows the node's own
  // `branches`, which leaves the node where it is.
  struct Frame {
    Node* node;
    int line;
    bool seen_else = false;
  };

  std::vector<Node>& Target(std::vector<Node>& root) {
    return open_.empty() ? root : open_.back().node->branches.back().body;
  }

  void AddText(std::vector<Node>& root, std::string_view piece) {
    if (piece.empty()) return;
    std::vector<Node>& target = Target(root);
    if (!target.empty() && target.back().kind == Node::Kind::kText) {
      target.back().text.append(piece);
      return;
    }
    target.push_back(MakeNode(Node::Kind::kText, piece, 0));
  }

  errors::Error Action(std::vector<Node>& root, std::string_view body, int line) {
    std::vector<std::string_view> words = Words(body);
    std::string_view action = TrimLeft(TrimRight(body));
    if (words.empty()) return Fail(line, "empty action");
    // A field starts with a dot, so it cannot be mistaken for a keyword: ".if" prints a field,
    // "if" opens a conditional.
    if (words.size() == 1 && !FieldKey(words[0]).empty()) {
      Target(root).push_back(MakeNode(Node::Kind::kField, FieldKey(words[0]), line));
      return {};
    }
    if (words[0] == "if") {
      if (words.size() != 2 || FieldKey(words[1]).empty()) {
        return Fail(line, "\"if\" needs one field: " + Quote(action));
      }
      std::vector<Node>& target = Target(root);
      target.push_back(MakeNode(Node::Kind::kIf, {}, line));
      // The first branch goes in before the frame is pushed, because Target takes branches.back()
      // of every open frame.
      target.back().branches.push_back(MakeBranch(FieldKey(words[1])));
      open_.push_back(Frame{&target.back(), line});
      return {};
    }
    if (words[0] == "else") {
      if (open_.empty()) return Fail(line, "unexpected \"else\" outside \"if\"");
      Frame& frame = open_.back();
      // Tested before the words are counted, so an `else if` after a plain `else` is refused too;
      // Run would never reach such a branch.
      if (frame.seen_else) return Fail(line, "unexpected \"else\" after \"else\"");
      if (words.size() == 1) {
        frame.seen_else = true;
        frame.node->branches.push_back(MakeBranch({}));
        return {};
      }
      if (words.size() == 3 && words[1] == "if" && !FieldKey(words[2]).empty()) {
        frame.node->branches.push_back(MakeBranch(FieldKey(words[2])));
        return {};
      }
      return Fail(line, "unknown action " + Quote(action));
    }
    if (words[0] == "end" && words.size() == 1) {
      if (open_.empty()) return Fail(line, "unexpected \"end\"");
      open_.pop_back();
      return {};
    }
    return Fail(line, "unknown action " + Quote(action));
  }

  void CountLines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (text_[i] == '\n') ++line_;
    }
  }

  errors::Error Fail(int line, std::string_view message) const {
    return errors::Error::Message("template: " + std::string(name_) + ":" + std::to_string(line) +
                                  ": " + std::string(message));
  }

  std::string_view name_, text_, left_, right_;
  std::vector<Frame> open_;
  int line_ = 1;
};

// A missing key is false here, though printing it is an error. Text counts by emptiness alone, so
// the text "false" is true.
bool Truth(const Value* v) {
  if (v == nullptr) return false;
  if (const bool* b = std::get_if<bool>(v)) return *b;
  return !std::get<std::string>(*v).empty();
}

errors::Error Run(std::string_view name, const std::vector<Node>& nodes, const Fields& data,
                  std::string* out) {
  for (const Node& node : nodes) {
    switch (node.kind) {
      case Node::Kind::kText:
        out->append(node.text);
        break;
      case Node::Kind::kField: {
        const Value* v = data.Find(node.text);
        if (v == nullptr) {
          return errors::Error::Message("template: " + std::string(name) + ":" +
                                        std::to_string(node.line) + ": no value for key " +
                                        Quote(node.text));
        }
        if (const bool* b = std::get_if<bool>(v)) {
          out->append(*b ? "true" : "false");
        } else {
          out->append(std::get<std::string>(*v));
        }
        break;
      }
      case Node::Kind::kIf:
        for (const Branch& branch : node.branches) {
          // The first branch that holds wins, and the break leaves the loop over branches, not the
          // switch. Keys inside branches not taken are never looked up, so one that is missing
          // there causes no failure.
          if (branch.key.empty() || Truth(data.Find(branch.key))) {
            DV_RETURN_IF_ERROR(Run(name, branch.body, data, out));
            break;
          }
        }
        break;
    }
  }
  return {};
}

}  // namespace

void Fields::Set(std::string key, Value value) {
  // A linear search keeps keys unique and lets a replaced value stay at its old position.
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into entries_; a later Set that adds a key may move the entries and leave it
// dangling.
const Value* Fields::Find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The vector exists from the start, so executing a default-constructed Template prints nothing.
// Moving from a Template leaves nodes_ null, and it must not be executed until it is assigned
// again.
Template::Template() : nodes_(std::make_unique<std::vector<Node>>()) {}
// Defined here because destroying the nodes needs the complete Node, which the header only
// declares.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

errors::Result<Template> Template::Parse(std::string_view name, std::string_view text,
                                         std::string_view left, std::string_view right) {
  // find() matches an empty string at once wherever it starts, so an empty delimiter could not
  // separate text from actions.
  if (left.empty() || right.empty()) return errors::Error::Message("template: empty delimiter");
  Parser parser(name, text, left, right);
  errors::Result<std::vector<Node>> nodes = parser.Run();
  if (!nodes.ok()) return nodes.error();
  Template t;
  t.name_ = std::string(name);
  *t.nodes_ = std::move(*nodes);
  return t;
}

errors::Error Template::Execute(const Fields& data, std::string* out) const {
  return Run(name_, *nodes_, data, out);
}

}  // namespace dirvane::tmpl

// A small text template engine for the front-end page: text copied as it stands, actions
// between configurable delimiters that output a field of the page data (`.Key`) or choose
// text by a field's truth (`if .Key`, `else if .Key`, `else`, `end`), and "-" trim markers
// that drop the white space beside an action. Output is inserted unescaped: the page data is
// the server's own configuration, and the page decides where each value goes.
#ifndef DIRVANE_BACKEND_TMPL_TMPL_H_
#define DIRVANE_BACKEND_TMPL_TMPL_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::tmpl {

// A value of the page data: a truth value or a text. A text is true when it is not empty.
using Value = std::variant<bool, std::string>;

// The page data, in the order its keys were added; a key occurs once.
class Fields {
 public:
  void Set(std::string key, Value value);
  // The value of `key`; null when there is none.
  const Value* Find(std::string_view key) const;
  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

struct Node;

class Template {
 public:
  Template();
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  // Parses `text` as the template `name` with the action delimiters `left` and `right`. A
  // failure names the template and the line: "template: index:3: unexpected \"end\"".
  static errors::Result<Template> Parse(std::string_view name, std::string_view text,
                                        std::string_view left = "[{[",
                                        std::string_view right = "]}]");

  // Appends the template's output for `data` to `out`. Printing a key the data lacks fails
  // (naming the line and the key); in a condition such a key counts as false. On failure
  // `out` holds the output up to the failing action.
  errors::Error Execute(const Fields& data, std::string* out) const;

 private:
  std::string name_;
  std::unique_ptr<std::vector<Node>> nodes_;
};

}  // namespace dirvane::tmpl

#endif  // DIRVANE_BACKEND_TMPL_TMPL_H_

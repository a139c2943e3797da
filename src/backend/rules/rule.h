// Allow/deny rules: the stored record and its JSON form, and the access test built on them:
// the canonical path form, dot-file hiding, and the verdict of the global and user rules
// where the last rule that applies wins.
#ifndef DIRVANE_BACKEND_RULES_RULE_H_
#define DIRVANE_BACKEND_RULES_RULE_H_

#include <atomic>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::rules {

// A regular expression in RE2 syntax. Only `Raw` is stored; the compiled form is built on first
// use and shared by copies. MatchString may be called from many threads at once on one record,
// and a changed `Raw` is compiled anew on the next match.
struct Regexp {
  std::string Raw;

  Regexp() = default;
  explicit Regexp(std::string raw) : Raw(std::move(raw)) {}
  Regexp(const Regexp& other);
  Regexp(Regexp&& other) noexcept;
  Regexp& operator=(const Regexp& other);
  Regexp& operator=(Regexp&& other) noexcept;
  ~Regexp();

  // Whether the expression matches anywhere in `s`. An invalid expression matches nothing.
  bool MatchString(std::string_view s) const;
  // Why the expression does not compile; empty when it does. Uses the same compiled form as
  // MatchString, so asking costs no second compilation.
  std::string CompileError() const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> Get() const;
  // The expression compiled from the text it holds; rebuilt when that text is not `Raw`.
  mutable std::atomic<std::shared_ptr<const Compiled>> compiled_;
};

// What one request remembers while it tests paths against rules: the broken rules it has
// already reported, so that each is logged once however many paths meet it. Not for use by
// several threads at once.
class MatchLog {
 public:
  // Logs `message` unless something was logged under `key` before.
  void ReportOnce(const std::string& key, std::string_view message);

 private:
  std::set<std::string> reported_;
};

struct Rule {
  bool Regex = false;
  bool Allow = false;
  std::string Path;
  std::optional<rules::Regexp> Regexp;  // null in JSON when absent

  // Whether the rule applies to `path`: for an expression rule, an unanchored search of the
  // expression; otherwise whether `path` begins with `Path`, byte for byte. An expression rule
  // whose expression is missing or does not compile applies to nothing, and says so through
  // `log` when one is given.
  bool Matches(std::string_view path, MatchLog* log = nullptr) const;
};

// Whether the last element of `path` (trailing slashes ignored) begins with "."; false for
// an empty path.
bool MatchHidden(std::string_view path);

// The form every path takes before it is tested: absolute, cleaned ("." and ".." resolved,
// ".." at the root staying there), with a trailing "/" kept if it had one. "" and "//" are "/".
std::string CanonicalPath(std::string_view path);

// The access test for one path: refused when `hide_dotfiles` is set and the path is hidden;
// otherwise the `Allow` of the last rule that matches, over `global` and then `user`, and
// allowed when none does.
bool Allowed(std::string_view path, bool hide_dotfiles, const std::vector<Rule>& global,
             const std::vector<Rule>& user, MatchLog* log = nullptr);

boost::json::value ToJson(const Regexp& r);
boost::json::value ToJson(const Rule& r);
boost::json::value ToJson(const std::vector<Rule>& list);
errors::Error Decode(const boost::json::value& v, Regexp* out);
errors::Error Decode(const boost::json::value& v, Rule* out);

}  // namespace dirvane::rules

#endif  // DIRVANE_BACKEND_RULES_RULE_H_

// Allow/deny rules: the stored record and its JSON form, and the access test built on them:
// the canonical path form, dot-file hiding, and the verdict of the global and user rules
// where the last rule that applies wins.
#ifndef DIRVANE_BACKEND_RULES_RULE_H_
#define DIRVANE_BACKEND_RULES_RULE_H_

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::rules {

// How a rule stands to one path: it applies, it does not, or it cannot be tested at all.
enum class Match { kMiss, kHit, kInvalid };

// A regular expression in RE2 syntax. Only `Raw` is stored; the compiled form is built when the
// record is decoded (or on first use) and shared by copies. Search may be called from many
// threads at once on one record, and a changed `Raw` is compiled anew on the next search.
// Compilation runs within a memory budget (kMaxProgramBytes), so a pattern such as "\pL{1000}"
// fails quickly with "pattern too large - compile failed" instead of taking time and memory.
struct Regexp {
  std::string Raw;

  // The budget of one compiled expression. Rules test paths; an expression that needs more is
  // almost surely a mistake, and every request that tests it pays for its compilation.
  static constexpr std::int64_t kMaxProgramBytes = 1 << 20;

  Regexp() = default;
  explicit Regexp(std::string raw) : Raw(std::move(raw)) {}
  Regexp(const Regexp& other);
  Regexp(Regexp&& other) noexcept;
  Regexp& operator=(const Regexp& other);
  Regexp& operator=(Regexp&& other) noexcept;
  ~Regexp();

  // kHit when the expression matches anywhere in `s`, kMiss when it does not, kInvalid when it
  // does not compile.
  Match Search(std::string_view s) const;
  // Whether the expression matches anywhere in `s`. An invalid expression matches nothing.
  bool MatchString(std::string_view s) const { return Search(s) == Match::kHit; }
  // Why the expression does not compile (RE2's message); empty when it does. Uses the same
  // compiled form as Search, so asking costs no second compilation.
  std::string CompileError() const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> Get() const;
  // The expression compiled from the text it holds; rebuilt when that text is not `Raw`.
  mutable std::atomic<std::shared_ptr<const Compiled>> compiled_;
};

struct Rule {
  bool Regex = false;
  bool Allow = false;
  std::string Path;
  std::optional<rules::Regexp> Regexp;  // null in JSON when absent

  // For an expression rule, an unanchored search of the expression; otherwise whether `path`
  // begins with `Path`, byte for byte. An expression rule whose expression is missing or does
  // not compile is kInvalid.
  Match Test(std::string_view path) const;
  // Whether the rule applies to `path`; an invalid rule applies to nothing.
  bool Matches(std::string_view path) const { return Test(path) == Match::kHit; }
  // Why the rule can never be tested (an expression rule without an expression, or whose
  // expression does not compile, with RE2's message), as ErrInvalidRequestParams; no error
  // for a sound rule.
  errors::Error Validate() const;
};

// The first invalid rule of `list`, named by its position: "rule 2: invalid expression ...".
// The error is ErrInvalidRequestParams, wrapped; no error when every rule is sound.
errors::Error Validate(const std::vector<Rule>& list);

// Whether the last element of `path` (trailing slashes ignored) begins with "."; false for
// an empty path.
bool MatchHidden(std::string_view path);

// The form every path takes before it is tested: absolute, cleaned ("." and ".." resolved,
// ".." at the root staying there), with a trailing "/" kept if it had one. "" and "//" are "/".
std::string CanonicalPath(std::string_view path);

// The access test for one path: refused when `hide_dotfiles` is set and the path is hidden;
// otherwise the `Allow` of the last rule that matches, over `global` and then `user`, and
// allowed when none does. While either list holds an invalid rule every path is refused: a
// deny rule that cannot be tested must not show what it was written to hide. The invalid rule
// is then logged, naming `owner` for a user rule, at most once per rule every
// kInvalidRuleReportInterval.
bool Allowed(std::string_view path, bool hide_dotfiles, const std::vector<Rule>& global,
             const std::vector<Rule>& user, std::string_view owner = {});

// How often one invalid stored rule is logged while requests keep meeting it: often enough to
// be seen in a log that rotates, rarely enough that a busy server does not fill it.
inline constexpr std::chrono::seconds kInvalidRuleReportInterval{600};

boost::json::value ToJson(const Regexp& r);
boost::json::value ToJson(const Rule& r);
boost::json::value ToJson(const std::vector<Rule>& list);
errors::Error Decode(const boost::json::value& v, Regexp* out);
errors::Error Decode(const boost::json::value& v, Rule* out);

}  // namespace dirvane::rules

#endif  // DIRVANE_BACKEND_RULES_RULE_H_

// Allow/deny rules: the stored record and its JSON form. Matching a path against a list of
// rules lives beside it.
#ifndef DIRVANE_BACKEND_RULES_RULE_H_
#define DIRVANE_BACKEND_RULES_RULE_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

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

 private:
  struct Compiled;
  // The expression compiled from the text it holds; rebuilt when that text is not `Raw`.
  mutable std::atomic<std::shared_ptr<const Compiled>> compiled_;
};

struct Rule {
  bool Regex = false;
  bool Allow = false;
  std::string Path;
  std::optional<rules::Regexp> Regexp;  // null in JSON when absent
};

boost::json::value ToJson(const Regexp& r);
boost::json::value ToJson(const Rule& r);
errors::Error Decode(const boost::json::value& v, Regexp* out);
errors::Error Decode(const boost::json::value& v, Rule* out);

}  // namespace dirvane::rules

#endif  // DIRVANE_BACKEND_RULES_RULE_H_

// Allow/deny rules: the stored record and its JSON form. Matching a path against a list of
// rules lives beside it.
#ifndef DIRVANE_BACKEND_RULES_RULE_H_
#define DIRVANE_BACKEND_RULES_RULE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "backend/errors/errors.h"

namespace re2 {
class RE2;
}

namespace dirvane::rules {

// A regular expression in RE2 syntax. Only `Raw` is stored; the compiled form is built on first
// use and shared by copies.
struct Regexp {
  std::string Raw;

  // Whether the expression matches anywhere in `s`. An invalid expression matches nothing.
  bool MatchString(std::string_view s) const;

 private:
  mutable std::shared_ptr<const re2::RE2> compiled_;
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

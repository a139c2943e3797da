/*
 * Decides whether a path may be accessed, and converts rules to and from JSON. Allowed brings the
 * path to canonical form, applies the dot-file check, then runs Matches for the global and user
 * rules in turn. Expression rules go through Regexp::Get, which keeps a compiled form beside the
 * text and replaces it when the two differ. The MatchLog handed down these calls holds the keys
 * already reported, so one object has to serve all the paths of a request.
 */
#include "backend/rules/rule.h"

#include <re2/re2.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "backend/fileutils/slashpath.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"

namespace dirvane::rules {

namespace json = boost::json;

// Immutable once built, so copies and threads can share it. `raw` stays beside the expression so
// that Get can tell when it is stale.
struct Regexp::Compiled {
  explicit Compiled(const std::string& raw) : raw(raw), re(raw, Options()) {}

  static RE2::Options Options() {
    RE2::Options options;
    // A bad expression is an ordinary outcome here (it matches nothing), not worth a log line
    // from the library on every request.
    options.set_log_errors(false);
    return options;
  }

  const std::string raw;
  const RE2 re;
};

Regexp::Regexp(const Regexp& other) : Raw(other.Raw), compiled_(other.compiled_.load()) {}

// The source is left without a compiled form; Get builds one if the source is used again.
Regexp::Regexp(Regexp&& other) noexcept
    : Raw(std::move(other.Raw)), compiled_(other.compiled_.exchange(nullptr)) {}

Regexp& Regexp::operator=(const Regexp& other) {
  if (this != &other) {
    Raw = other.Raw;
    compiled_.store(other.compiled_.load());
  }
  return *this;
}

Regexp& Regexp::operator=(Regexp&& other) noexcept {
  if (this != &other) {
    Raw = std::move(other.Raw);
    compiled_.store(other.compiled_.exchange(nullptr));
  }
  return *this;
}

Regexp::~Regexp() = default;

// The returned pointer keeps the compiled form alive for the caller even if another thread stores
// a new one meanwhile. `Raw` is a plain string, so it must not change while another thread
// matches.
std::shared_ptr<const Regexp::Compiled> Regexp::Get() const {
  std::shared_ptr<const Compiled> compiled = compiled_.load();
  if (compiled == nullptr || compiled->raw != Raw) {
    // Two threads may both compile on first use; either result is the same expression, so the
    // last store winning costs only the duplicate work.
    compiled = std::make_shared<const Compiled>(Raw);
    compiled_.store(compiled);
  }
  return compiled;
}

bool Regexp::MatchString(std::string_view s) const {
  std::shared_ptr<const Compiled> compiled = Get();
  if (!compiled->re.ok()) return false;
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), compiled->re);
}

std::string Regexp::CompileError() const {
  std::shared_ptr<const Compiled> compiled = Get();
  return compiled->re.ok() ? std::string() : compiled->re.error();
}

void MatchLog::ReportOnce(const std::string& key, std::string_view message) {
  if (reported_.insert(key).second) log::Print(message);
}

bool Rule::Matches(std::string_view path, MatchLog* log) const {
  // An empty `Path` is a prefix of every path, so such a rule applies to everything.
  if (!Regex) return path.starts_with(Path);
  if (!Regexp.has_value()) {
    // Rules that arrive through the API are not checked for an expression.
    if (log != nullptr) log->ReportOnce("", "regex rule without an expression matches nothing");
    return false;
  }
  if (log != nullptr) {
    if (std::string error = Regexp->CompileError(); !error.empty()) {
      // The key is the expression text, so two rules holding "(" give one message.
      log->ReportOnce("expr:" + Regexp->Raw,
                      "invalid rule expression \"" + Regexp->Raw + "\" matches nothing: " + error);
      return false;
    }
  }
  return Regexp->MatchString(path);
}

bool MatchHidden(std::string_view path) {
  if (path.empty()) return false;
  return fileutils::slashpath::Base(path).front() == '.';
}

std::string CanonicalPath(std::string_view path) {
  std::string canonical = fileutils::slashpath::CleanAbs(path);
  // "/a/b/../" is cleaned to "/a" and becomes "/a/" here; "/a/..//" is already "/" and must not
  // become "//".
  if (!path.empty() && path.back() == '/' && canonical != "/") canonical.push_back('/');
  return canonical;
}

bool Allowed(std::string_view path, bool hide_dotfiles, const std::vector<Rule>& global,
             const std::vector<Rule>& user, MatchLog* log) {
  const std::string canonical = CanonicalPath(path);
  // Returning before the rules run means no allowing rule can reveal a hidden path.
  if (hide_dotfiles && MatchHidden(canonical)) return false;
  // No early exit: the last rule that applies decides, and user rules come after global ones.
  bool allowed = true;
  // With a global deny on "/a" and a user allow on "/a/b", "/a/b/c" goes from true to false and
  // back to true.
  for (const std::vector<Rule>* list : {&global, &user}) {
    for (const Rule& rule : *list) {
      if (rule.Matches(canonical, log)) allowed = rule.Allow;
    }
  }
  return allowed;
}

json::value ToJson(const Regexp& r) {
  json::object o;
  o["raw"] = r.Raw;
  return o;
}

json::value ToJson(const Rule& r) {
  // The object keeps insertion order, so these assignments fix the order of the keys in the text.
  json::object o;
  o["regex"] = r.Regex;
  o["allow"] = r.Allow;
  o["path"] = r.Path;
  o["regexp"] = r.Regexp ? ToJson(*r.Regexp) : json::value(nullptr);
  return o;
}

json::value ToJson(const std::vector<Rule>& list) {
  json::array a;
  a.reserve(list.size());
  for (const Rule& r : list) a.push_back(ToJson(r));
  return a;
}

errors::Error Decode(const json::value& v, Regexp* out) {
  return jsoncodec::DecodeObject(v, "rules.Regexp", {{"raw", jsoncodec::Into(&out->Raw)}});
}

errors::Error Decode(const json::value& v, Rule* out) {
  return jsoncodec::DecodeObject(v, "rules.Rule",
                                 {
                                     {"regex", jsoncodec::Into(&out->Regex)},
                                     {"allow", jsoncodec::Into(&out->Allow)},
                                     {"path", jsoncodec::Into(&out->Path)},
                                     {"regexp", jsoncodec::IntoOptional(&out->Regexp)},
                                 });
}

}  // namespace dirvane::rules

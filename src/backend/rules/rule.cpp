#include "backend/rules/rule.h"

#include <re2/re2.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <map>
#include <mutex>

#include "backend/fileutils/slashpath.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"

namespace dirvane::rules {

namespace json = boost::json;

struct Regexp::Compiled {
  explicit Compiled(const std::string& raw) : raw(raw), re(raw, Options()) {}

  static RE2::Options Options() {
    RE2::Options options;
    // A bad expression is reported once, by Allowed, with the rule it belongs to; the
    // library's own line would come with every compilation.
    options.set_log_errors(false);
    options.set_max_mem(kMaxProgramBytes);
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

Match Regexp::Search(std::string_view s) const {
  std::shared_ptr<const Compiled> compiled = Get();
  if (!compiled->re.ok()) return Match::kInvalid;
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), compiled->re) ? Match::kHit
                                                                               : Match::kMiss;
}

std::string Regexp::CompileError() const {
  std::shared_ptr<const Compiled> compiled = Get();
  return compiled->re.ok() ? std::string() : compiled->re.error();
}

namespace {

// Expressions and RE2's messages (which quote them) are the client's text and may be long;
// messages and log lines show their beginning.
constexpr std::size_t kMaxQuoted = 200;

std::string Quoted(std::string_view text) {
  if (text.size() <= kMaxQuoted) return std::string(text);
  std::size_t cut = kMaxQuoted;
  // Never between the bytes of one character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// Logs `message` unless it was logged within the last kInvalidRuleReportInterval. One
// process-wide record, since every request meets the same stored rules again.
void ReportInvalid(const std::string& message) {
  // Enough for every distinct broken rule an installation could hold at once; beyond it the
  // oldest reports are forgotten, which costs at most a repeated line.
  constexpr std::size_t kMaxRemembered = 1024;
  static std::mutex mu;
  static std::map<std::string, std::chrono::steady_clock::time_point> reported;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    auto it = reported.find(message);
    if (it != reported.end() && now - it->second < kInvalidRuleReportInterval) return;
    if (it == reported.end() && reported.size() >= kMaxRemembered) {
      std::erase_if(reported, [&](const auto& entry) {
        return now - entry.second >= kInvalidRuleReportInterval;
      });
      if (reported.size() >= kMaxRemembered) reported.clear();
    }
    reported[message] = now;
  }
  log::Print(message);
}

}  // namespace

Match Rule::Test(std::string_view path) const {
  if (!Regex) return path.starts_with(Path) ? Match::kHit : Match::kMiss;
  if (!Regexp.has_value()) return Match::kInvalid;
  return Regexp->Search(path);
}

errors::Error Rule::Validate() const {
  if (!Regex) return {};
  if (!Regexp.has_value()) {
    return errors::Error::Wrap("expression rule without an expression",
                               errors::ErrInvalidRequestParams);
  }
  if (std::string error = Regexp->CompileError(); !error.empty()) {
    return errors::Error::Wrap(
        "invalid expression \"" + Quoted(Regexp->Raw) + "\": " + Quoted(error),
        errors::ErrInvalidRequestParams);
  }
  return {};
}

errors::Error Validate(const std::vector<Rule>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (errors::Error err = list[i].Validate(); !err.ok()) {
      return err.WithContext("rule " + std::to_string(i));
    }
  }
  return {};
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
             const std::vector<Rule>& user, std::string_view owner) {
  const std::string canonical = CanonicalPath(path);
  if (hide_dotfiles && MatchHidden(canonical)) return false;
  // No early exit on a match: the last rule that applies decides, and user rules come after
  // global ones. An invalid rule decides at once, whatever the others say.
  bool allowed = true;
  for (const std::vector<Rule>* list : {&global, &user}) {
    for (const Rule& rule : *list) {
      switch (rule.Test(canonical)) {
        case Match::kHit:
          allowed = rule.Allow;
          break;
        case Match::kMiss:
          break;
        case Match::kInvalid: {
          const std::string which = list == &global
                                        ? std::string("global rules")
                                        : "rules of the user \"" + std::string(owner) + "\"";
          ReportInvalid("every path refused until the " + which +
                        " are fixed: " + Validate(*list).message());
          return false;
        }
      }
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
  DV_RETURN_IF_ERROR(
      jsoncodec::DecodeObject(v, "rules.Regexp", {{"raw", jsoncodec::Into(&out->Raw)}}));
  // Compiled now, with the record it belongs to: copies made afterwards (a cached user handed
  // to each request) share it rather than compile it again each.
  (void)out->CompileError();
  return {};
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

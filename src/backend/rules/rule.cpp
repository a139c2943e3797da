#include "backend/rules/rule.h"

#include <re2/re2.h>

#include <boost/json/object.hpp>

#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::rules {

namespace json = boost::json;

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

bool Regexp::MatchString(std::string_view s) const {
  std::shared_ptr<const Compiled> compiled = compiled_.load();
  if (compiled == nullptr || compiled->raw != Raw) {
    // Two threads may both compile on first use; either result is the same expression, so the
    // last store winning costs only the duplicate work.
    compiled = std::make_shared<const Compiled>(Raw);
    compiled_.store(compiled);
  }
  if (!compiled->re.ok()) return false;
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), compiled->re);
}

json::value ToJson(const Regexp& r) {
  json::object o;
  o["raw"] = r.Raw;
  return o;
}

json::value ToJson(const Rule& r) {
  json::object o;
  o["regex"] = r.Regex;
  o["allow"] = r.Allow;
  o["path"] = r.Path;
  o["regexp"] = r.Regexp ? ToJson(*r.Regexp) : json::value(nullptr);
  return o;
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

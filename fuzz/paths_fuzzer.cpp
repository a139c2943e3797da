// Path cleaning and the canonical rule form. Cleaning is idempotent; the absolute forms start
// at "/" and never keep a ".." element, so no cleaned path climbs above the root it is joined
// to; the canonical form is its own canonical form and keeps a trailing "/" exactly when the
// input ends in one after cleaning. The input is split at the first NUL into two paths for the
// joins and the rule test.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/fileutils/slashpath.h"
#include "backend/rules/rule.h"
#include "fuzz_check.h"
#include "quiet_log.h"

namespace {

namespace sp = dirvane::fileutils::slashpath;

bool HasDotDotElement(std::string_view p) {
  std::size_t from = 0;
  while (from <= p.size()) {
    std::size_t slash = p.find('/', from);
    if (slash == std::string_view::npos) slash = p.size();
    if (p.substr(from, slash - from) == "..") return true;
    from = slash + 1;
  }
  return false;
}

void CheckAbsolute(const std::string& p) {
  FUZZ_CHECK(!p.empty() && p.front() == '/');
  FUZZ_CHECK(!HasDotDotElement(p));
  FUZZ_CHECK(p.find("//") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dirvane::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view first = in;
  std::string_view second;
  if (std::size_t nul = in.find('\0'); nul != std::string_view::npos) {
    first = in.substr(0, nul);
    second = in.substr(nul + 1);
  }

  const std::string clean = sp::Clean(first);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(sp::Clean(clean) == clean);
  FUZZ_CHECK(clean.size() <= std::max<std::size_t>(first.size(), 1));

  const std::string abs = sp::CleanAbs(first);
  CheckAbsolute(abs);
  FUZZ_CHECK(sp::CleanAbs(abs) == abs);
  FUZZ_CHECK(sp::IsAbs(abs));

  const std::string joined = sp::Join({abs, second});
  CheckAbsolute(joined);
  (void)sp::Join({first, second});

  const std::string base = sp::Base(first);
  FUZZ_CHECK(!base.empty());
  FUZZ_CHECK(base == "/" || base.find('/') == std::string::npos);
  const std::string dir = sp::Dir(first);
  FUZZ_CHECK(sp::Clean(dir) == dir);
  const std::string ext = sp::Ext(first);
  FUZZ_CHECK(ext.empty() || (ext.front() == '.' && ext.find('/') == std::string::npos));

  const std::string canonical = dirvane::rules::CanonicalPath(first);
  FUZZ_CHECK(!canonical.empty() && canonical.front() == '/');
  FUZZ_CHECK(!HasDotDotElement(canonical));
  FUZZ_CHECK(dirvane::rules::CanonicalPath(canonical) == canonical);
  const std::string no_slash = canonical.size() > 1 && canonical.back() == '/'
                                   ? canonical.substr(0, canonical.size() - 1)
                                   : canonical;
  FUZZ_CHECK(no_slash == abs);
  (void)dirvane::rules::MatchHidden(first);

  // A prefix rule and an expression rule made of the second part, tested on the first.
  dirvane::rules::Rule prefix;
  prefix.Path = std::string(second);
  dirvane::rules::Rule regex;
  regex.Regex = true;
  regex.Regexp = dirvane::rules::Regexp(std::string(second));
  const bool by_prefix = prefix.Matches(canonical);
  FUZZ_CHECK(by_prefix == (canonical.compare(0, second.size(), second) == 0));
  const dirvane::rules::Match by_regex = regex.Test(canonical);
  FUZZ_CHECK((by_regex == dirvane::rules::Match::kInvalid) == !regex.Validate().ok());
  const bool allowed = dirvane::rules::Allowed(first, true, {prefix}, {regex});
  // An expression that does not compile refuses every path.
  if (by_regex == dirvane::rules::Match::kInvalid) FUZZ_CHECK(!allowed);
  return 0;
}

/*
 * Splits policy strings into their directives and checks them one by one, so a failure names the
 * directive that changed. The tests cover the page policy without reCAPTCHA, the stricter policy
 * for a user's own documents, and which configured hosts PagePolicy lets in. A refused host must
 * leave the policy exactly equal to the constant.
 */
#include "backend/web/security_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dirvane::web {
namespace {

// The directives of `policy` as "name value..." strings, in order.
std::vector<std::string> Directives(std::string_view policy) {
  std::vector<std::string> out;
  while (!policy.empty()) {
    std::size_t semi = policy.find(';');
    // With no semicolon left, semi is npos and substr takes the whole rest.
    std::string_view part = policy.substr(0, semi);
    while (part.starts_with(' ')) part.remove_prefix(1);
    if (!part.empty()) out.emplace_back(part);
    // Must come before the cut below: npos + 1 wraps to 0, which would remove nothing and loop for
    // ever.
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return out;
}

// The space after the name keeps "script-src" from matching a longer name such as
// "script-src-elem"; the exact comparison finds directives without a value, such as "sandbox".
std::string Directive(std::string_view policy, std::string_view name) {
  for (const std::string& d : Directives(policy)) {
    if (d.starts_with(std::string(name) + " ") || d == name) return d;
  }
  return "<absent>";
}

TEST(SecurityPolicyTest, ThePageMayLoadOnlyFromItsOwnServer) {
  const std::pair<std::string_view, std::string_view> kWant[] = {
      {"default-src", "default-src 'self'"},
      {"script-src", "script-src 'self'"},
      {"style-src", "style-src 'self' 'unsafe-inline'"},
      {"img-src", "img-src 'self' data: blob:"},
      {"connect-src", "connect-src 'self'"},
      {"form-action", "form-action 'self'"},
      {"frame-ancestors", "frame-ancestors 'self'"},
      {"object-src", "object-src 'none'"},
      {"base-uri", "base-uri 'none'"},
      {"frame-src", "<absent>"},  // frames follow default-src
  };
  std::string page = PagePolicy("");
  EXPECT_EQ(page, kSecurityPolicy);
  for (const auto& [name, want] : kWant) EXPECT_EQ(Directive(page, name), want) << name;
  // Nothing may run a page's own script text or evaluate strings.
  EXPECT_EQ(page.find("unsafe-eval"), std::string::npos);
  // Only script-src is searched, since style-src allows 'unsafe-inline' on purpose.
  EXPECT_EQ(Directive(page, "script-src").find("unsafe-inline"), std::string::npos);
}

TEST(SecurityPolicyTest, AUsersDocumentRunsNothingAndSendsNothing) {
  EXPECT_EQ(Directive(kDocumentPolicy, "script-src"), "script-src 'none'");
  EXPECT_EQ(Directive(kDocumentPolicy, "form-action"), "form-action 'none'");
  // A sandbox without any allow- token applies every restriction.
  EXPECT_EQ(Directive(kDocumentPolicy, "sandbox"), "sandbox");
  EXPECT_EQ(Directive(kDocumentPolicy, "default-src"), "default-src 'self'");
}

TEST(SecurityPolicyTest, ReCaptchaAddsOnlyAPlainOrigin) {
  struct Case {
    std::string_view host;
    std::string_view script_src;  // "" when the host is left out
  };
  // The refused hosts each carry more or less than an origin: a ";" or space that would read as
  // policy syntax, a path, query or user info, another scheme or none, no name, an escaped
  // character, or a colon without a port.
  const Case kCases[] = {
      {"https://www.google.com",
       "script-src 'self' https://www.google.com/recaptcha/ https://www.gstatic.com/recaptcha/"},
      {"https://www.recaptcha.net/",
       "script-src 'self' https://www.recaptcha.net/recaptcha/ "
       "https://www.gstatic.com/recaptcha/"},
      {"http://127.0.0.1:8081",
       "script-src 'self' http://127.0.0.1:8081/recaptcha/ https://www.gstatic.com/recaptcha/"},
      {"https://example.com; script-src *", ""},
      {"https://example.com 'unsafe-inline'", ""},
      {"https://example.com/path", ""},
      {"https://example.com/?q=1", ""},
      {"https://user@example.com", ""},
      {"javascript:alert(1)", ""},
      {"data:text/javascript,1", ""},
      {"*", ""},
      {"//example.com", ""},
      {"https://", ""},
      {"https://exa%20mple.com", ""},
      {"https://example.com:", ""},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.host);
    std::string policy = PagePolicy(tc.host);
    if (tc.script_src.empty()) {
      EXPECT_EQ(policy, kSecurityPolicy);
      continue;
    }
    EXPECT_EQ(Directive(policy, "script-src"), tc.script_src);
    // PagePolicy drops a final "/" before adding "/recaptcha/", so the expected value does too.
    std::string origin(tc.host);
    if (origin.ends_with('/')) origin.pop_back();
    // 'self' has to be repeated here, because a frame-src of its own replaces the fallback to
    // default-src.
    EXPECT_EQ(Directive(policy, "frame-src"), "frame-src 'self' " + origin + "/recaptcha/");
    // Everything else stays as it was.
    EXPECT_EQ(Directives(policy).size(), Directives(kSecurityPolicy).size() + 1);
    EXPECT_EQ(Directive(policy, "connect-src"), "connect-src 'self'");
  }
}

}  // namespace
}  // namespace dirvane::web

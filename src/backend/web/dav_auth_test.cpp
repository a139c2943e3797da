/*
 * Checks ParseBasic against a table of header values, covering accepted spellings and refused
 * ones.
 */
#include "backend/web/dav_auth.h"

#include <gtest/gtest.h>

#include <string>

namespace dirvane::web {
namespace {

TEST(ParseBasic, Table) {
  // The refused rows stop at different steps: "Basic" alone and the empty value have no space to
  // split at, and "Bearer" fails on the scheme.
  const struct {
    std::string header;
    bool ok;
    std::string name, password;
  } cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"  Basic   YWxpY2U6c2VjcmV0  ", true, "alice", "secret"},
      // The password may hold colons; the name may not.
      {"Basic YWxpY2U6YTpiOmM=", true, "alice", "a:b:c"},
      {"Basic OnNlY3JldA==", true, "", "secret"},
      {"Basic w6lsb2RpZTpwdw==", true, "\xC3\xA9lodie", "pw"},
      {"Basic YWxpY2U=", false, "", ""},
      {"Basic !!!!", false, "", ""},
      {"Bearer YWxpY2U6c2VjcmV0", false, "", ""},
      {"Basic", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::optional<BasicCredentials> got = ParseBasic(c.header);
    EXPECT_EQ(got.has_value(), c.ok) << c.header;
    // An empty result is not dereferenced, so a wrongly refused row fails once and the loop goes
    // on.
    if (got && c.ok) {
      EXPECT_EQ(got->name, c.name) << c.header;
      EXPECT_EQ(got->password, c.password) << c.header;
    }
  }
}

}  // namespace
}  // namespace dirvane::web

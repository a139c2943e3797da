/*
 * Tables of names run through CleanUsername and UsernameKey, pinning what is accepted, what is
 * refused and which names count as one. CheckUsernameFree, which needs a store, is not exercised.
 */
#include "backend/users/username.h"

#include <gtest/gtest.h>

#include <string>

namespace dirvane::users {
namespace {

// The last case is 128 bytes long yet accepted, which shows that the limit counts characters and
// not bytes.
TEST(CleanUsernameTest, AcceptsAndComposes) {
  const struct {
    std::string in, want;
  } kCases[] = {
      {"alice", "alice"},
      {"john doe", "john doe"},
      {"john-doe", "john-doe"},
      {"Zoë", "Zoë"},
      // "e" followed by a combining diaeresis is stored composed.
      {"Zoe\xcc\x88", "Zo\xc3\xab"},
      {std::string(64, 'a'), std::string(64, 'a')},
      // 64 characters of two bytes each.
      {[] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xc3\xab";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xc3\xab";
         return s;
       }()},
  };
  for (const auto& c : kCases) {
    errors::Result<std::string> got = CleanUsername(c.in);
    // An assertion that ends the test, since the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The cases reach different checks. The trailing tab is refused as a control character, while the
// no-break space is only caught as white space. 65 letters fail the count after composing, 100000
// the byte bound before it. The name holding a NUL is given its length, as the literal alone would
// end at that byte.
TEST(CleanUsernameTest, RefusesWithInvalidParameters) {
  const std::string kCases[] = {
      "",
      " alice",
      "alice ",
      "alice\t",
      "\xc2\xa0"
      "alice",  // a no-break space in front
      std::string("admin\0x", 7),
      "ad\nmin",
      "ad\x7fmin",
      "ad\xc2\x85min",      // NEL, a C1 control
      "ad\xe2\x80\x8bmin",  // zero-width space
      "ad\xe2\x80\xaemin",  // right-to-left override
      "ad\xe2\x80\xa8min",  // line separator
      "\xff\xfe",           // no UTF-8
      "ad\xed\xa0\x80min",  // an encoded surrogate
      std::string(65, 'a'),
      std::string(100000, 'a'),
  };
  for (const std::string& name : kCases) {
    errors::Result<std::string> got = CleanUsername(name);
    ASSERT_FALSE(got.ok()) << "accepted: " << name;
    EXPECT_TRUE(got.error().Is(errors::Kind::kInvalidRequestParams)) << got.error().message();
  }
}

// Folding turns the sharp s into "ss", so that pair matches although the lengths differ. The last
// two rows guard against folding too much: digits and punctuation still tell names apart.
TEST(UsernameKeyTest, LookAlikesShareAKey) {
  const struct {
    std::string a, b;
    bool same;
  } kCases[] = {
      {"admin", "ADMIN", true},
      {"admin", "Admin", true},
      {"admin", "\xef\xbd\x81\xef\xbd\x84\xef\xbd\x8d\xef\xbd\x89\xef\xbd\x8e",
       true},  // full width
      {"Stra\xc3\x9f"
       "e",
       "STRASSE", true},
      {"Zo\xc3\xab", "Zoe\xcc\x88", true},
      {"admin", "admin2", false},
      {"john doe", "john-doe", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(UsernameKey(c.a) == UsernameKey(c.b), c.same) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace dirvane::users

/*
 * Exercises the share-link helpers with real bcrypt hashes, random bytes and path joins. Expiry,
 * edit and join cases sit in tables that one loop per test runs through, with the failing case
 * named in the output. Time is a fixed number handed to the code, so expected instants are exact
 * sums. The tests share no state and can run in any order.
 */
#include "backend/share/access.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "backend/fileutils/slashpath.h"
#include "backend/users/users.h"

namespace dirvane::share {
namespace {

// Refuses "+", "/" and "=", which standard Base64 may contain. An empty text passes, so the
// callers check the length as well.
bool UrlSafe(const std::string& s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST(RandomTextTest, HashAndTokenHaveTheirLengthsAndAlphabet) {
  std::set<std::string> seen;
  // 200 draws make 19900 pairs over 2^48 possible values, a chance of a repeat below one in ten
  // billion. A duplicate therefore points at the random source and not at bad luck.
  for (int i = 0; i < 200; ++i) {
    auto hash = NewHash();
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(hash->size(), 8u);
    EXPECT_TRUE(UrlSafe(*hash)) << *hash;
    seen.insert(*hash);
  }
  EXPECT_EQ(seen.size(), 200u);
  auto token = NewToken();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->size(), 128u);
  EXPECT_TRUE(UrlSafe(*token));
}

TEST(ExpiryOfTest, UnitsAndRefusals) {
  constexpr std::int64_t kNow = 1'700'000'000;
  struct Case {
    const char* expires;
    const char* unit;
    std::int64_t want;  // -1: refused as invalid
  };
  // The last three rows overflow at different steps. Twenty nines fail while the digits are read;
  // 9223372036854775807 seconds is read in full and fails when kNow is added; the days row
  // survives the multiplication by 86400 and fails at that same addition.
  const Case cases[] = {
      {"", "days", 0},
      {"2", "minutes", kNow + 120},
      {"2", "hours", kNow + 7200},
      {"2", "", kNow + 7200},
      {"2", "weeks", kNow + 7200},
      {"1", "days", kNow + 86400},
      {"5", "seconds", kNow + 5},
      {"+3", "seconds", kNow + 3},
      {"0", "seconds", -1},
      {"-5", "seconds", -1},
      {"abc", "seconds", -1},
      {"1.5", "hours", -1},
      {" 1", "hours", -1},
      {"+", "hours", -1},
      {"9223372036854775807", "seconds", -1},
      {"99999999999999999999", "seconds", -1},
      {"106751991167300", "days", -1},
  };
  for (const Case& c : cases) {
    auto got = ExpiryOf(c.expires, c.unit, kNow);
    // Accepted instants here are 0 or later, which leaves -1 free as the mark for a refusal.
    if (c.want < 0) {
      ASSERT_FALSE(got.ok()) << c.expires << " " << c.unit;
      EXPECT_TRUE(got.error().Is(errors::Kind::kInvalidRequestParams)) << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << c.expires << " " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.expires << " " << c.unit;
    }
  }
}

TEST(EditLinkTest, GivenMembersReplaceAbsentOnesKeep) {
  const std::int64_t now = 1000;
  // bcrypt salts each hash, so hashing "old" again would give a different text. Keeping this one
  // lets the kKept cases compare the hash exactly.
  const std::string old_hash = *users::HashPwd("old");
  const Link before{"h1", "/docs", 7, 5000, old_hash, "old-token"};
  enum class Pass { kKept, kNone, kNew };
  struct Case {
    const char* name;
    EditBody edit;
    bool accepted;
    std::int64_t expire;
    Pass pass;
  };
  // The edit members are password, expires and unit, in that order. std::nullopt stands for an
  // absent member and "" for one given empty, which clears the value. The "expiry refused" row
  // also carries a new password, to show that a refused body changes neither part.
  const Case kCases[] = {
      {"nothing given", {}, true, 5000, Pass::kKept},
      {"unit alone", {std::nullopt, std::nullopt, "days"}, true, 5000, Pass::kKept},
      {"new expiry", {std::nullopt, "2", "minutes"}, true, now + 120, Pass::kKept},
      {"expiry cleared", {std::nullopt, "", ""}, true, 0, Pass::kKept},
      {"password cleared", {"", std::nullopt, ""}, true, 5000, Pass::kNone},
      {"new password", {"new", std::nullopt, ""}, true, 5000, Pass::kNew},
      {"both", {"new", "3", "seconds"}, true, now + 3, Pass::kNew},
      {"expiry refused", {"new", "-1", "hours"}, false, 5000, Pass::kKept},
      {"zero refused", {std::nullopt, "0", "hours"}, false, 5000, Pass::kKept},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so an edit cannot leak into the next row.
    Link link = before;
    errors::Error err = EditLink(c.edit, now, &link);
    EXPECT_EQ(err.ok(), c.accepted) << err.message();
    if (!c.accepted) {
      EXPECT_TRUE(err.Is(errors::Kind::kInvalidRequestParams));
    }
    EXPECT_EQ(link.Hash, before.Hash);
    EXPECT_EQ(link.Path, before.Path);
    EXPECT_EQ(link.UserID, before.UserID);
    EXPECT_EQ(link.Expire, c.expire);
    switch (c.pass) {
      case Pass::kKept:
        EXPECT_EQ(link.PasswordHash, old_hash);
        EXPECT_EQ(link.Token, "old-token");
        break;
      case Pass::kNone:
        EXPECT_EQ(link.PasswordHash, "");
        EXPECT_EQ(link.Token, "");
        break;
      case Pass::kNew:
        // The new hash has a random salt and cannot be compared with a fixed text, so it is
        // checked by verifying the password against it.
        EXPECT_TRUE(users::CheckPwd("new", link.PasswordHash));
        EXPECT_EQ(link.Token.size(), 128u);
        EXPECT_NE(link.Token, "old-token");
        break;
    }
  }
}

TEST(CheckPasswordTest, MatchMismatchAndDamagedHash) {
  auto hash = users::HashPwd("s3cret");
  ASSERT_TRUE(hash.ok());
  auto right = CheckPassword("s3cret", *hash);
  ASSERT_TRUE(right.ok());
  EXPECT_TRUE(*right);
  auto wrong = CheckPassword("s3creT", *hash);
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(*wrong);
  std::string damaged = *hash;
  // Index 20 lies behind the 7-character prefix, and "!" is outside bcrypt's alphabet. The length
  // stays 60, so the alphabet check alone has to refuse it.
  damaged[20] = '!';
  EXPECT_FALSE(CheckPassword("s3cret", damaged).ok());
  EXPECT_FALSE(CheckPassword("s3cret", hash->substr(0, 59)).ok());
  EXPECT_FALSE(CheckPassword("s3cret", "").ok());
}

TEST(TokenMatchesTest, OnlyANonEmptyStoredTokenMatches) {
  EXPECT_TRUE(TokenMatches("abc", "abc"));
  EXPECT_FALSE(TokenMatches("abd", "abc"));
  EXPECT_FALSE(TokenMatches("ab", "abc"));
  // Two empty texts are equal, yet must not match, or a link without a token would accept an empty
  // one.
  EXPECT_FALSE(TokenMatches("", ""));
  EXPECT_FALSE(TokenMatches("x", ""));
}

TEST(JoinToRootTest, NeverClimbsAndKeepsTheDirectoryForm) {
  // "/../docs-private/x" is cleaned to "/docs-private/x" before the join and so lands below
  // "/docs". Joined first and cleaned after, it would become the sibling "/docs-private/x", which
  // a bare text prefix test on "/docs" would let through.
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  } const cases[] = {
      {"/docs/", "/", "/docs/"},
      {"/docs", "", "/docs"},
      {"/docs", "/a.txt", "/docs/a.txt"},
      {"/docs", "/../docs-private/x", "/docs/docs-private/x"},
      {"/docs", "../../etc/passwd", "/docs/etc/passwd"},
      {"/docs", "/sub/", "/docs/sub/"},
      {"/docs/f.txt", "", "/docs/f.txt"},
  };
  for (const Case& c : cases) {
    std::string got = JoinToRoot(c.root, c.path);
    EXPECT_EQ(got, c.want) << c.root << " " << c.path;
    EXPECT_TRUE(fileutils::slashpath::Within(c.root, got));
  }
}

}  // namespace
}  // namespace dirvane::share

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "backend/users/users.h"

namespace dirvane::users {
namespace {

TEST(PasswordTest, HashVerifiesAndIsSaltedAtCostTen) {
  errors::Result<std::string> hash = HashPwd("correct horse");
  ASSERT_TRUE(hash.ok()) << hash.error().message();
  EXPECT_EQ(hash->substr(0, 7), "$2b$10$");
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(CheckPwd("correct horse", *hash));
  EXPECT_FALSE(CheckPwd("correct horsE", *hash));
  EXPECT_FALSE(CheckPwd("", *hash));

  // Each call draws a new salt, so equal passwords give different hashes; both still verify
  // because the salt is read back from the hash itself.
  errors::Result<std::string> again = HashPwd("correct horse");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *hash);
  EXPECT_TRUE(CheckPwd("correct horse", *again));
}

TEST(PasswordTest, OtherBcryptPrefixesVerify) {
  errors::Result<std::string> hash = HashPwd("secret");
  ASSERT_TRUE(hash.ok());
  for (const char* prefix : {"$2y$", "$2a$"}) {
    // Dropping the four characters "$2b$" keeps cost, salt and digest, which the other two
    // prefixes read the same way for this password.
    std::string other = prefix + hash->substr(4);
    EXPECT_TRUE(CheckPwd("secret", other)) << other;
    EXPECT_FALSE(CheckPwd("Secret", other)) << other;
  }
}

TEST(PasswordTest, RefusesWhatBcryptWouldTruncate) {
  const std::string max(72, 'a');
  errors::Result<std::string> hash = HashPwd(max);
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(CheckPwd(max, *hash));
  // bcrypt only reads 72 bytes: a longer password must not pass as its prefix.
  EXPECT_FALSE(CheckPwd(max + "b", *hash));

  errors::Result<std::string> too_long = HashPwd(max + "b");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "bcrypt: password length exceeds 72 bytes");

  using std::string_literals::operator""s;
  // The s suffix keeps all five bytes; as a plain C string the literal would end at the NUL and be
  // just "ab".
  EXPECT_FALSE(HashPwd("ab\0cd"s).ok());
  errors::Result<std::string> ab = HashPwd("ab");
  ASSERT_TRUE(ab.ok());
  EXPECT_FALSE(CheckPwd("ab\0cd"s, *ab));
}

TEST(PasswordTest, MalformedHashIsAMismatch) {
  errors::Result<std::string> hash = HashPwd("pw");
  ASSERT_TRUE(hash.ok());
  // The "$1$", "$2x$" and "$6$" entries are still 60 characters long, so only the prefix check can
  // refuse them. "$2b$99$" passes both length and prefix and fails later, in the library, since
  // bcrypt costs end at 31.
  const std::string kBad[] = {
      "",
      "pw",
      hash->substr(0, 59),
      *hash + "x",
      "$1$" + hash->substr(3),
      "$2x$" + hash->substr(4),
      "$2b$99$" + hash->substr(7),
      "$6$saltsalt$" + std::string(48, 'a'),
  };
  for (const std::string& bad : kBad) EXPECT_FALSE(CheckPwd("pw", bad)) << bad;
}

TEST(PasswordTest, UnknownNamesCostWhatAWrongPasswordCosts) {
  errors::Result<std::string> hash = HashPwd("secret");
  ASSERT_TRUE(hash.ok());
  using Clock = std::chrono::steady_clock;
  // The fastest of a few runs each, so that a busy machine slows neither side alone.
  auto fastest = [](const std::function<void()>& fn) {
    Clock::duration best = Clock::duration::max();
    for (int i = 0; i < 3; ++i) {
      const Clock::time_point start = Clock::now();
      fn();
      best = std::min(best, Clock::now() - start);
    }
    return best;
  };
  const Clock::duration check = fastest([&] { (void)CheckPwd("guess", *hash); });
  const Clock::duration spent = fastest([] { SpendPwdCheck("guess"); });
  // The same work: well within a factor of four either way, where skipping it would be a
  // thousand times faster.
  EXPECT_GT(spent * 4, check);
  // With a check of 40 ms, the spent time must lie strictly between 10 and 160 ms.
  EXPECT_LT(spent, check * 4);
}

TEST(PasswordTest, LengthIsCountedInCodePoints) {
  const std::string e_acute = "\xC3\xA9";
  std::string twelve_accents;
  for (int i = 0; i < 12; ++i) twelve_accents += e_acute;
  struct Case {
    std::string password;
    std::uint64_t minimum;
    bool accepted;
  };
  const Case kCases[] = {
      {"", 0, true},
      {"", 1, false},
      {"abcdefghijk", 12, false},
      {"abcdefghijkl", 12, true},
      // Twelve characters of two bytes each: long enough at 12, not at 13, though 24 bytes.
      {twelve_accents, 12, true},
      {twelve_accents, 13, false},
      {twelve_accents.substr(0, 22), 12, false},
      // Four bytes, one character.
      {"\xF0\x9F\x94\x91", 2, false},
      // A byte that starts no sequence is a character of its own.
      {"\xFF\xFE", 2, true},
  };
  for (const Case& c : kCases) {
    errors::Error err = CheckPasswordLength(c.password, c.minimum);
    EXPECT_EQ(err.ok(), c.accepted) << c.password.size() << " bytes, minimum " << c.minimum;
    if (!err.ok()) {
      EXPECT_TRUE(err.Is(errors::Kind::kInvalidRequestParams));
      EXPECT_EQ(err.message(), "password is too short: it must have at least " +
                                   std::to_string(c.minimum) + " characters");
    }
  }
}

}  // namespace
}  // namespace dirvane::users

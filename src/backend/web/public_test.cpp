/*
 * Checks, without a server or store, how a public path splits into hash and sub-path and which
 * link fields reach the JSON.
 */
#include "backend/web/public.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "backend/web/share.h"

namespace dirvane::web {
namespace {

// The hash is cut off before cleaning, so ".." cannot climb into it: "a/../../../etc/passwd" loses
// its surplus ".." at the root and gives "/etc/passwd".
TEST(IfPathWithNameTest, SplitsTheHashFromACleanSubPath) {
  struct Case {
    const char* path;
    const char* hash;
    const char* sub;
  } const cases[] = {
      {"abcDEF12", "abcDEF12", "/"},
      {"abcDEF12/", "abcDEF12", "/"},
      {"abcDEF12/sub/c.txt", "abcDEF12", "/sub/c.txt"},
      {"abcDEF12/../docs-private", "abcDEF12", "/docs-private"},
      {"abcDEF12/a/../../../etc/passwd", "abcDEF12", "/etc/passwd"},
      {"abcDEF12//a///b/", "abcDEF12", "/a/b"},
      {"", "", "/"},
  };
  for (const Case& c : cases) {
    HashAndPath got = ifPathWithName(c.path);
    EXPECT_EQ(got.hash, c.hash) << c.path;
    EXPECT_EQ(got.path, c.sub) << c.path;
  }
}

TEST(LinkToJsonTest, NeverCarriesThePasswordHash) {
  share::Link link;
  link.Hash = "abcDEF12";
  link.Path = "/docs/";
  // Non-empty, so that code leaving out only empty hashes would still fail here.
  link.PasswordHash = "$2b$10$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz01234";
  link.Token = "tok";
  boost::json::value v = LinkToJson(link);
  // Ends the test on a non-object, where as_object() would throw.
  ASSERT_TRUE(v.is_object());
  EXPECT_FALSE(v.as_object().contains("password_hash"));
  EXPECT_EQ(v.as_object().at("token").as_string(), "tok");
  EXPECT_EQ(v.as_object().at("hash").as_string(), "abcDEF12");
}

}  // namespace
}  // namespace dirvane::web

/*
 * Pins the JSON form of share links and creation bodies: the exact text written, with its key
 * order and omitted fields, and which inputs decoding takes or refuses. Values go through ToJson
 * and back through Decode or jsoncodec::DecodeText, with no storage involved.
 */
#include "backend/share/share.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::share {
namespace {

TEST(LinkCodecTest, WritesKeysInFieldOrderLeavingOutEmptySecrets) {
  // Expire is 0 here yet still appears in the output: only the two secrets are left out when
  // empty.
  Link open{
      .Hash = "abc", .Path = "/docs", .UserID = 2, .Expire = 0, .PasswordHash = "", .Token = ""};
  EXPECT_EQ(jsoncodec::Serialize(ToJson(open)),
            R"({"hash":"abc","path":"/docs","userID":2,"expire":0})");
  Link guarded{.Hash = "h",
               .Path = "/p",
               .UserID = 1,
               .Expire = 1700000000,
               .PasswordHash = "$2b$10$x",
               .Token = "tok"};
  EXPECT_EQ(jsoncodec::Serialize(ToJson(guarded)),
            R"({"hash":"h","path":"/p","userID":1,"expire":1700000000,)"
            R"("password_hash":"$2b$10$x","token":"tok"})");

  // Comparing serialized texts covers all six fields without an equality operator on Link.
  Link back;
  ASSERT_TRUE(Decode(ToJson(guarded), &back).ok());
  EXPECT_EQ(jsoncodec::Serialize(ToJson(back)), jsoncodec::Serialize(ToJson(guarded)));
}

TEST(LinkCodecTest, ReadsKeysWithoutCaseAndIgnoresUnknownOnes) {
  Link l;
  // A negative Expire is taken as it is, and null leaves the string empty instead of counting as a
  // wrong type.
  ASSERT_TRUE(jsoncodec::DecodeText(R"({"HASH":"h","UserId":9,"Expire":-5,)"
                                    R"("Password_Hash":"ph","other":true,"token":null})",
                                    &l)
                  .ok());
  EXPECT_EQ(l.Hash, "h");
  EXPECT_EQ(l.UserID, 9u);
  EXPECT_EQ(l.Expire, -5);
  EXPECT_EQ(l.PasswordHash, "ph");
  EXPECT_TRUE(l.Token.empty());
  EXPECT_TRUE(l.Path.empty());
}

TEST(LinkCodecTest, RejectsWrongTypes) {
  // An ID must be a non-negative number and not digits in a string, Expire must be whole, and the
  // top level must be an object.
  const char* kBad[] = {R"({"hash":1})",     R"({"userID":-1})",           R"({"userID":"2"})",
                        R"({"expire":1.5})", R"({"password_hash":false})", R"([])"};
  for (const char* text : kBad) {
    Link l;
    EXPECT_FALSE(jsoncodec::DecodeText(text, &l).ok()) << text;
  }
}

TEST(CreateBodyCodecTest, ReadsAndWrites) {
  CreateBody b;
  ASSERT_TRUE(jsoncodec::DecodeText(R"({"Password":"pw","EXPIRES":"2","unit":"hours"})", &b).ok());
  EXPECT_EQ(b.Password, "pw");
  EXPECT_EQ(b.Expires, "2");
  EXPECT_EQ(b.Unit, "hours");
  EXPECT_EQ(jsoncodec::Serialize(ToJson(b)), R"({"password":"pw","expires":"2","unit":"hours"})");

  // Expires is text, so a bare 2 is refused where "2" is accepted.
  CreateBody numeric;
  EXPECT_FALSE(jsoncodec::DecodeText(R"({"expires":2})", &numeric).ok());
}

}  // namespace
}  // namespace dirvane::share

/*
 * Checks how user requests and settings data are read from text, without a server or a store. Path
 * IDs are set directly on a request, and bodies are decoded from literal JSON.
 */
#include "backend/web/users.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/http/request.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/web/settings_api.h"

namespace dirvane::web {
namespace {

// The limit lies between 18446744073709551615, the largest 64-bit value, and the number one above
// it. Leading zeros are allowed, so "0007" reads as 7.
TEST(GetUserIDTest, ReadsSixtyFourBitsAndRefusesMore) {
  const struct {
    const char* id;
    bool ok;
    std::uint64_t want;
  } kCases[] = {
      {"0", true, 0},
      {"7", true, 7},
      {"0007", true, 7},
      {"18446744073709551615", true, 18446744073709551615ULL},
      {"18446744073709551616", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
  };
  for (const auto& c : kCases) {
    http::Request r;
    r.SetVar("id", c.id);
    errors::Result<std::uint64_t> id = getUserID(r);
    ASSERT_EQ(id.ok(), c.ok) << c.id;
    if (c.ok) {
      EXPECT_EQ(*id, c.want);
    }
  }
  http::Request r;
  r.SetVar("id", "18446744073709551616");
  // Overflow must be told apart from bad syntax, and the message is what shows the difference.
  EXPECT_NE(getUserID(r).error().message().find("out of range"), std::string::npos);
}

TEST(ModifyUserRequestTest, DataIsEmptyWhenMissingOrNull) {
  for (const char* text :
       {R"({"what":"user","which":[]})", R"({"what":"user","which":[],"data":null})"}) {
    modifyUserRequest req;
    ASSERT_TRUE(jsoncodec::DecodeText(text, &req).ok()) << text;
    EXPECT_EQ(req.What, "user");
    EXPECT_FALSE(req.Data.has_value()) << text;
  }
  modifyUserRequest req;
  ASSERT_TRUE(jsoncodec::DecodeText(
                  R"({"what":"user","which":["locale"],"data":{"id":3,"locale":"fr"},"x":1})", &req)
                  .ok());
  ASSERT_TRUE(req.Data.has_value());
  EXPECT_EQ(req.Data->ID, 3u);
  EXPECT_EQ(req.Data->Locale, "fr");
  // An array in place of the user object is an error, unlike null, which leaves Data empty.
  EXPECT_FALSE(jsoncodec::DecodeText(R"({"what":"user","data":[1]})", &req).ok());
}

TEST(SettingsDataTest, LeavesOutTheKeyAndTheMethodBothWays) {
  settings::Settings s;
  s.Key = "secret-key";
  s.AuthMethod = "json";
  s.Signup = true;
  s.Shell = {"sh", "-c"};
  const std::string text = jsoncodec::Serialize(ToJson(SettingsDataOf(s)));
  // Searches the whole serialized text, so the name may not appear anywhere in it, values
  // included.
  EXPECT_EQ(text.find("key"), std::string::npos) << text;
  EXPECT_EQ(text.find("authMethod"), std::string::npos) << text;

  settingsData data;
  ASSERT_TRUE(
      jsoncodec::DecodeText(R"({"key":"AAAA","authMethod":"noauth","signup":false})", &data).ok());
  ApplySettingsData(data, &s);
  EXPECT_EQ(s.Key, "secret-key");
  EXPECT_EQ(s.AuthMethod, "json");
  EXPECT_FALSE(s.Signup);
  // The text names no shell, and applying it empties the old one: a missing member overwrites
  // instead of keeping what was there.
  EXPECT_TRUE(s.Shell.empty());
}

}  // namespace
}  // namespace dirvane::web

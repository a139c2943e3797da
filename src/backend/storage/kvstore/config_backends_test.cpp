// The settings, server and authentication method back ends through the store facades over a
// real database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/storage/kvstore/kvstore.h"
#include "backend/storage/kvstore/store_testing.h"

namespace dirvane::storage::kvstore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::NewUser;
using testing::Sql;
using testing::StoreTest;

// With nothing stored, both reads must fail as not-exist, which callers can tell apart from an
// empty record or a broken file.
TEST_F(StoreTest, SettingsAndServerAreMissingUntilSaved) {
  EXPECT_TRUE(errors::IsNotExist(store_.Settings->Get().error()));
  EXPECT_TRUE(errors::IsNotExist(store_.Settings->GetServer().error()));

  settings::Settings keyless;
  // Settings without a key are refused outright. The Get that follows still finds nothing, so the
  // refused save left no partly filled record behind.
  EXPECT_EQ(store_.Settings->Save(keyless).message(), "empty key");
  EXPECT_TRUE(errors::IsNotExist(store_.Settings->Get().error()));
}

TEST_F(StoreTest, SettingsSaveFillsDefaults) {
  settings::Settings s;
  // The length counts three escaped bytes, ten plain characters and the literal's own terminator:
  // 3 + 10 + 1 = 14. Without it the string would end at the leading zero byte and the key would be
  // empty. The 0xFF byte is not valid UTF-8, so the key only survives if storage treats it as raw
  // bytes.
  s.Key = std::string("\0\x01\xff key bytes", 14);
  ASSERT_TRUE(store_.Settings->Save(s).ok());

  auto got = store_.Settings->Get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Key, s.Key);
  EXPECT_EQ(got->Defaults.Locale, "en");
  EXPECT_EQ(got->Defaults.ViewMode, "mosaic");
  EXPECT_THAT(got->Defaults.Commands, IsEmpty());
  EXPECT_THAT(got->Rules, IsEmpty());
  EXPECT_THAT(got->Shell, IsEmpty());
  std::vector<std::string> keys;
  // The names are collected in iteration order and compared by ElementsAre, which minds the order,
  // so the defaults must come out alphabetically. An event added to the defaults has to be added
  // to this list too.
  for (const auto& [key, commands] : got->Commands) {
    keys.push_back(key);
    EXPECT_THAT(commands, IsEmpty()) << key;
  }
  EXPECT_THAT(keys, ElementsAre("after_copy", "after_delete", "after_rename", "after_save",
                                "after_upload", "before_copy", "before_delete", "before_rename",
                                "before_save", "before_upload"));
  // The home base default is given to readers, not written.
  EXPECT_EQ(got->UserHomeBasePath, "/users");
  // Reading the row directly shows the field present but empty, although Get has just returned
  // "/users" for it.
  auto stored = Sql(path_, "SELECT value FROM config WHERE key = 'settings'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(stored[0][0], HasSubstr("\"userHomeBasePath\":\"\""));
}

// Building the rule does not reject a bad pattern: the tests below pass in expressions that do not
// compile, and the error appears only when the rule is saved or tested.
rules::Rule DenyExpr(std::string raw) {
  return rules::Rule{.Regex = true, .Allow = false, .Path = "", .Regexp = rules::Regexp(raw)};
}

// Saving and loading treat bad expressions differently. Saves of settings and users refuse them as
// invalid request parameters, while a record that already holds one must still load, with the rule
// itself reporting that it is invalid.
TEST_F(StoreTest, InvalidRulesAreRefusedOnSaveAndStoredOnesStillLoad) {
  settings::Settings s;
  s.Key = "key";
  s.Rules = {DenyExpr(R"(\.key$)")};
  ASSERT_TRUE(store_.Settings->Save(s).ok());
  settings::Settings bad = s;
  // The bad rule goes after the valid one, so it has index 1, and the message counts from zero:
  // "rule 1" is the second rule.
  bad.Rules.push_back(DenyExpr("("));
  errors::Error err = store_.Settings->Save(bad);
  EXPECT_TRUE(err.Is(errors::Kind::kInvalidRequestParams)) << err.message();
  EXPECT_EQ(err.message(), R"(global rules: rule 1: invalid expression "(": missing ): ()");
  // The refused save must leave the earlier settings in place, with their single valid rule.
  auto got = store_.Settings->Get();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Rules.size(), 1u);

  users::User eve = NewUser("eve");
  // Nested repeats multiply, here to 1000 × 1000 = 1,000,000 copies, so the expression is refused
  // although its brackets are balanced.
  eve.Rules = {DenyExpr("a{1000}{1000}")};
  err = store_.Users->Save(eve);
  EXPECT_TRUE(err.Is(errors::Kind::kInvalidRequestParams)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("rules: rule 0: invalid expression"));
  EXPECT_THAT(Ids(), IsEmpty());

  users::User bob = NewUser("bob");
  ASSERT_TRUE(store_.Users->Save(bob).ok());
  bob.Rules = {DenyExpr("[z-a]")};
  // An empty field list is refused just as one naming Rules is, so an update that names no fields
  // still has its rules checked.
  for (const std::vector<std::string>& fields :
       {std::vector<std::string>{}, std::vector<std::string>{"Rules"}}) {
    EXPECT_TRUE(store_.Users->Update(bob, fields).Is(errors::Kind::kInvalidRequestParams));
  }
  // A change that does not write the rules is not refused for them.
  bob.Locale = "de";
  // In memory bob still carries the bad rule. Only Locale is written, which is why the stored
  // rules are expected to stay empty below.
  ASSERT_TRUE(store_.Users->Update(bob, {"Locale"}).ok());
  auto stored = store_.Users->Get("", bob.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_THAT(stored->Rules, IsEmpty());
  EXPECT_EQ(stored->Locale, "de");

  // A rule written by hand loads as it is, so that the verdict can refuse what it meets.
  Sql(path_, R"(UPDATE User SET value = json_set(value, '$.rules',
                json('[{"regex":true,"allow":false,"path":"","regexp":{"raw":"("}}]')))");
  stored = store_.Users->Get("", bob.ID);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  ASSERT_EQ(stored->Rules.size(), 1u);
  // The broken rule answers kInvalid, distinct from a plain mismatch, so a caller can refuse
  // access where a deny rule cannot be evaluated. ValidRules reports the same user as invalid.
  EXPECT_EQ(stored->Rules[0].Test("/x"), rules::Match::kInvalid);
  EXPECT_FALSE(users::ValidRules(*stored).ok());
}

TEST_F(StoreTest, SettingsAreReadOnceAndReadAgainAfterASave) {
  settings::Settings s;
  s.Key = "k";
  s.Signup = false;
  ASSERT_TRUE(store_.Settings->Save(s).ok());
  auto first = store_.Settings->GetShared();
  ASSERT_TRUE(first.ok()) << first.error().message();

  // A change behind the facade's back is not read again per request...
  Sql(path_,
      "UPDATE config SET value = replace(value, '\"signup\":false', '\"signup\":true') "
      "WHERE key = 'settings'");
  // Confirms that the edit reached the row. Had replace() matched nothing, the checks for an
  // unchanged Signup below would pass without proving anything.
  ASSERT_THAT(Sql(path_, "SELECT value FROM config WHERE key = 'settings'")[0][0],
              HasSubstr("\"signup\":true"));
  auto again = store_.Settings->GetShared();
  ASSERT_TRUE(again.ok());
  // Comparing the pointers shows that the same object was handed out again, which equal values
  // alone would not.
  EXPECT_EQ(again->get(), first->get());
  EXPECT_FALSE((*again)->Signup);

  // ...while a save through it is seen at once, and so is the server record's.
  s.CreateUserDir = true;
  ASSERT_TRUE(store_.Settings->Save(s).ok());
  auto saved = store_.Settings->Get();
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->CreateUserDir);
  settings::Server server;
  server.Port = "1";
  ASSERT_TRUE(store_.Settings->SaveServer(server).ok());
  // This read between the two saves matters: it gives the facade a chance to keep port "1", so
  // that the last check can catch a stale copy.
  ASSERT_EQ(store_.Settings->GetServer()->Port, "1");
  server.Port = "2";
  ASSERT_TRUE(store_.Settings->SaveServer(server).ok());
  EXPECT_EQ(store_.Settings->GetServer()->Port, "2");
}

TEST_F(StoreTest, ServerRoundTrips) {
  settings::Server s;
  s.Root = "/srv";
  s.BaseURL = "/fm/";
  s.Port = "8080";
  s.EnableExec = true;
  s.AuthHook = "/bin/hook";
  ASSERT_TRUE(store_.Settings->SaveServer(s).ok());
  auto got = store_.Settings->GetServer();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Root, "/srv");
  // The one field that does not come back as given: the trailing slash is dropped, turning "/fm/"
  // into "/fm".
  EXPECT_EQ(got->BaseURL, "/fm");
  EXPECT_EQ(got->Port, "8080");
  EXPECT_TRUE(got->EnableExec);
  EXPECT_FALSE(got->EnableThumbnails);
  EXPECT_EQ(got->AuthHook, "/bin/hook");
}

// The caller's argument picks the type the single stored record is read as. A record saved for one
// method can therefore be read as another, in which case the fields it lacks come back empty.
TEST_F(StoreTest, AutherIsReadAsTheMethodAskedFor) {
  // An unknown method gets its own error even while nothing is stored, not the not-exist error
  // that a known method gets. The same check is repeated below once a record exists.
  EXPECT_EQ(store_.Auth->Get("bogus").error().message(), "invalid auth method");
  EXPECT_TRUE(errors::IsNotExist(store_.Auth->Get("json").error()));

  auth::JSONAuth json_auth;
  json_auth.ReCaptcha = auth::ReCaptcha{"https://www.google.com", "site-key", "secret"};
  ASSERT_TRUE(store_.Auth->Save(json_auth).ok());

  auto as_json = store_.Auth->Get("json");
  ASSERT_TRUE(as_json.ok()) << as_json.error().message();
  // A pointer cast gives null for the wrong class, so the next line checks the concrete type as
  // well as guarding the uses of j.
  auto* j = dynamic_cast<auth::JSONAuth*>(as_json->get());
  ASSERT_NE(j, nullptr);
  ASSERT_TRUE(j->ReCaptcha.has_value());
  EXPECT_EQ(j->ReCaptcha->Key, "site-key");

  auto as_proxy = store_.Auth->Get("proxy");
  ASSERT_TRUE(as_proxy.ok()) << as_proxy.error().message();
  auto* p = dynamic_cast<auth::ProxyAuth*>(as_proxy->get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Header, "");

  EXPECT_EQ(store_.Auth->Get("bogus").error().message(), "invalid auth method");

  // One record for every method: saving another replaces it.
  auth::ProxyAuth proxy;
  proxy.Header = "X-Remote-User";
  ASSERT_TRUE(store_.Auth->Save(proxy).ok());
  as_proxy = store_.Auth->Get("proxy");
  ASSERT_TRUE(as_proxy.ok());
  EXPECT_EQ(dynamic_cast<auth::ProxyAuth&>(**as_proxy).Header, "X-Remote-User");
  as_json = store_.Auth->Get("json");
  ASSERT_TRUE(as_json.ok());
  EXPECT_FALSE(dynamic_cast<auth::JSONAuth&>(**as_json).ReCaptcha.has_value());
  // The raw text shows that nothing of the earlier JSON record is left, and that an empty proxy
  // list is written as an empty array rather than left out.
  EXPECT_THAT(Sql(path_, "SELECT value FROM config WHERE key = 'auther'"),
              ElementsAre(ElementsAre(R"({"header":"X-Remote-User","trustedProxies":[]})")));
}

}  // namespace
}  // namespace dirvane::storage::kvstore

#include "backend/auth/auther.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::auth {
namespace {

namespace json = boost::json;

// Gives null both when the text does not parse and when the decoder refuses it. A test that
// expects null must therefore pass well-formed JSON, or it would pass without reaching the
// decoder.
std::unique_ptr<Auther> DecodeText(std::string_view method, std::string_view text) {
  errors::Result<json::value> v = jsoncodec::Parse(text);
  if (!v.ok()) return nullptr;
  errors::Result<std::unique_ptr<Auther>> a = DecodeAuther(method, *v);
  if (!a.ok()) return nullptr;
  return std::move(a).value();
}

TEST(AutherCodecTest, WritesTheStoredKeys) {
  JSONAuth off;
  EXPECT_EQ(jsoncodec::Serialize(off.ToJson()), R"({"recaptcha":null})");
  JSONAuth on;
  on.ReCaptcha = ReCaptcha{.Host = "https://captcha.example", .Key = "site", .Secret = "s3"};
  EXPECT_EQ(jsoncodec::Serialize(on.ToJson()),
            R"({"recaptcha":{"host":"https://captcha.example","key":"site","secret":"s3"}})");
  ProxyAuth proxy;
  proxy.Header = "X-User";
  EXPECT_EQ(jsoncodec::Serialize(proxy.ToJson()), R"({"header":"X-User","trustedProxies":[]})");
  proxy.TrustedProxies = {"10.0.0.0/8"};
  EXPECT_EQ(jsoncodec::Serialize(proxy.ToJson()),
            R"({"header":"X-User","trustedProxies":["10.0.0.0/8"]})");
  HookAuth hook;
  hook.Command = "/bin/check $USERNAME";
  EXPECT_EQ(jsoncodec::Serialize(hook.ToJson()), R"({"command":"/bin/check $USERNAME"})");
  EXPECT_EQ(jsoncodec::Serialize(NoAuth().ToJson()), "{}");
}

TEST(AutherCodecTest, RoundTripsEachMethod) {
  JSONAuth json_auth;
  json_auth.ReCaptcha = ReCaptcha{.Host = "h", .Key = "k", .Secret = "s"};
  ProxyAuth proxy;
  proxy.Header = "X-Remote-User";
  HookAuth hook;
  hook.Command = "auth.sh";
  NoAuth none;
  const Auther* kRecords[] = {&json_auth, &proxy, &hook, &none};
  for (const Auther* in : kRecords) {
    // The record's own method name selects the decoder. The results are held as Auther pointers,
    // so their fields are compared through the serialized text instead of one by one.
    errors::Result<std::unique_ptr<Auther>> out = DecodeAuther(in->Method(), in->ToJson());
    ASSERT_TRUE(out.ok()) << in->Method() << ": " << out.error().message();
    EXPECT_EQ((*out)->Method(), in->Method());
    EXPECT_EQ((*out)->LoginPage(), in->LoginPage());
    EXPECT_EQ(jsoncodec::Serialize((*out)->ToJson()), jsoncodec::Serialize(in->ToJson()));
  }
  EXPECT_TRUE(json_auth.LoginPage());
  EXPECT_FALSE(proxy.LoginPage());
  EXPECT_TRUE(hook.LoginPage());
  EXPECT_FALSE(none.LoginPage());
}

TEST(AutherCodecTest, RecordTypeFollowsTheRequestedMethod) {
  const std::string stored_json = R"({"recaptcha":{"host":"h","key":"k","secret":"s"}})";
  std::unique_ptr<Auther> proxy = DecodeText("proxy", stored_json);
  ASSERT_NE(proxy, nullptr);
  ASSERT_EQ(proxy->Method(), "proxy");
  EXPECT_EQ(static_cast<ProxyAuth&>(*proxy).Header, "");

  // A record without the trusted networks has none of its own; one with them reads as written.
  std::unique_ptr<Auther> old_proxy = DecodeText("proxy", R"({"header":"X-User"})");
  ASSERT_NE(old_proxy, nullptr);
  EXPECT_TRUE(static_cast<ProxyAuth&>(*old_proxy).TrustedProxies.empty());
  std::unique_ptr<Auther> stored_proxy =
      DecodeText("proxy", R"({"header":"X-User","trustedProxies":["127.0.0.0/8","::1"]})");
  ASSERT_NE(stored_proxy, nullptr);
  EXPECT_EQ(static_cast<ProxyAuth&>(*stored_proxy).TrustedProxies,
            (std::vector<std::string>{"127.0.0.0/8", "::1"}));
  std::unique_ptr<Auther> no_proxy =
      DecodeText("proxy", R"({"header":"X-User","trustedProxies":[],"extra":1})");
  ASSERT_NE(no_proxy, nullptr);
  EXPECT_TRUE(static_cast<ProxyAuth&>(*no_proxy).TrustedProxies.empty());
  std::unique_ptr<Auther> null_proxy = DecodeText("proxy", R"({"trustedProxies":null})");
  ASSERT_NE(null_proxy, nullptr);
  EXPECT_TRUE(static_cast<ProxyAuth&>(*null_proxy).TrustedProxies.empty());

  std::unique_ptr<Auther> hook = DecodeText("hook", R"({"header":"X-User"})");
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(static_cast<HookAuth&>(*hook).Command, "");

  std::unique_ptr<Auther> none = DecodeText("noauth", R"({"command":"x"})");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Method(), "noauth");

  std::unique_ptr<Auther> json_auth = DecodeText("json", "{}");
  ASSERT_NE(json_auth, nullptr);
  EXPECT_FALSE(static_cast<JSONAuth&>(*json_auth).ReCaptcha.has_value());

  // Keys are matched without regard to case; an empty object still turns reCAPTCHA on.
  std::unique_ptr<Auther> mixed = DecodeText("json", R"({"ReCaptcha":{"SECRET":"s"}})");
  ASSERT_NE(mixed, nullptr);
  const auto& rc = static_cast<JSONAuth&>(*mixed).ReCaptcha;
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(rc->Secret, "s");
  EXPECT_EQ(rc->Host, "");
}

TEST(AutherCodecTest, Refusals) {
  errors::Result<std::unique_ptr<Auther>> bad = DecodeAuther("ldap", json::object());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().IsExactly(errors::Kind::kInvalidAuthMethod));
  // Method names are matched with regard to case, unlike the keys inside a record.
  EXPECT_FALSE(DecodeAuther("JSON", json::object()).ok());

  EXPECT_EQ(DecodeText("json", R"({"recaptcha":"on"})"), nullptr);
  EXPECT_EQ(DecodeText("json", R"({"recaptcha":{"key":1}})"), nullptr);
  EXPECT_EQ(DecodeText("proxy", R"({"header":["X"]})"), nullptr);
  EXPECT_EQ(DecodeText("proxy", R"({"trustedProxies":"127.0.0.1"})"), nullptr);
  EXPECT_EQ(DecodeText("hook", R"({"command":true})"), nullptr);
  // Even the method that reads no settings wants an object: unknown keys pass, a bare string does
  // not.
  EXPECT_EQ(DecodeText("noauth", R"("x")"), nullptr);
}

// Equality is narrow: a host error with EACCES and no operation or path is the same value as
// ErrPermission, but added context, another errno such as EPERM, the separate ErrPermissionDenied
// or an empty error is not. Code that wraps ErrPermission on its way up thus changes how it is
// classified.
TEST(ErrPermissionTest, OnlyTheBareValueCounts) {
  EXPECT_TRUE(IsErrPermission(ErrPermission));
  EXPECT_TRUE(IsErrPermission(errors::Error::Host(EACCES)));
  EXPECT_EQ(ErrPermission.message(), "permission denied");
  EXPECT_FALSE(IsErrPermission(errors::Error::Host(EACCES, "open", "/x")));
  EXPECT_FALSE(IsErrPermission(ErrPermission.WithContext("login")));
  EXPECT_FALSE(IsErrPermission(errors::ErrPermissionDenied));
  EXPECT_FALSE(IsErrPermission(errors::Error::Host(EPERM)));
  EXPECT_FALSE(IsErrPermission(errors::Error()));
}

}  // namespace
}  // namespace dirvane::auth

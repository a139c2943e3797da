/*
 * Runs the page handler behind a real server and compares what a client receives with what was
 * stored. The fixture writes a template that prints values as "key=value" lines, and Line picks a
 * single value out of the body. Settings and template are both read again on each request, so a
 * test can change either between two requests on one connection. Log checks depend on ClearLog
 * being called after the preparation and before the request they look at.
 */
#include "backend/web/page.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "backend/version/version.h"
#include "backend/web/page_testing.h"
#include "backend/web/security_policy.h"

namespace dirvane::web {
namespace {

using http::testing::Field;
using http::testing::Response;

// Every key of the page data, one per line.
constexpr std::string_view kAllKeys =
    "Name=[{[ .Name ]}]\n"
    "DisableExternal=[{[ .DisableExternal ]}]\n"
    "DisableUsedPercentage=[{[ .DisableUsedPercentage ]}]\n"
    "Color=[{[ .Color ]}]\n"
    "BaseURL=[{[ .BaseURL ]}]\n"
    "Version=[{[ .Version ]}]\n"
    "StaticURL=[{[ .StaticURL ]}]\n"
    "Signup=[{[ .Signup ]}]\n"
    "NoAuth=[{[ .NoAuth ]}]\n"
    "AuthMethod=[{[ .AuthMethod ]}]\n"
    "LoginPage=[{[ .LoginPage ]}]\n"
    "CSS=[{[ .CSS ]}]\n"
    "ReCaptcha=[{[ .ReCaptcha ]}]\n"
    "Theme=[{[ .Theme ]}]\n"
    "EnableThumbs=[{[ .EnableThumbs ]}]\n"
    "ResizePreview=[{[ .ResizePreview ]}]\n"
    "EnableExec=[{[ .EnableExec ]}]\n"
    "[{[ if .ReCaptchaKey ]}]ReCaptchaHost=[{[ .ReCaptchaHost ]}]\n"
    "ReCaptchaKey=[{[ .ReCaptchaKey ]}]\n[{[ end ]}]"
    "Json=[{[ .Json ]}]\n";

// Gives the text between "key=" and the end of that line, or "<absent>" if no line starts with the
// key. The newline put in front keeps a key from matching in the middle of a line; the body's
// first line has none before it and is tried separately. In "Name=Files\nColor=x\n", "Color" is
// found at 10, moved to 11, and yields the one character at 17.
std::string Line(const std::string& body, std::string_view key) {
  std::string prefix = std::string(key) + "=";
  std::size_t at = body.find("\n" + prefix);
  if (at == std::string::npos && body.starts_with(prefix)) {
    at = 0;
  } else if (at != std::string::npos) {
    // The match began at the newline; step over it to the key itself.
    ++at;
  } else {
    return "<absent>";
  }
  // If the last line has no newline, end is npos and the length below becomes huge, which substr
  // cuts to what is left.
  std::size_t end = body.find('\n', at);
  return body.substr(at + prefix.size(), end - at - prefix.size());
}

// Every test starts with the full template as the front-end's index.html; those that need another
// one overwrite the file.
class PageTest : public testing::FrontEndFixture {
 protected:
  void SetUp() override {
    FrontEndFixture::SetUp();
    tmp_.Write("dist/index.html", kAllKeys);
  }
};

TEST_F(PageTest, RendersThePageDataForAnyUnmatchedGet) {
  EditSettings([](settings::Settings& s) {
    s.Branding.Name = "Files";
    s.Branding.Color = "#2979ff";
    s.Branding.Theme = "dark";
    s.Branding.DisableExternal = true;
    s.Signup = true;
  });
  settings::Server server;
  // The closing slash is dropped before use, so the page shows "/files" as the base and
  // "/files/static" for static files.
  server.BaseURL = "/files/";
  server.EnableThumbnails = true;
  server.ResizePreview = false;
  server.EnableExec = true;
  auto c = Serve(server);

  Response res = c->Get("/files/settings/users");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(Field(res, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Field(res, "X-Xss-Protection"), "1; mode=block");
  EXPECT_EQ(Field(res, "Cache-Control"), "no-cache, no-store, must-revalidate");
  // The page is no route, yet it carries the strict policy itself, and still refuses to be
  // framed by other sites in browsers that read no policy.
  EXPECT_EQ(Field(res, "Content-Security-Policy"), kSecurityPolicy);
  EXPECT_EQ(Field(res, "X-Frame-Options"), "SAMEORIGIN");
  const std::string& body = res.body();
  // The template prints the two reCAPTCHA lines only inside an "if", so without those settings the
  // lines are missing altogether rather than empty.
  const std::pair<std::string_view, std::string> kWant[] = {
      {"Name", "Files"},
      {"DisableExternal", "true"},
      {"DisableUsedPercentage", "false"},
      {"Color", "#2979ff"},
      {"BaseURL", "/files"},
      {"Version", std::string(version::Version)},
      {"StaticURL", "/files/static"},
      {"Signup", "true"},
      {"NoAuth", "false"},
      {"AuthMethod", "json"},
      {"LoginPage", "true"},
      {"CSS", "false"},
      {"ReCaptcha", "false"},
      {"Theme", "dark"},
      {"EnableThumbs", "true"},
      {"ResizePreview", "false"},
      {"EnableExec", "true"},
      {"ReCaptchaHost", "<absent>"},
      {"ReCaptchaKey", "<absent>"},
  };
  for (const auto& [key, want] : kWant) EXPECT_EQ(Line(body, key), want) << key;
  // Keys are sorted by byte, which puts "CSS" before "Color". Switches are bare true or false, but
  // numbers are strings, as page values are either bool or text. The chunk size is 50 * 1024 *
  // 1024 = 52428800. "Json" does not contain itself.
  EXPECT_EQ(Line(body, "Json"),
            "{\"AuthMethod\":\"json\",\"BaseURL\":\"/files\",\"CSS\":false,\"Color\":\"#2979ff\","
            "\"DisableExternal\":true,\"DisableUsedPercentage\":false,\"EnableExec\":true,"
            "\"EnableThumbs\":true,\"LoginPage\":true,\"MinimumPasswordLength\":\"0\","
            "\"Name\":\"Files\",\"NoAuth\":false,"
            "\"ReCaptcha\":false,\"ResizePreview\":false,\"Signup\":true,"
            "\"StaticURL\":\"/files/"
            "static\",\"Theme\":\"dark\",\"Trash\":false,\"TusChunkSize\":\"52428800\","
            "\"Version\":\"" +
                std::string(version::Version) + "\"}");

  // Without the base URL, and for API paths no route takes.
  for (const char* target : {"/", "/api/unknown", "/api/users/", "/filesx/y"}) {
    // "/filesx/y" only looks as if it were under the base URL "/files"; it still gets the page.
    EXPECT_EQ(c->Get(target).result_int(), 200) << target;
  }
  EXPECT_TRUE(Logged().empty());
}

TEST_F(PageTest, OtherMethodsAreNotFound) {
  auto c = Serve();
  for (const char* method : {"POST", "HEAD", "PUT", "DELETE"}) {
    ClearLog();
    // Sent as raw text so that the four methods go out in the same form over one connection.
    c->Send(std::string(method) +
            " /settings/users HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    // A reply to HEAD has no body, whatever length its headers give, so the reader must be told
    // not to wait for one.
    Response res = c->Read(std::string_view(method) == "HEAD");
    EXPECT_EQ(res.result_int(), 404) << method;
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(res.body(), "404 Not Found\n");
    }
    // Refusing the method is a plain 404 with no underlying error, hence "<nil>".
    EXPECT_EQ(Logged(), std::vector<std::string>{"/settings/users: 404 127.0.0.1 <nil>"});
  }
}

TEST_F(PageTest, JsonCannotLeaveThePagesDataBlock) {
  // Quotes, backslashes and markup in branding reach the application intact, and can neither
  // close the data block's element nor open a comment that would swallow the rest of the page.
  const std::string kName = "O'Hara \"the\" \\path\\ </script><!--<b>&\xE2\x80\xA8 <\\/SCRIPT";
  EditSettings([&](settings::Settings& s) { s.Branding.Name = kName; });
  auto c = Serve();
  Response res = c->Get("/");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(Line(res.body(), "Name"), kName);  // the plain key is as stored
  std::string json = Line(res.body(), "Json");
  EXPECT_NE(json.find(R"(O'Hara \"the\" \\path\\ \u003c/script\u003e\u003c!--\u003cb\u003e)"
                      R"(\u0026\u2028 \u003c\\/SCRIPT")"),
            std::string::npos)
      << json;
  // Looks through the whole JSON text, not just the name, so no other value may bring in markup
  // either.
  for (char c : {'<', '>', '&'}) EXPECT_EQ(json.find(c), std::string::npos) << c;
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(json, ec);
  ASSERT_FALSE(ec) << json;
  // Parsing undoes the escapes, so equality proves that they changed only the spelling and lost
  // nothing.
  EXPECT_EQ(parsed.at("Name").as_string(), kName);
}

TEST_F(PageTest, ReCaptchaKeysComeOnlyWithTheJsonMethodAndNeverTheSecret) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<auth::ReCaptcha> recaptcha;
    std::string want_flag, want_host, want_key;
  };
  // With an empty secret the flag is false, yet host and key still reach the page. The proxy case
  // never stores its reCAPTCHA values, since a proxy record has no place for them; it checks that
  // nothing is left of the json record saved before it.
  const Case kCases[] = {
      {"key and secret", "json", auth::ReCaptcha{"https://rc.example", "site-key", "s3cr3t"},
       "true", "https://rc.example", "site-key"},
      {"empty secret", "json", auth::ReCaptcha{"https://rc.example", "site-key", ""}, "false",
       "https://rc.example", "site-key"},
      {"none", "json", std::nullopt, "false", "<absent>", "<absent>"},
      {"proxy method", "proxy", auth::ReCaptcha{"https://rc.example", "site-key", "s3cr3t"},
       "false", "<absent>", "<absent>"},
  };
  // Testing a key the page data lacks counts as false in an "if", while printing one is an
  // execution error, so both lines must stay inside the condition.
  tmp_.Write("dist/index.html",
             "ReCaptcha=[{[ .ReCaptcha ]}]\n[{[ if .ReCaptchaKey ]}]ReCaptchaHost=[{[ "
             ".ReCaptchaHost ]}]\nReCaptchaKey=[{[ .ReCaptchaKey ]}]\n[{[ end ]}]"
             "LoginPage=[{[ .LoginPage ]}]\nJson=[{[ .Json ]}]\n");
  auto c = Serve();
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // One record is stored: the method in use.
    if (tc.method == "json") {
      auth::JSONAuth json;
      json.ReCaptcha = tc.recaptcha;
      ASSERT_TRUE(store_->Auth->Save(json).ok());
    } else {
      auth::ProxyAuth proxy;
      proxy.Header = "X-User";
      ASSERT_TRUE(store_->Auth->Save(proxy).ok());
    }
    EditSettings([&](settings::Settings& s) { s.AuthMethod = tc.method; });
    Response res = c->Get("/");
    ASSERT_EQ(res.result_int(), 200);
    const std::string& body = res.body();
    EXPECT_EQ(Line(body, "ReCaptcha"), tc.want_flag);
    EXPECT_EQ(Line(body, "ReCaptchaHost"), tc.want_host);
    EXPECT_EQ(Line(body, "ReCaptchaKey"), tc.want_key);
    EXPECT_EQ(Line(body, "LoginPage"), tc.method == "json" ? "true" : "false");
    std::string json_text = Line(body, "Json");
    // The JSON must follow the plain values: the key is present in both or in neither, even when
    // the flag is false.
    EXPECT_EQ(json_text.find("ReCaptchaKey") != std::string::npos, tc.want_key != "<absent>");
    // Searches the complete body, so the secret may appear neither in a plain value nor in the
    // JSON.
    EXPECT_EQ(body.find("s3cr3t"), std::string::npos);
    // The widget's host joins the page's script sources only while the form shows it.
    std::string policy = Field(res, "Content-Security-Policy");
    EXPECT_EQ(policy.find("https://rc.example/recaptcha/") != std::string::npos,
              tc.want_flag == "true")
        << policy;
    // Without the widget the policy must equal the strict one exactly; with it, the two must
    // differ.
    EXPECT_EQ(policy == kSecurityPolicy, tc.want_flag != "true") << policy;
  }
}

TEST_F(PageTest, NoAuthMethodAndAMissingMethodRecord) {
  auto c = Serve();
  ASSERT_TRUE(store_->Auth->Save(auth::NoAuth()).ok());
  EditSettings([](settings::Settings& s) {
    s.AuthMethod = "noauth";
    s.AllowedHosts = {"test"};  // the test client's host name
  });
  Response res = c->Get("/");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(Line(res.body(), "NoAuth"), "true");
  EXPECT_EQ(Line(res.body(), "LoginPage"), "false");

  // The page data needs the method's record to know whether there is a login page, so an unknown
  // method fails the whole page with 500.
  EditSettings([](settings::Settings& s) { s.AuthMethod = "bogus"; });  // no such method
  ClearLog();
  EXPECT_EQ(c->Get("/").result_int(), 500);
  ASSERT_EQ(Logged().size(), 1u);
  EXPECT_TRUE(Logged()[0].starts_with("/: 500 127.0.0.1 ")) << Logged()[0];
}

TEST_F(PageTest, CustomStylesFromTheBrandingDirectory) {
  tmp_.Write("branding/custom.css", "body{}");
  tmp_.Write("plain-file", "x");
  auto c = Serve();
  struct Case {
    std::string files;
    std::string want;
    bool logged;
  };
  // A path below a regular file fails with "not a directory" rather than "no such file". Only the
  // latter counts as simple absence, so that case alone is logged.
  const Case kCases[] = {
      {"", "false", false},
      {tmp_ / "branding", "true", false},
      {tmp_ / "nowhere", "false", false},    // absent: the usual case, not logged
      {tmp_ / "plain-file", "false", true},  // cannot be examined: logged, page still served
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.files);
    EditSettings([&](settings::Settings& s) { s.Branding.Files = tc.files; });
    ClearLog();
    Response res = c->Get("/");
    // Even a failed look at the style sheet must not cost the user the page; it only leaves CSS
    // false.
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(Line(res.body(), "CSS"), tc.want);
    std::vector<std::string> logged = Logged();
    if (tc.logged) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_TRUE(logged[0].starts_with("couldn't load custom styles: ")) << logged[0];
      EXPECT_NE(logged[0].find("not a directory"), std::string::npos) << logged[0];
    } else {
      EXPECT_TRUE(logged.empty()) << logged[0];
    }
  }
}

// All requests go to the same running server, so neither settings nor template may be kept from an
// earlier load.
TEST_F(PageTest, ChangesShowOnTheNextLoad) {
  tmp_.Write("dist/index.html",
             "[{[ .Name ]}] [{[ if .Signup ]}]sign up[{[ else ]}]log in[{[ end ]}]");
  auto c = Serve();
  EditSettings([](settings::Settings& s) { s.Branding.Name = "First"; });
  EXPECT_EQ(c->Get("/").body(), "First log in");
  EditSettings([](settings::Settings& s) {
    s.Branding.Name = "Second";
    s.Signup = true;
  });
  EXPECT_EQ(c->Get("/").body(), "Second sign up");
  // Replaces the template itself; the name stored before it must appear in the new text.
  tmp_.Write("dist/index.html", "new front-end: [{[ .Name ]}]");
  EXPECT_EQ(c->Get("/").body(), "new front-end: Second");
}

TEST_F(PageTest, TemplateFailures) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int status;
    std::string log_tail;  // the end of the logged line
  };
  // The cases work on one path in turn: the file is removed, a directory takes its place, and that
  // directory must go before a file can be written again. In the messages "index" is the
  // template's fixed name and the number is the line: the unclosed "if" stands after one newline,
  // so it is reported as index:2.
  const Case kCases[] = {
      {"missing", [&] { std::filesystem::remove(tmp_ / "dist/index.html"); }, 404,
       "open /index.html: no such file or directory"},
      {"a directory", [&] { tmp_.Mkdir("dist/index.html"); }, 500, ""},
      {"parse error",
       [&] {
         std::filesystem::remove_all(tmp_ / "dist/index.html");
         tmp_.Write("dist/index.html", "<html>\n[{[ if .Signup ]}]\n");
       },
       500, "template: index:2: unclosed \"if\": it has no \"end\""},
      {"unknown action", [&] { tmp_.Write("dist/index.html", "a\nb\n[{[ template \"x\" ]}]"); },
       500, "template: index:3: unknown action \"template \"x\"\""},
      {"execution error", [&] { tmp_.Write("dist/index.html", "[{[ .Nope ]}]"); }, 500,
       "template: index:1: no value for key \"Nope\""},
  };
  auto c = Serve();
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    tc.prepare();
    ClearLog();
    Response res = c->Get("/x");
    EXPECT_EQ(res.result_int(), tc.status);
    // The handler sets the HTML type only once the page is complete, so a failure is still
    // answered as plain text.
    EXPECT_EQ(Field(res, "Content-Type"), "text/plain; charset=utf-8");
    std::vector<std::string> logged = Logged();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("/x: " + std::to_string(tc.status) + " 127.0.0.1 "))
        << logged[0];
    // An empty tail fits any line, so for the directory case only the status and the start of the
    // line are checked.
    EXPECT_TRUE(logged[0].ends_with(tc.log_tail)) << logged[0];
  }
}

TEST_F(PageTest, AMissingFrontEndIsReportedOnceAndAnswers404) {
  std::string nowhere = tmp_ / "no-front-end";
  // The server must start although its front-end directory does not exist.
  auto c = Serve({}, nowhere);
  std::vector<std::string> at_start = Logged();
  ASSERT_EQ(at_start.size(), 1u);
  EXPECT_NE(at_start[0].find(nowhere), std::string::npos) << at_start[0];
  ClearLog();
  EXPECT_EQ(c->Get("/").result_int(), 404);
  // The log names a static file by its path below /static/, so this request appears as "app.css".
  EXPECT_EQ(c->Get("/static/app.css").result_int(), 404);
  // The request lines only: the directory was named once, at start.
  EXPECT_EQ(Logged(),
            (std::vector<std::string>{"/: 404 127.0.0.1 <nil>", "app.css: 404 127.0.0.1 <nil>"}));
  // The directory is read per request, so it serves as soon as it appears.
  tmp_.Write("no-front-end/index.html", "here now");
  // Same server and connection as the 404 above: no restart is needed once the directory exists.
  EXPECT_EQ(c->Get("/").body(), "here now");

  ClearLog();
  // A second server, now on the fixture's own front-end directory, which exists.
  Serve();  // present: nothing is said
  EXPECT_TRUE(Logged().empty());
}

}  // namespace
}  // namespace dirvane::web

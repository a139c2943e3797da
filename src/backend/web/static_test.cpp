/*
 * Drives the static handler through a real client connection against a small front-end tree, and
 * checks status, body and headers. The fixture lays out the files once per test; each file exists
 * for one branch of the handler, such as a script without a twin or a name that needs escaping.
 * Tests switch branding by editing the settings while the connection stays open, so they also show
 * that the next request sees the change. htmlEscape is tested directly, without a server.
 */
#include "backend/web/static.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/strings/strings.h"
#include "backend/web/page_testing.h"
#include "backend/web/security_policy.h"

namespace dirvane::web {
namespace {

using http::testing::Field;
using http::testing::HasField;
using http::testing::Response;

constexpr std::string_view kPng =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89";
// Not a real gzip stream: the bytes must arrive exactly as stored, whatever they are.
constexpr std::string_view kGzBytes = "\x1f\x8b\x08\0compressed-bytes\r\n\0tail";

class StaticTest : public testing::FrontEndFixture {
 protected:
  void SetUp() override {
    FrontEndFixture::SetUp();
    tmp_.Write("dist/index.html", "[{[ .Name ]}]");
    tmp_.Write("dist/js/app.js.gz", kGzBytes);
    // Its text must never appear in an answer: it would mean that the plain script was read in
    // place of the twin beside it.
    tmp_.Write("dist/js/app.js", "never read");
    tmp_.Write("dist/js/only.js", "no twin");
    // A directory under a twin's name can be opened for reading, so this reaches the check for a
    // regular file and not the failed open.
    tmp_.Mkdir("dist/js/dir.js.gz");
    tmp_.Write("dist/img/logo.svg", "<svg>front</svg>");
    tmp_.Write("dist/img/icon.png", std::string(kPng));
    tmp_.Write("dist/custom.css", "front css");
    tmp_.Write("dist/app.css", "body{color:red}");
    // No extension to go by: the type has to come from the PNG signature at the start.
    tmp_.Write("dist/noext", std::string(kPng));
    tmp_.Write("dist/sub/index.html", "sub page");
    // These names each need different care in the listing: a markup character, a tag, a scheme,
    // both kinds of quotes, and a directory with a space.
    tmp_.Write("dist/list/a&b.txt", "1");
    tmp_.Write("dist/list/<i>.txt", "2");
    tmp_.Write("dist/list/javascript:alert(1)", "3");
    tmp_.Write("dist/list/it's \"q\".txt", "4");
    tmp_.Mkdir("dist/list/d ir");
    // Opening a FIFO for reading without O_NONBLOCK would wait for a writer and hang the test.
    tmp_.Fifo("dist/pipe");
    // Lies beside "dist", exactly where "../secret.txt" would lead from the assets.
    tmp_.Write("secret.txt", "outside");
    // There is no icon.png here, so asking for it with branding on shows the fallback to the
    // front-end's image.
    tmp_.Write("branding/img/logo.svg", "<svg>brand</svg>");
    tmp_.Write("branding/custom.css", "brand css");
  }
};

struct Case {
  std::string target;
  std::string branding;  // "" none, "full" with both files, "bare" an empty directory
  int status;
  std::string body;  // expected exactly when set
  std::string content_type;
  // Compared in every case, so the empty default asserts that no redirect target is sent.
  std::string location = "";
};

TEST_F(StaticTest, ServesTheFrontEndAndBrandingFiles) {
  tmp_.Mkdir("bare");
  // The redirects are relative to the URL asked for: "sub/" from "/static/sub" gives
  // "/static/sub/", and "../app.css" from "/static/app.css/" gives "/static/app.css". The last row
  // goes through a file as if it were a directory and must be a plain 404.
  const Case kCases[] = {
      {"/static/js/app.js", "", 200, std::string(kGzBytes),
       "application/javascript; charset=utf-8"},
      {"/static/js/only.js", "", 404, "404 Not Found\n", "text/plain; charset=utf-8"},
      {"/static/js/missing.js", "", 404, "404 Not Found\n", "text/plain; charset=utf-8"},
      {"/static/js/dir.js", "", 404, "404 Not Found\n", "text/plain; charset=utf-8"},
      {"/static/img/logo.svg", "", 200, "<svg>front</svg>", "image/svg+xml"},
      {"/static/img/logo.svg", "full", 200, "<svg>brand</svg>", "image/svg+xml"},
      {"/static/img/icon.png", "full", 200, std::string(kPng), "image/png"},  // not branded
      {"/static/custom.css", "", 200, "front css", "text/css; charset=utf-8"},
      {"/static/custom.css", "full", 200, "brand css", "text/css; charset=utf-8"},
      {"/static/custom.css", "bare", 404, "404 Not Found\n", "text/plain; charset=utf-8"},
      {"/static/app.css", "full", 200, "body{color:red}", "text/css; charset=utf-8"},
      {"/static/noext", "", 200, std::string(kPng), "image/png"},  // sniffed
      {"/static/nothing.css", "", 404, "404 Not Found\n", "text/plain; charset=utf-8"},
      {"/static/pipe", "", 404, "404 Not Found\n", "text/plain; charset=utf-8"},
      {"/static/sub/", "", 200, "sub page", "text/html; charset=utf-8"},
      {"/static/sub/index.html", "", 301, "", "", "./"},
      {"/static/sub/index.html?v=2", "", 301, "", "", "./?v=2"},
      {"/static/sub", "", 301, "", "", "sub/"},
      {"/static/app.css/", "", 301, "", "", "../app.css"},
      {"/static/img/logo.svg/x", "", 404, "404 Not Found\n", "text/plain; charset=utf-8"},
  };
  auto c = Serve();
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.target + " branding=" + tc.branding);
    std::string files = tc.branding == "full"   ? tmp_ / "branding"
                        : tc.branding == "bare" ? tmp_ / "bare"
                                                : "";
    // Set for each case, even to an empty path, since the setting would otherwise carry over from
    // the case before.
    EditSettings([&](settings::Settings& s) { s.Branding.Files = files; });
    Response res = c->Get(tc.target);
    EXPECT_EQ(res.result_int(), tc.status);
    // The body of a redirect is left unchecked, as is its type, which the table leaves empty.
    if (tc.status != 301) {
      EXPECT_EQ(res.body(), tc.body);
    }
    if (!tc.content_type.empty()) {
      EXPECT_EQ(Field(res, "Content-Type"), tc.content_type);
    }
    EXPECT_EQ(Field(res, "Location"), tc.location);
    // Expected on errors and redirects as well, because the handler sets it before it looks
    // anything up.
    EXPECT_EQ(Field(res, "Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(Field(res, "Content-Security-Policy"), kSecurityPolicy);
    // The one target with a usable twin; the 404s for other scripts must not be labelled gzip.
    bool script = tc.target == "/static/js/app.js";
    EXPECT_EQ(Field(res, "Content-Encoding"), script ? "gzip" : "");
  }
}

TEST_F(StaticTest, ScriptsComeGzippedWhateverTheClientAccepts) {
  auto c = Serve();
  // The empty string sends no Accept-Encoding at all; the other two do not list gzip, and still
  // get it. The body is compared in its stored form, undecoded.
  for (const char* accept : {"", "Accept-Encoding: identity\r\n", "Accept-Encoding: br\r\n"}) {
    Response res = c->Get("/static/js/app.js", accept);
    EXPECT_EQ(res.result_int(), 200) << accept;
    EXPECT_EQ(Field(res, "Content-Encoding"), "gzip");
    EXPECT_EQ(res.body(), kGzBytes);
  }
}

TEST_F(StaticTest, DotDotSegmentsAreRefusedBeforeAnyLookup) {
  auto c = Serve();
  // The answer is the same whether or not the file outside exists.
  const char* kTargets[] = {
      "/static/../secret.txt",        "/static/../missing.txt",
      "/static/%2e%2e/secret.txt",    "/static/img/..%2F..%2Fsecret.txt",
      "/static/img/../../secret.txt", "/static/..",
      "/static/js/../../secret.js",   "/static/custom.css/..",
  };
  // Run with and without branding, because "img/" and "custom.css" may be served from another
  // root; the refusal has to come before that choice. The encoded targets show that the check sees
  // the decoded path, and those ending in ".." cover a last segment with no slash after it.
  for (const char* branding : {"", "branding"}) {
    EditSettings(
        [&](settings::Settings& s) { s.Branding.Files = *branding ? tmp_ / branding : ""; });
    for (const char* target : kTargets) {
      SCOPED_TRACE(std::string(target) + " " + branding);
      Response res = c->Get(target);
      EXPECT_EQ(res.result_int(), 400);
      // Comparing the full body for existing and missing targets alike shows that nothing in it
      // depends on what lies outside.
      EXPECT_EQ(res.body(), "400 Bad Request\n");
    }
  }
  // A name that merely contains two dots is a name.
  tmp_.Write("dist/a..b.css", "dots");
  EXPECT_EQ(c->Get("/static/a..b.css").body(), "dots");
}

TEST_F(StaticTest, OnlyGet) {
  auto c = Serve();
  for (const char* method : {"HEAD", "POST", "PUT", "DELETE"}) {
    c->Send(std::string(method) +
            " /static/app.css HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    // An answer to HEAD has no body whatever its headers say, so the reader must be told.
    // Otherwise it could wait for bytes that never come and hold up the next request on this
    // connection.
    Response res = c->Read(std::string_view(method) == "HEAD");
    EXPECT_EQ(res.result_int(), 404) << method;
  }
}

TEST_F(StaticTest, ConditionalRequestsAndRanges) {
  auto c = Serve();
  Response full = c->Get("/static/app.css");
  ASSERT_EQ(full.result_int(), 200);
  std::string modified = Field(full, "Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(Field(full, "Accept-Ranges"), "bytes");

  // The server's own date is sent back unchanged, and the file has not been touched since, so the
  // answer must be 304 without a body.
  Response not_modified = c->Get("/static/app.css", "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(not_modified.result_int(), 304);
  EXPECT_EQ(not_modified.body(), "");

  // Both ends of a range are inclusive and count from 0: "body{" fills bytes 0 to 4, so 5-9 is
  // "color", out of 15 bytes in all.
  Response part = c->Get("/static/app.css", "Range: bytes=5-9\r\n");
  EXPECT_EQ(part.result_int(), 206);
  EXPECT_EQ(part.body(), "color");
  EXPECT_EQ(Field(part, "Content-Range"), "bytes 5-9/15");

  // Branding files follow the same rules.
  EditSettings([&](settings::Settings& s) { s.Branding.Files = tmp_ / "branding"; });
  Response brand = c->Get("/static/custom.css", "Range: bytes=0-4\r\n");
  EXPECT_EQ(brand.result_int(), 206);
  EXPECT_EQ(brand.body(), "brand");
}

TEST_F(StaticTest, DirectoryListingEscapesEveryName) {
  auto c = Serve();
  Response res = c->Get("/static/list/");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(Field(res, "Content-Type"), "text/html; charset=utf-8");
  // The whole page is compared, which also fixes the order of the entries by byte value: "<" comes
  // before the letters. In "a&b.txt" the "&" survives percent-encoding and is escaped as HTML,
  // while the directory gets its "/" in both link and text.
  EXPECT_EQ(res.body(),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"./%3Ci%3E.txt\">&lt;i&gt;.txt</a>\n"
            "<a href=\"./a&amp;b.txt\">a&amp;b.txt</a>\n"
            "<a href=\"./d%20ir/\">d ir/</a>\n"
            "<a href=\"./it%27s%20%22q%22.txt\">it&#39;s &#34;q&#34;.txt</a>\n"
            "<a href=\"./javascript:alert%281%29\">javascript:alert(1)</a>\n"
            "</pre>\n");
}

TEST(HtmlEscapeTest, EscapesMarkupCharacters) {
  // Holds all five special characters; an "&" escaped twice would show up here.
  EXPECT_EQ(htmlEscape(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(htmlEscape("plain"), "plain");
}

}  // namespace
}  // namespace dirvane::web

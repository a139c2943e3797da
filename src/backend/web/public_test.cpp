/*
 * Tests share links from the path split and the link's JSON up to the whole guard behind a real
 * HTTP server. The server fixture prepares files, an owner and his rules, then puts withHashFile
 * in front of a handler that echoes the user name and the item's path. A body such as "bob /a.txt"
 * therefore shows both whose rights the request runs with and where the view is rooted. Links are
 * saved straight into the store before they are requested.
 */
#include "backend/web/public.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/web/auth_testing.h"
#include "backend/web/share.h"

namespace dirvane::web {
namespace {

// The sub-path is cleaned against "/", so ".." stops there: "a/../../../etc/passwd" becomes
// "/etc/passwd", which the guard then looks up inside the shared item. An empty path gives an
// empty hash, which the guard answers with 404.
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
  link.PasswordHash = "$2b$10$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz01234";
  link.Token = "tok";
  boost::json::value v = LinkToJson(link);
  ASSERT_TRUE(v.is_object());
  // The key itself must be absent; an empty value would fail as well.
  EXPECT_FALSE(v.as_object().contains("password_hash"));
  EXPECT_EQ(v.as_object().at("token").as_string(), "tok");
  EXPECT_EQ(v.as_object().at("hash").as_string(), "abcDEF12");
}

// withHashFile in front of a handler of the test's own, over the real store and files: bob shares
// below /docs, where his own rules hide secret.txt.
class WithHashFileServerTest : public testing::AuthServerTest {
 protected:
  void SetUp() override {
    AuthServerTest::SetUp();
    std::filesystem::create_directories(root_ / "docs" / "sub");
    std::ofstream((root_ / "docs" / "a.txt").string()) << "alpha";
    std::ofstream((root_ / "docs" / "secret.txt").string()) << "hidden";
    errors::Result<users::User> bob = store_->Users->Get("", std::uint64_t{2});
    ASSERT_TRUE(bob.ok());
    bob->Perm.Share = true;
    rules::Rule hide;
    hide.Path = "/docs/secret.txt";
    bob->Rules = {hide};
    // The guard loads the owner from the store for each request, so the changes must be saved
    // there; editing this copy alone would not reach it.
    ASSERT_TRUE(store_->Users->Update(*bob, {"Perm", "Rules"}).ok());

    auto record = std::make_shared<settings::Server>();
    // The guard hands this root to the store when it loads the owner, so it has to be the
    // directory the files above were made in.
    record->Root = root_.string();
    SharedFileHandleFunc echo = [](http::ResponseWriter& w, http::Request&, Data& d,
                                   SharedFile& shared) -> HandlerResult {
      (void)w.Write(d.user->Username + " " + shared.file.Path);
      return {0, {}};
    };
    public_ = std::make_unique<http::testing::TestServer>(
        handle(withHashFile(echo), "/p/", store_, record));
  }

  // Saves a link of `owner` to `path`; gives its hash.
  std::string Share(std::uint64_t owner, const std::string& path, const std::string& password = "",
                    std::int64_t expire = 0) {
    share::Link link;
    // Counting up gives each link of a test its own hash: "h1", "h2" and so on.
    link.Hash = "h" + std::to_string(++links_);
    link.Path = path;
    link.UserID = owner;
    link.Expire = expire;
    if (!password.empty()) {
      link.PasswordHash = *users::HashPwd(password);
      // Matches the token the table sends in its query; with it the guard does not count the
      // request as a password guess.
      link.Token = std::string(128, 't');
    }
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method returns a
    // string.
    EXPECT_TRUE(store_->Share->Save(link).ok());
    return link.Hash;
  }

  std::unique_ptr<http::testing::TestServer> public_;
  int links_ = 0;
};

TEST_F(WithHashFileServerTest, WhatALinkOpens) {
  const std::string docs = Share(2, "/docs/");
  // Saved without the trailing slash the other link has; the guard cleans both to "/docs".
  const std::string guarded = Share(2, "/docs", "open sesame");
  struct Case {
    std::string name;
    std::string target;  // after the public prefix, "/p/"
    // Each header line carries its own "\r\n". The password travels query-escaped, so "open
    // sesame" is sent as "open+sesame".
    std::string headers;
    int status;
    std::string body;  // for 200
  };
  // The throttles are static and outlive a test, so failures add up within the process. One wrong
  // password here stays well below the 10 free ones per address and link; many more such rows
  // could run into waits.
  const std::vector<Case> cases = {
      {"the shared directory", docs, "", 200, "bob /"},
      {"an entry below it", docs + "/a.txt", "", 200, "bob /a.txt"},
      {"a sub-path cannot climb out of it", docs + "/../../a.txt", "", 200, "bob /a.txt"},
      {"no such hash", "nosuch", "", 404, ""},
      {"no hash at all", "", "", 404, ""},
      {"an expired link", Share(2, "/docs/", "", testing::Now() - 10), "", 404, ""},
      {"a password link without its password", guarded, "", 401, ""},
      {"a password link with a wrong password", guarded, "X-SHARE-PASSWORD: open\r\n", 401, ""},
      {"a password link with its password", guarded, "X-SHARE-PASSWORD: open+sesame\r\n", 200,
       "bob /"},
      {"a password link with its token", guarded + "?token=" + std::string(128, 't'), "", 200,
       "bob /"},
      {"an owner without the share right", Share(1, "/docs/"), "", 403, ""},
      {"an owner who is gone", Share(9, "/docs/"), "", 404, ""},
      {"a shared item that is gone", Share(2, "/gone/"), "", 404, ""},
      {"a shared item the owner's rules hide", Share(2, "/docs/secret.txt"), "", 403, ""},
      {"an entry the owner's rules hide", docs + "/secret.txt", "", 403, ""},
      {"an entry that is not there", docs + "/nothing.txt", "", 404, ""},
      // The file itself, at the root of a view that is the file.
      {"a shared file, whatever sub-path follows", Share(2, "/docs/a.txt") + "/sub/x", "", 200,
       "bob "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::testing::Response res =
        http::testing::Client(public_->port()).Get("/p/" + tc.target, tc.headers);
    EXPECT_EQ(res.result_int(), tc.status) << res.body();
    // Refusals are checked by status alone, so their rows leave the body empty.
    if (tc.status == 200) {
      EXPECT_EQ(res.body(), tc.body);
    }
  }
}

}  // namespace
}  // namespace dirvane::web

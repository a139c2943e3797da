// LOCK, UNLOCK and the write check over real HTTP, the real store and real files. The WebDAV
// routes themselves live elsewhere; here a small handler of the test's own stands in for them:
// it signs in the user the "X-Test-User" header names and hands LOCK and UNLOCK over, answers a
// PUT or DELETE with what GuardWrite says and a PROPPATCH with what CheckWrite says (writing
// nothing), and a PROPFIND with the lock properties.
#include "backend/web/dav_locks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "backend/storage/kvstore/kvstore.h"
#include "backend/web/auth_testing.h"
#include "backend/web/utils.h"

namespace dirvane::web::davlocks {
namespace {

using http::testing::Client;
using http::testing::Field;
using http::testing::Response;
using http::testing::TestServer;

constexpr std::string_view kLockBody =
    R"(<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:">)"
    R"(<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>)"
    R"(<D:owner>tester</D:owner></D:lockinfo>)";
constexpr std::string_view kSharedBody =
    R"(<lockinfo xmlns="DAV:"><lockscope><shared/></lockscope><locktype><write/></locktype>)"
    R"(</lockinfo>)";

class DavLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(dir_.path()) / "root";
    std::filesystem::create_directories(root_ / "docs" / "sub");
    std::ofstream((root_ / "docs" / "a.txt").string()) << "alpha";
    std::ofstream((root_ / "secret.txt").string()) << "hidden";
    Open();
    settings::Settings s;
    s.Key = testing::kKey;
    s.AuthMethod = "json";
    s.Defaults.Scope = ".";
    ASSERT_TRUE(store_->Settings->Save(s).ok());
    AddUser("ann", true, true);
    AddUser("bob", true, true);
    AddUser("reader", false, false);
    Serve();
  }

  void TearDown() override { server_.reset(); }

  void Open() {
    server_.reset();
    locks_.reset();
    store_.reset();
    auto db = storage::kvstore::Open(dir_ / "dirvane.db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto store = storage::kvstore::NewStorage(*db);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::make_shared<storage::Storage>(std::move(store).value());
    locks_ = NewLockManager(store_->DavLocks);
  }

  void AddUser(const std::string& name, bool create, bool modify) {
    users::User u;
    u.Username = name;
    u.Password = "x";
    u.Scope = "/";
    u.Perm.Create = create;
    u.Perm.Modify = modify;
    rules::Rule hide;
    hide.Path = "/secret.txt";
    u.Rules = {hide};
    ASSERT_TRUE(store_->Users->Save(u).ok());
  }

  void Serve() {
    auto record = std::make_shared<settings::Server>();
    record->Root = root_.string();
    dav::LockManager* locks = locks_.get();
    HandleFunc fn = [locks](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
      errors::Result<users::User> user =
          d.store->Users->Get(d.server->Root, std::string(r.Header("X-Test-User")));
      if (!user.ok()) return {401, user.error()};
      d.SetUser(*user);
      std::string path = r.Path();
      if (path.starts_with(kMount)) path = path.substr(kMount.size());
      const std::string href = std::string(kMount) + path;
      if (r.Method() == "LOCK") return Lock(w, r, d, *locks, path, href);
      if (r.Method() == "UNLOCK") return Unlock(w, r, d, *locks, path);
      if (r.Method() == "PROPFIND") {
        std::string out;
        AppendLockDiscovery(out, d, *locks, path);
        AppendSupportedLock(out);
        (void)w.Write(out);
        return {0, {}};
      }
      const bool del = r.Method() == "DELETE";
      std::vector<Target> targets = {{path, del}};
      if (std::string_view dest = r.Header("X-Test-Destination"); !dest.empty()) {
        targets.push_back({std::string(dest), true});
      }
      if (r.Method() == "PROPPATCH") {
        // The bare check, as a handler that answers itself would use it.
        std::string body;
        const int status = CheckWrite(r, d, *locks, targets, &body);
        w.WriteHeader(status == 0 ? 204 : status);
        (void)w.Write(body);
        return {0, {}};
      }
      if (auto refused = GuardWrite(w, r, d, *locks, targets)) return *refused;
      if (r.Method() == "DELETE") AfterDelete(d, *locks, path);
      if (r.Method() == "PUT") AfterCreate(d, *locks, path);
      return {204, {}};
    };
    server_ = std::make_unique<TestServer>(handle(fn, "", store_, record));
  }

  Response Do(const std::string& method, const std::string& path, const std::string& user,
              std::string_view body = {}, const std::string& headers = "") {
    Client c(server_->port());
    c.Send(method + " " + std::string(kMount) + path + " HTTP/1.1\r\nHost: t\r\nX-Test-User: " +
           user + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" +
           std::string(body));
    return c.Read();
  }

  // Locks `path` for `user`; gives the token, bare.
  std::string LockOf(const std::string& path, const std::string& user,
                     std::string_view body = kLockBody, const std::string& headers = "") {
    Response res = Do("LOCK", path, user, body, headers);
    EXPECT_TRUE(res.result_int() == 200 || res.result_int() == 201)
        << res.result_int() << " " << res.body();
    return dav::BareToken(Field(res, "Lock-Token"));
  }

  testing::TempDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<storage::Storage> store_;
  std::shared_ptr<dav::LockManager> locks_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(DavLocksTest, ALockHoldsOffOthersUntilItsHolderSubmitsItsToken) {
  Response res = Do("LOCK", "/docs/a.txt", "ann", kLockBody, "Timeout: Second-600\r\n");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  const std::string token = dav::BareToken(Field(res, "Lock-Token"));
  EXPECT_TRUE(token.starts_with("opaquelocktoken:")) << token;
  EXPECT_EQ(Field(res, "Lock-Token"), "<" + token + ">");
  EXPECT_NE(res.body().find("<D:locktoken><D:href>" + token + "</D:href>"), std::string::npos);
  EXPECT_NE(res.body().find("<D:lockroot><D:href>/dav/docs/a.txt</D:href>"), std::string::npos);
  EXPECT_NE(res.body().find(">tester</D:owner>"), std::string::npos) << res.body();
  EXPECT_NE(res.body().find("<D:timeout>Second-60"), std::string::npos) << res.body();

  // Without the token, and with another's token, the write is refused naming the lock.
  res = Do("PUT", "/docs/a.txt", "ann");
  EXPECT_EQ(res.result_int(), 423);
  EXPECT_NE(res.body().find("<D:lock-token-submitted><D:href>/dav/docs/a.txt</D:href>"),
            std::string::npos)
      << res.body();
  EXPECT_EQ(Do("PUT", "/docs/a.txt", "bob", {}, "If: (<" + token + ">)\r\n").result_int(), 423);
  // A token that names no lock here meets the lock; the right token beside a condition that
  // fails meets the condition; the right token only in a list that failed meets the lock.
  EXPECT_EQ(Do("PUT", "/docs/a.txt", "ann", {}, "If: (<opaquelocktoken:nope>)\r\n").result_int(),
            423);
  EXPECT_EQ(
      Do("PUT", "/docs/a.txt", "ann", {}, "If: (<" + token + "> [\"stale\"])\r\n").result_int(),
      412);
  EXPECT_EQ(Do("PUT", "/docs/a.txt", "ann", {},
               "If: (<" + token + "> [\"stale\"]) (Not <DAV:no-lock>)\r\n")
                .result_int(),
            423);
  // A header of conditions alone is judged first: 412 when it fails, 423 when it holds.
  EXPECT_EQ(Do("PUT", "/docs/a.txt", "ann", {}, "If: (<DAV:no-lock> [\"stale\"])\r\n").result_int(),
            412);
  EXPECT_EQ(Do("PUT", "/docs/a.txt", "ann", {}, "If: (Not <DAV:no-lock>)\r\n").result_int(), 423);
  // On a file nobody holds, a header that does not hold is a 412.
  EXPECT_EQ(Do("PUT", "/docs/b.txt", "ann", {}, "If: (<" + token + ">)\r\n").result_int(), 412);
  EXPECT_EQ(Do("PUT", "/docs/a.txt", "ann", {}, "If: (<" + token + "\r\n").result_int(), 400);
  // The holder with the token, untagged or tagged with an absolute URL, goes on.
  EXPECT_EQ(Do("PUT", "/docs/a.txt", "ann", {}, "If: (<" + token + ">)\r\n").result_int(), 204);
  EXPECT_EQ(
      Do("PUT", "/docs/a.txt", "ann", {}, "If: <http://t/dav/docs/a.txt> (<" + token + ">)\r\n")
          .result_int(),
      204);
  // The bare check gives the same answer.
  res = Do("PROPPATCH", "/docs/a.txt", "bob");
  EXPECT_EQ(res.result_int(), 423);
  EXPECT_NE(res.body().find("<D:lock-token-submitted><D:href>/dav/docs/a.txt</D:href>"),
            std::string::npos)
      << res.body();
  EXPECT_EQ(Do("PROPPATCH", "/docs/a.txt", "ann", {}, "If: (<" + token + ">)\r\n").result_int(),
            204);
  // Other files are not held.
  EXPECT_EQ(Do("PUT", "/docs/b.txt", "bob").result_int(), 204);
  // Nor is the other lock seeker let in.
  res = Do("LOCK", "/docs/a.txt", "bob", kSharedBody);
  EXPECT_EQ(res.result_int(), 423);
  EXPECT_NE(res.body().find("<D:no-conflicting-lock><D:href>/dav/docs/a.txt"), std::string::npos);

  // Another user cannot unlock it; the wrong token is no lock here; the holder unlocks with
  // the bare token.
  EXPECT_EQ(Do("UNLOCK", "/docs/a.txt", "bob", {}, "Lock-Token: <" + token + ">\r\n").result_int(),
            403);
  res = Do("UNLOCK", "/docs/a.txt", "ann", {}, "Lock-Token: <opaquelocktoken:x>\r\n");
  EXPECT_EQ(res.result_int(), 409);
  EXPECT_NE(res.body().find("<D:lock-token-matches-request-uri/>"), std::string::npos);
  EXPECT_EQ(Do("UNLOCK", "/docs/a.txt", "ann", {}, "Lock-Token: " + token + "\r\n").result_int(),
            204);
  EXPECT_EQ(Do("PUT", "/docs/a.txt", "bob").result_int(), 204);
}

TEST_F(DavLocksTest, ACollectionLockHoldsItsTreeAndADeleteOfAnAncestor) {
  const std::string token = LockOf("/docs", "ann");
  EXPECT_EQ(Do("PUT", "/docs/sub/new.txt", "ann").result_int(), 423);
  EXPECT_EQ(Do("PUT", "/docs/sub/new.txt", "ann", {}, "If: </dav/docs> (<" + token + ">)\r\n")
                .result_int(),
            204);
  // A delete of the folder above reaches the lock below it.
  Response res = Do("DELETE", "/", "ann");
  EXPECT_EQ(res.result_int(), 423);
  EXPECT_NE(res.body().find("<D:href>/dav/docs</D:href>"), std::string::npos) << res.body();
  // A move onto the tree, as the destination, too.
  EXPECT_EQ(
      Do("PUT", "/elsewhere.txt", "ann", {}, "X-Test-Destination: /docs/sub\r\n").result_int(),
      423);
  // An untagged list with the token of the destination passes, as clients send it.
  EXPECT_EQ(Do("PUT", "/elsewhere.txt", "ann", {},
               "X-Test-Destination: /docs/sub\r\nIf: (<" + token + ">)\r\n")
                .result_int(),
            204);
  EXPECT_EQ(Do("DELETE", "/docs", "ann", {}, "If: (<" + token + ">)\r\n").result_int(), 204);
  // The delete took the lock with it.
  EXPECT_EQ(Do("PUT", "/docs/sub/new.txt", "bob").result_int(), 204);
}

TEST_F(DavLocksTest, AFolderLockOfDepthZeroHoldsItsMembershipOnly) {
  const std::string token = LockOf("/docs", "ann", kLockBody, "Depth: 0\r\n");
  // Changing a member that is there is no change of the folder.
  EXPECT_EQ(Do("PUT", "/docs/a.txt", "bob").result_int(), 204);
  EXPECT_EQ(Do("PUT", "/docs/sub/deeper.txt", "bob").result_int(), 204);
  // Adding or removing one is.
  Response res = Do("PUT", "/docs/new.txt", "bob");
  EXPECT_EQ(res.result_int(), 423);
  EXPECT_NE(res.body().find("<D:href>/dav/docs</D:href>"), std::string::npos) << res.body();
  EXPECT_EQ(Do("DELETE", "/docs/a.txt", "bob").result_int(), 423);
  res = Do("LOCK", "/docs/new.txt", "bob", kLockBody);
  EXPECT_EQ(res.result_int(), 423);
  EXPECT_NE(res.body().find("lock-token-submitted"), std::string::npos) << res.body();
  EXPECT_FALSE(std::filesystem::exists(root_ / "docs" / "new.txt"));
  // The holder with the token may.
  EXPECT_EQ(
      Do("PUT", "/docs/new.txt", "ann", {}, "If: </dav/docs> (<" + token + ">)\r\n").result_int(),
      204);
  res = Do("LOCK", "/docs/new.txt", "ann", kLockBody, "If: </dav/docs> (<" + token + ">)\r\n");
  EXPECT_EQ(res.result_int(), 201) << res.body();
}

TEST_F(DavLocksTest, SharedLocksCoexistAndEachHolderPassesWithItsOwn) {
  const std::string ann = LockOf("/docs/a.txt", "ann", kSharedBody);
  const std::string bob = LockOf("/docs/a.txt", "bob", kSharedBody);
  EXPECT_NE(ann, bob);
  EXPECT_EQ(Do("LOCK", "/docs/a.txt", "bob", kLockBody).result_int(), 423);
  EXPECT_EQ(Do("PUT", "/docs/a.txt", "bob", {}, "If: (<" + bob + ">)\r\n").result_int(), 204);
  EXPECT_EQ(Do("PUT", "/docs/a.txt", "bob", {}, "If: (<" + ann + ">)\r\n").result_int(), 423);
  Response res = Do("PROPFIND", "/docs/a.txt", "bob");
  EXPECT_NE(res.body().find(ann), std::string::npos);
  EXPECT_NE(res.body().find(bob), std::string::npos);
  EXPECT_NE(res.body().find("<D:supportedlock>"), std::string::npos);
}

TEST_F(DavLocksTest, LockingAnUnmappedUrlMakesAnEmptyFile) {
  Response res = Do("LOCK", "/docs/new.kdbx", "ann", kLockBody);
  ASSERT_EQ(res.result_int(), 201) << res.body();
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "docs" / "new.kdbx"));
  EXPECT_EQ(std::filesystem::file_size(root_ / "docs" / "new.kdbx"), 0u);
  auto held = locks_->Covering((root_ / "docs" / "new.kdbx").string());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].lock_null);
  const std::string token = held[0].token;
  EXPECT_EQ(Do("PUT", "/docs/new.kdbx", "ann", {}, "If: (<" + token + ">)\r\n").result_int(), 204);
  held = locks_->Covering((root_ / "docs" / "new.kdbx").string());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_FALSE(held[0].lock_null);
  // Unlocking leaves the file: it is an ordinary file now.
  EXPECT_EQ(
      Do("UNLOCK", "/docs/new.kdbx", "ann", {}, "Lock-Token: <" + token + ">\r\n").result_int(),
      204);
  EXPECT_TRUE(std::filesystem::exists(root_ / "docs" / "new.kdbx"));
  // A missing parent is a conflict; nothing is made or held.
  EXPECT_EQ(Do("LOCK", "/nowhere/new.txt", "ann", kLockBody).result_int(), 409);
  EXPECT_TRUE(locks_->Within("/").empty());
}

TEST_F(DavLocksTest, RightsRulesAndBadRequests) {
  // LOCK of a new name needs the create right, of an existing one the modify right.
  EXPECT_EQ(Do("LOCK", "/docs/new.txt", "reader", kLockBody).result_int(), 403);
  EXPECT_EQ(Do("LOCK", "/docs/a.txt", "reader", kLockBody).result_int(), 403);
  EXPECT_FALSE(std::filesystem::exists(root_ / "docs" / "new.txt"));
  // What the rules hide is not there.
  EXPECT_EQ(Do("LOCK", "/secret.txt", "ann", kLockBody).result_int(), 404);
  EXPECT_EQ(Do("UNLOCK", "/secret.txt", "ann", {}, "Lock-Token: <t:x>\r\n").result_int(), 404);
  // Bodies, depths and headers.
  EXPECT_EQ(Do("LOCK", "/docs/a.txt", "ann", "<x/>").result_int(), 400);
  EXPECT_EQ(Do("LOCK", "/docs/a.txt", "ann", kLockBody, "Depth: 1\r\n").result_int(), 400);
  EXPECT_EQ(Do("LOCK", "/docs/a.txt", "ann").result_int(), 400);  // no body, no If
  EXPECT_EQ(Do("UNLOCK", "/docs/a.txt", "ann").result_int(), 400);
  EXPECT_EQ(Do("UNLOCK", "/docs/a.txt", "ann", {}, "Lock-Token: <t:x>\r\n").result_int(), 409);
  EXPECT_TRUE(locks_->Within("/").empty());
}

TEST_F(DavLocksTest, RefreshNeedsTheTokenOnThisResource) {
  const std::string token = LockOf("/docs", "ann", kLockBody, "Timeout: Second-100\r\n");
  Response res =
      Do("LOCK", "/docs/sub", "ann", {}, "If: (<" + token + ">)\r\nTimeout: Second-5000\r\n");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  // The new timeout counts, not the first one (less what has passed since).
  const std::string kTimeout = "<D:timeout>Second-";
  const std::size_t at = res.body().find(kTimeout);
  ASSERT_NE(at, std::string::npos) << res.body();
  const long left = std::stol(res.body().substr(at + kTimeout.size()));
  EXPECT_GT(left, 100);
  EXPECT_LE(left, 5000);
  EXPECT_NE(res.body().find("<D:lockroot><D:href>/dav/docs</D:href>"), std::string::npos);
  // Not on another resource, nor for another user, nor with a token of nothing.
  EXPECT_EQ(Do("LOCK", "/other", "ann", {}, "If: (<" + token + ">)\r\n").result_int(), 412);
  EXPECT_EQ(Do("LOCK", "/docs", "bob", {}, "If: (<" + token + ">)\r\n").result_int(), 412);
  EXPECT_EQ(Do("LOCK", "/docs", "ann", {}, "If: (<opaquelocktoken:x>)\r\n").result_int(), 412);
}

TEST_F(DavLocksTest, ARestartKeepsTheLock) {
  const std::string token = LockOf("/docs/a.txt", "ann");
  Open();
  Serve();
  EXPECT_EQ(Do("PUT", "/docs/a.txt", "bob").result_int(), 423);
  EXPECT_EQ(Do("PUT", "/docs/a.txt", "ann", {}, "If: (<" + token + ">)\r\n").result_int(), 204);
}

TEST(HrefOfTest, EscapesEachElementBelowTheMount) {
  struct Case {
    const char* base_url;
    const char* path;
    const char* href;
  } const cases[] = {
      {"", "/", "/dav/"},          {"", "/docs/a b.txt", "/dav/docs/a%20b.txt"},
      {"", "/docs/", "/dav/docs"}, {"/files", "/x/%?#", "/files/dav/x/%25%3F%23"},
      {"", "/ü", "/dav/%C3%BC"},
  };
  for (const Case& c : cases) {
    settings::Server server;
    server.BaseURL = c.base_url;
    Data d;
    d.server = &server;
    EXPECT_EQ(HrefOf(d, c.path), c.href) << c.path;
  }
}

}  // namespace
}  // namespace dirvane::web::davlocks

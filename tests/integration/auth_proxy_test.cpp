// The "proxy" and "noauth" methods against a real store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_store_fixture.h"
#include "backend/auth/auther.h"

namespace dirvane::auth {
namespace {

using storage::kvstore::testing::Sql;
using testing::MakeRequest;

// The fixture opens a store in a temporary directory for each test, so users added in one test are
// not there in the next.
class ProxyAuthTest : public testing::StoreFixture {};

// The header is believed only if the peer lies in the record's networks or, when the record has
// none, in those of the settings. A Unix socket peer has no address and is admitted as soon as the
// list in force includes loopback; with {} and no settings' networks it is refused.
TEST_F(ProxyAuthTest, HeaderCountsOnlyFromTrustedPeers) {
  AddUser("alice", "pw");
  // A record has no networks of its own unless it stores them.
  ASSERT_TRUE(ProxyAuth().TrustedProxies.empty());
  const std::vector<std::string> kDefault = {"127.0.0.0/8", "::1"};
  struct Case {
    std::string peer;
    bool unix_peer;
    std::vector<std::string> trusted;
    bool accepted;
    // The settings' networks, which count when the record has none.
    std::vector<std::string> global = {};
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", false, kDefault, true},
      {"127.8.9.10", false, kDefault, true},
      {"::1", false, kDefault, true},
      {"::ffff:127.0.0.1", false, kDefault, true},  // IPv4 peer of a dual-stack listener
      {"", true, kDefault, true},                   // the Unix socket is local only
      {"10.1.2.3", false, kDefault, false},
      {"::2", false, kDefault, false},
      {"128.0.0.1", false, kDefault, false},
      {"", false, kDefault, false},  // no address at all
      {"10.1.2.3", false, {"10.0.0.0/8"}, true},
      {"11.1.2.3", false, {"10.0.0.0/8"}, false},
      {"192.168.1.9", false, {"192.168.1.9"}, true},
      {"192.168.1.10", false, {"192.168.1.9"}, false},
      {"192.168.1.10", false, {"192.168.1.9/31"}, false},
      {"192.168.1.8", false, {"192.168.1.9/31"}, true},
      {"fd00::5", false, {"fd00::/8"}, true},
      {"fe80::5", false, {"fd00::/8"}, false},
      {"10.0.0.1", false, {"::/0"}, false},  // an IPv6 network holds no IPv4 peer
      {"203.0.113.7", false, {"0.0.0.0/0"}, true},
      {"127.0.0.1", false, {}, false},
      {"", true, {}, false},
      {"127.0.0.1", false, {}, true, kDefault},
      {"", true, {}, true, kDefault},
      {"10.1.2.3", false, {}, true, {"10.0.0.0/8"}},
      {"127.0.0.1", false, {}, false, {"10.0.0.0/8"}},
      // The record's own networks, when it has them, are the only ones.
      {"10.1.2.3", false, kDefault, false, {"10.0.0.0/8"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.peer + (tc.unix_peer ? " (unix)" : "") + " in " +
                 std::to_string(tc.trusted.size()) + " networks");
    ProxyAuth method;
    method.Header = "X-Remote-User";
    method.TrustedProxies = tc.trusted;
    // settings_ lasts for the whole loop, so it is set in every round, even to nothing. Otherwise
    // one case's networks would carry over into the next.
    settings_.TrustedProxies = tc.global;
    // The header is sent in lower case although the method names it X-Remote-User, because the
    // request's lookup ignores case.
    errors::Result<users::User> user =
        method.Auth(MakeRequest(std::nullopt, {{"x-remote-user", "alice"}}, tc.peer, tc.unix_peer),
                    *store_.Users, settings_, server_);
    if (tc.accepted) {
      ASSERT_TRUE(user.ok()) << user.error().message();
      EXPECT_EQ(user->Username, "alice");
    } else {
      ASSERT_FALSE(user.ok());
      // alice exists in every case, so a refusal can only come from the peer check.
      EXPECT_TRUE(IsErrPermission(user.error())) << user.error().message();
    }
  }
}

// A malformed entry fails the login with an error of its own that names the entry. It is kept
// apart from a refusal so that a configuration mistake does not look like a rejected user.
TEST_F(ProxyAuthTest, MistypedNetworkIsReportedNotIgnored) {
  AddUser("alice", "pw");
  for (const std::string bad : {"10.0.0.0/33", "::/129", "localhost", "10.0.0.0/", "10.0.0.0/x"}) {
    SCOPED_TRACE(bad);
    ProxyAuth method;
    method.Header = "X-User";
    // A valid entry that would admit the peer does not hide the mistake.
    method.TrustedProxies = {"127.0.0.0/8", bad};
    errors::Result<users::User> user = method.Auth(MakeRequest(std::nullopt, {{"X-User", "alice"}}),
                                                   *store_.Users, settings_, server_);
    ASSERT_FALSE(user.ok());
    EXPECT_FALSE(IsErrPermission(user.error()));
    EXPECT_EQ(user.error().message(), "proxy: invalid trusted proxy network: " + bad);
  }
}

// The peer is trusted throughout, so the outcome depends only on looking up the name. An unknown
// name is a refusal, but other store errors must come through unchanged.
TEST_F(ProxyAuthTest, LooksUpTheNamedUserAndNeverCreatesOne) {
  AddUser("alice", "pw");
  ProxyAuth method;
  method.Header = "X-User";
  method.TrustedProxies = {"127.0.0.0/8"};
  {
    SCOPED_TRACE("unknown user");
    errors::Result<users::User> user = method.Auth(MakeRequest(std::nullopt, {{"X-User", "carol"}}),
                                                   *store_.Users, settings_, server_);
    ASSERT_FALSE(user.ok());
    EXPECT_TRUE(IsErrPermission(user.error()));
    // Asks the store after the failed login, to show that the attempt left no record behind.
    EXPECT_TRUE(errors::IsNotExist(Stored("carol").error()));
  }
  {
    SCOPED_TRACE("header absent: the empty name");
    // A missing header reads as "", which is looked up like any other name and matches no user.
    errors::Result<users::User> user = method.Auth(
        MakeRequest(std::nullopt, {{"X-Other", "alice"}}), *store_.Users, settings_, server_);
    ASSERT_FALSE(user.ok());
    EXPECT_TRUE(IsErrPermission(user.error()));
  }
  {
    SCOPED_TRACE("another store failure is passed on");
    AddUser("broken", "pw");
    // Blanks the password in the row itself, behind the store's back, so that the record exists
    // but reading it fails.
    Sql(db_path_,
        "UPDATE User SET value = json_set(value, '$.password', '') WHERE username = 'broken'");
    errors::Result<users::User> user = method.Auth(
        MakeRequest(std::nullopt, {{"X-User", "broken"}}), *store_.Users, settings_, server_);
    ASSERT_FALSE(user.ok());
    // The kind must arrive exactly as the store gave it. Turned into a permission error, a damaged
    // record would look like an unknown user.
    EXPECT_TRUE(user.error().IsExactly(errors::Kind::kEmptyPassword)) << user.error().message();
  }
}

class NoAuthTest : public testing::StoreFixture {};

// NoAuth ignores the credentials in the request. With no users there is nobody to log in as, and
// the store's not-exist error is returned.
TEST_F(NoAuthTest, EveryLoginIsTheFirstUser) {
  NoAuth method;
  // The body in this request cannot be read, yet the error is about the missing user, so the body
  // plays no part.
  errors::Result<users::User> none =
      method.Auth(MakeRequest(std::nullopt), *store_.Users, settings_, server_);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(errors::IsNotExist(none.error()));

  // The order matters: admin is saved first and so gets ID 1, the user that every login returns.
  AddUser("admin", "pw");
  AddUser("bob", "pw");
  // The body holds bob's correct name and password, so getting admin back proves that they were
  // not used.
  errors::Result<users::User> user = method.Auth(
      MakeRequest(R"({"username":"bob","password":"pw"})"), *store_.Users, settings_, server_);
  ASSERT_TRUE(user.ok()) << user.error().message();
  EXPECT_EQ(user->ID, 1u);
  EXPECT_EQ(user->Username, "admin");
}

}  // namespace
}  // namespace dirvane::auth

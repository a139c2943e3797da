/*
 * Runs the login throttle against a clock that the tests move by hand, so waits of minutes or
 * hours are checked without sleeping. The tests play out wrong, successful, broken and unsettled
 * attempts and compare the seconds Admit returns with waits worked out from the default limits.
 * Each test has its own throttle and fixture clock, so the counts build up within a test but not
 * between tests. The last test checks the address keys alone.
 */
#include "backend/auth/throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace dirvane::auth {
namespace {

using std::chrono::seconds;

class LoginThrottleTest : public ::testing::Test {
 protected:
  // The lambda reads now_ through `this`, so a throttle must not outlive its fixture, and Advance
  // affects throttles already made. LoginThrottle holds a mutex and cannot be moved; returning it
  // works because it is built directly in the caller's variable.
  LoginThrottle Make(LoginThrottle::Limits limits = {}) {
    return LoginThrottle(limits, [this] { return now_; });
  }
  // One attempt that turns out wrong; gives what Admit gave.
  std::int64_t Wrong(LoginThrottle& t, const std::string& client, const std::string& name) {
    LoginThrottle::Ticket ticket;
    // A positive wait means nothing was counted and there is no attempt to settle, so only a zero
    // leads to Refused.
    std::int64_t wait = t.Admit(client, name, &ticket);
    if (wait == 0) t.Refused(ticket);
    return wait;
  }
  void Advance(seconds s) { now_ += s; }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + seconds(1);
};

TEST_F(LoginThrottleTest, NameWaitsAfterFreeFailuresAndTheWaitDoubles) {
  LoginThrottle t = Make();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 0) << i;
  EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 1);
  // Another address is held back for the same name; another name from the first address is not.
  EXPECT_EQ(Wrong(t, "192.0.2.2", "bob"), 1);
  Advance(seconds(1));
  EXPECT_EQ(Wrong(t, "192.0.2.2", "bob"), 0);  // the 6th failure: now 2 s
  EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 2);
  Advance(seconds(2));
  EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 0);  // 7th: 4 s
  Advance(seconds(1));
  EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 3);
  // The first address has only six counted failures, well under its 20 free ones, so a fresh name
  // passes.
  EXPECT_EQ(Wrong(t, "192.0.2.1", "alice"), 0);
}

TEST_F(LoginThrottleTest, WaitIsCappedAndForgottenAfterAQuietSpell) {
  LoginThrottle t = Make();
  // Each round waits until one failure is counted, 40 in all. The wait is 1 s after the 5th, 512 s
  // after the 14th, and from the 15th on the 1024 s due is cut to 900 s.
  for (int i = 0; i < 40; ++i) {
    while (std::int64_t wait = Wrong(t, "192.0.2.1", "bob")) Advance(seconds(wait));
  }
  // A new address has no failures of its own, so this wait comes from the name alone.
  EXPECT_EQ(Wrong(t, "192.0.2.9", "bob"), 15 * 60);
  Advance(seconds(15 * 60));
  EXPECT_EQ(Wrong(t, "192.0.2.9", "bob"), 0);
  EXPECT_EQ(Wrong(t, "192.0.2.9", "bob"), 15 * 60);  // the count was kept through the wait
  Advance(seconds(60 * 60));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Wrong(t, "192.0.2.9", "bob"), 0) << i;
}

TEST_F(LoginThrottleTest, AddressWaitsAcrossNames) {
  LoginThrottle t = Make();
  // Each name fails once, so only the address can reach its limit.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Wrong(t, "198.51.100.7", "u" + std::to_string(i)), 0);
  EXPECT_EQ(Wrong(t, "198.51.100.7", "someone-new"), 1);
  EXPECT_EQ(Wrong(t, "198.51.100.8", "someone-new"), 0);
  // Addresses of one IPv6 /64 count together.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Wrong(t, "2001:db8:1:2::" + std::to_string(i + 1), "v" + std::to_string(i)), 0);
  }
  EXPECT_EQ(Wrong(t, "2001:db8:1:2:ffff::1", "w"), 1);
  EXPECT_EQ(Wrong(t, "2001:db8:1:3::1", "w"), 0);
}

TEST_F(LoginThrottleTest, SuccessResetsTheNameAndServerFailuresDoNotCount) {
  LoginThrottle t = Make();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 0);
  LoginThrottle::Ticket ok;
  ASSERT_EQ(t.Admit("192.0.2.1", "bob", &ok), 0);
  t.Succeeded(ok);
  // Had the four earlier failures been kept, a wait would start within this loop.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 0) << i;
  EXPECT_GT(Wrong(t, "192.0.2.1", "bob"), 0);

  // Ten admissions exceed carol's five free failures, so a Failed that left its attempt counted
  // would stop this loop at i = 5.
  for (int i = 0; i < 10; ++i) {
    LoginThrottle::Ticket broken;
    ASSERT_EQ(t.Admit("192.0.2.1", "carol", &broken), 0) << i;
    t.Failed(broken);
  }
}

TEST_F(LoginThrottleTest, ConcurrentAttemptsCountBeforeTheyEnd) {
  LoginThrottle t = Make();
  LoginThrottle::Ticket pending[5];
  for (auto& ticket : pending) ASSERT_EQ(t.Admit("192.0.2.1", "bob", &ticket), 0);
  LoginThrottle::Ticket late;
  EXPECT_EQ(t.Admit("192.0.2.1", "bob", &late), 1);
}

TEST_F(LoginThrottleTest, KeysAreBounded) {
  LoginThrottle::Limits limits;
  limits.max_keys = 3;
  LoginThrottle t = Make(limits);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 0);
  // bob is the least recently failed name once three others failed after him: evicted.
  for (const char* name : {"n1", "n2", "n3"}) EXPECT_EQ(Wrong(t, "192.0.2.2", name), 0);
  // The clock has not moved, so bob would still have to wait 1 s if his entry were there.
  EXPECT_EQ(Wrong(t, "192.0.2.3", "bob"), 0);
}

TEST(ThrottleKeyTest, AddressesAndIPv6Networks) {
  EXPECT_EQ(ThrottleKeyOfAddress("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(ThrottleKeyOfAddress("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  // An IPv4 address written in IPv6 form shares the count of the plain one.
  EXPECT_EQ(ThrottleKeyOfAddress("::ffff:192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(ThrottleKeyOfAddress("@"), "@");
  EXPECT_EQ(ThrottleKeyOfAddress(""), "");
}

}  // namespace
}  // namespace dirvane::auth

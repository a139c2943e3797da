#include "backend/auth/throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <string>
#include <vector>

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

// One attempt of a scenario: after `advance`, `client` tries `name` and the attempt ends as
// `outcome` when it is let through. `wait` is what Admit must give, `delay_ms` the ticket's
// delay when it lets the attempt through.
enum class Outcome { kWrong, kRight, kBroken };
struct Step {
  int advance;
  const char* client;
  const char* name;
  Outcome outcome;
  std::int64_t wait;
  int delay_ms;
};
struct Scenario {
  const char* what;
  std::vector<Step> steps;
};

std::vector<Step> Repeat(int n, Step step) { return std::vector<Step>(n, step); }

std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr Outcome kWrong = Outcome::kWrong;
constexpr Outcome kRight = Outcome::kRight;
constexpr Outcome kBroken = Outcome::kBroken;

TEST_F(LoginThrottleTest, Scenarios) {
  // The delay after `failures` failures of a name, with the default limits.
  const auto delay_after = [](int failures) {
    return failures < 5
               ? 0
               : static_cast<int>(std::min<long>(100L << std::min(failures - 5, 10), 1000));
  };
  // The names and addresses a step table refers to must outlive it.
  std::list<std::string> keep;
  const auto text = [&keep](std::string s) { return keep.emplace_back(std::move(s)).c_str(); };

  // Eight addresses, one wrong guess each, for the same name.
  std::vector<Step> spread;
  for (int i = 0; i < 8; ++i) {
    spread.push_back(
        {0, text("198.51.100.1" + std::to_string(i)), "alice2", kWrong, 0, delay_after(i)});
  }
  // Twenty names from one address, one wrong guess each.
  std::vector<Step> many_names;
  for (int i = 0; i < 20; ++i) {
    many_names.push_back({0, "198.51.100.7", text("u" + std::to_string(i)), kWrong, 0, 0});
  }
  // One guess every fifteen minutes, each from another address.
  std::vector<Step> patient;
  for (int i = 0; i < 40; ++i)
    patient.push_back({15 * 60, nullptr, "admin", kWrong, 0, delay_after(i)});
  patient.push_back({0, "192.0.2.250", "admin", kRight, 0, delay_after(40)});

  const Scenario kScenarios[] = {
      {"an address waits for a name after the free failures, and the wait doubles",
       Then(Repeat(5, {0, "192.0.2.1", "bob", kWrong, 0, 0}),
            {
                {0, "192.0.2.1", "bob", kWrong, 1, 0},
                {1, "192.0.2.1", "bob", kWrong, 0, 100},  // the 6th failure: now 2 s
                {0, "192.0.2.1", "bob", kWrong, 2, 0},
                {2, "192.0.2.1", "bob", kWrong, 0, 200},  // 7th: 4 s
                {1, "192.0.2.1", "bob", kWrong, 3, 0},
                // Another name from the same address is not held back.
                {0, "192.0.2.1", "alice", kWrong, 0, 0},
            })},
      {"the owner's address is not held back by a stranger's failures for the name",
       Then(Repeat(5, {0, "192.0.2.1", "bob", kWrong, 0, 0}),
            {
                {0, "192.0.2.1", "bob", kWrong, 1, 0},
                // A fresh address with the right password gets in, a little slowed.
                {0, "192.0.2.2", "bob", kRight, 0, 100},
                // The right password cleared the name's count: no delay any more.
                {0, "192.0.2.3", "bob", kWrong, 0, 0},
                // The failing address still waits for the name.
                {0, "192.0.2.1", "bob", kWrong, 1, 0},
            })},
      {"a name failed from many addresses is slowed but never refused",
       Then(spread, {{0, "198.51.100.99", "alice2", kRight, 0, 800},
                     {0, "198.51.100.99", "alice2", kWrong, 0, 0}})},
      {"one failure per address and wait keeps no name out for good", patient},
      {"an address waits across names", Then(many_names,
                                             {
                                                 {0, "198.51.100.7", "someone-new", kWrong, 1, 0},
                                                 {0, "198.51.100.8", "someone-new", kWrong, 0, 0},
                                             })},
      {"failures of the server do not count",
       Then(Repeat(10, {0, "192.0.2.1", "carol", kBroken, 0, 0}),
            {{0, "192.0.2.1", "carol", kWrong, 0, 0}})},
      {"a success starts the address and name afresh",
       Then(Then(Repeat(4, {0, "192.0.2.1", "bob", kWrong, 0, 0}),
                 {{0, "192.0.2.1", "bob", kRight, 0, 0}}),
            Then(Repeat(5, {0, "192.0.2.1", "bob", kWrong, 0, 0}),
                 {{0, "192.0.2.1", "bob", kWrong, 1, 0}}))},
  };
  for (const Scenario& sc : kScenarios) {
    SCOPED_TRACE(sc.what);
    LoginThrottle t = Make();
    int n = 0;
    for (const Step& step : sc.steps) {
      Advance(seconds(step.advance));
      // A step without a client comes from an address of its own.
      const std::string client =
          step.client != nullptr ? step.client : "203.0.113." + std::to_string(n % 200);
      LoginThrottle::Ticket ticket;
      const std::int64_t wait = t.Admit(client, step.name, &ticket);
      EXPECT_EQ(wait, step.wait) << "step " << n;
      if (wait == 0) {
        EXPECT_EQ(ticket.delay.count(), step.delay_ms) << "step " << n;
        if (step.outcome == kWrong) t.Refused(ticket);
        if (step.outcome == kRight) t.Succeeded(ticket);
        if (step.outcome == kBroken) t.Failed(ticket);
      }
      ++n;
    }
  }
}

// An account holder who signs in from an address that guesses at other names settles only
// their own attempt: were the address's whole count cleared, a guesser with an account of
// their own could sign in between guesses and never meet the per-address limit.
TEST_F(LoginThrottleTest, ASuccessClearsOnlyItsOwnAttemptFromTheAddressCount) {
  LoginThrottle t = Make();
  for (int i = 0; i < 19; ++i) {
    ASSERT_EQ(Wrong(t, "192.0.2.1", "guess" + std::to_string(i)), 0) << i;
  }
  LoginThrottle::Ticket holder;
  ASSERT_EQ(t.Admit("192.0.2.1", "mallory", &holder), 0);
  t.Succeeded(holder);
  // The twentieth failure of the address is still free; the next attempt waits, for any name.
  EXPECT_EQ(Wrong(t, "192.0.2.1", "guess19"), 0);
  EXPECT_EQ(Wrong(t, "192.0.2.1", "guess20"), 1);
  LoginThrottle::Ticket again;
  EXPECT_EQ(t.Admit("192.0.2.1", "mallory", &again), 1);
  // The holder's own name was never held back from elsewhere.
  EXPECT_EQ(t.Admit("192.0.2.2", "mallory", &again), 0);
}

TEST_F(LoginThrottleTest, WaitIsCappedAndForgottenAfterAQuietSpell) {
  LoginThrottle t = Make();
  for (int i = 0; i < 40; ++i) {
    while (std::int64_t wait = Wrong(t, "192.0.2.1", "bob")) Advance(seconds(wait));
  }
  EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 15 * 60);
  Advance(seconds(15 * 60));
  EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 0);
  EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 15 * 60);  // the count was kept through the wait
  Advance(seconds(60 * 60));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 0) << i;
}

TEST_F(LoginThrottleTest, AddressesOfOneIPv6NetworkCountTogether) {
  LoginThrottle t = Make();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Wrong(t, "2001:db8:1:2::" + std::to_string(i + 1), "v" + std::to_string(i)), 0);
  }
  EXPECT_EQ(Wrong(t, "2001:db8:1:2:ffff::1", "w"), 1);
  EXPECT_EQ(Wrong(t, "2001:db8:1:3::1", "w"), 0);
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
  EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 1);
  // bob's address is the least recently failed pair once three others failed after it: evicted.
  for (const char* name : {"n1", "n2", "n3"}) EXPECT_EQ(Wrong(t, "192.0.2.2", name), 0);
  EXPECT_EQ(Wrong(t, "192.0.2.1", "bob"), 0);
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

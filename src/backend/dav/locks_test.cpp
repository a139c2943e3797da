/*
 * Tests the timeout and token helpers on plain strings, then the lock manager's rules on
 * conflicts, coverage, refresh, expiry and release. The managers here get a null store, so the
 * table in memory is what is tested. Most manager tests share a fixture whose clock is a field,
 * which lets them step to an exact second without sleeping. The last test uses the real clock and
 * several threads to check that granting is atomic.
 */
#include "backend/dav/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dirvane::dav {
namespace {

// The table mixes plain values with lists whose early items must be skipped: "Second-, Second-x,
// Second-12" gives 12, and "Second-0" falls back to the default because nothing else follows.
TEST(ParseTimeoutTest, TakesTheFirstChoiceUnderstoodAndCapsIt) {
  struct Case {
    const char* header;
    std::int64_t seconds;
  } const cases[] = {
      {"", kDefaultTimeout},
      {"Second-60", 60},
      {"second-60", 60},
      {"Infinite", kMaxTimeout},
      {"Infinite, Second-4100000000", kMaxTimeout},
      {"Second-4100000000", kMaxTimeout},
      {"Second-99999999999999999999999", kMaxTimeout},
      {"Extension-9, Second-30", 30},
      {"Second-, Second-x, Second-12", 12},
      {"Second-0", kDefaultTimeout},
      {"  Second-7 ", 7},
      {"Second--5", kDefaultTimeout},
      {"bogus", kDefaultTimeout},
  };
  // The header is printed on failure, as the line number is the same for the whole table.
  for (const Case& c : cases) EXPECT_EQ(ParseTimeout(c.header), c.seconds) << c.header;
}

// Checks the shape of the token and that 50 draws differ.
TEST(LockTokenTest, IsARandomUuidUri) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    errors::Result<std::string> token = NewLockToken();
    ASSERT_TRUE(token.ok());
    // The prefix has 16 characters and the UUID 36, so a token is 52 long. ASSERT stops the test
    // here, before a short token could be indexed out of range below.
    ASSERT_EQ(token->size(), std::string("opaquelocktoken:").size() + 36) << *token;
    EXPECT_TRUE(token->starts_with("opaquelocktoken:")) << *token;
    // Skipping the prefix and the 14 characters of "xxxxxxxx-xxxx-" lands on the first digit of
    // the third group.
    EXPECT_EQ((*token)[16 + 14], '4') << *token;  // the version digit
    seen.insert(*token);
  }
  // A set drops duplicates, so a repeated token would make it smaller than 50.
  EXPECT_EQ(seen.size(), 50u);
}

// Blanks may stand outside the brackets, inside them or both, and an unpaired bracket is left
// alone.
TEST(BareTokenTest, DropsBracketsAndBlanks) {
  EXPECT_EQ(BareToken("<opaquelocktoken:a>"), "opaquelocktoken:a");
  EXPECT_EQ(BareToken(" opaquelocktoken:a "), "opaquelocktoken:a");
  EXPECT_EQ(BareToken(" < opaquelocktoken:a > "), "opaquelocktoken:a");
  EXPECT_EQ(BareToken("<"), "<");
}

// Builds a request in one line; the defaults give an ordinary lock with the standard timeout.
LockRequest Req(std::string root, UserId user, bool exclusive, bool infinite,
                std::int64_t timeout = kDefaultTimeout, bool lock_null = false) {
  LockRequest r;
  r.root = std::move(root);
  r.user = user;
  r.exclusive = exclusive;
  r.infinite = infinite;
  r.timeout = timeout;
  r.lock_null = lock_null;
  return r;
}

// A manager whose clock the test moves.
class ManagerTest : public ::testing::Test {
 protected:
  // For locks that a test takes for granted. A refusal is recorded as a failure and an empty Lock
  // is returned, so the test runs on instead of reading a missing value.
  Lock Grant(std::string root, bool exclusive, bool infinite, UserId user = 1,
             std::int64_t timeout = 100) {
    errors::Result<Lock> l =
        locks_.Create(Req(std::move(root), user, exclusive, infinite, timeout));
    EXPECT_TRUE(l.ok()) << l.error().message();
    return l.ok() ? *l : Lock{};
  }

  // Declared before the manager, whose clock reads it through `this` on each call; setting it
  // moves time at once.
  std::int64_t now_ = 1000;
  LockManager locks_{nullptr, [this] { return now_; }};
};

// Each row holds one lock, then asks for a second, and says whether the two clash. Swapping scope,
// depth and position shows that a clash needs both an exclusive side and an upper lock that
// reaches the lower one, or equal roots.
TEST_F(ManagerTest, ConflictsFollowScopeDepthAndPlace) {
  struct Case {
    const char* held_root;
    bool held_exclusive;
    bool held_infinite;
    const char* new_root;
    bool new_exclusive;
    bool new_infinite;
    bool conflict;
  } const cases[] = {
      // The same resource.
      {"/a", true, false, "/a", true, false, true},
      {"/a", true, false, "/a", false, false, true},
      {"/a", false, false, "/a", true, false, true},
      {"/a", false, false, "/a", false, false, false},
      {"/a", false, true, "/a", false, true, false},
      // A new lock below a held one.
      {"/a", true, true, "/a/b", true, false, true},
      {"/a", true, true, "/a/b/c", false, false, true},
      {"/a", true, false, "/a/b", true, false, false},
      {"/a", false, true, "/a/b", false, false, false},
      {"/a", false, true, "/a/b", true, false, true},
      // A new lock above a held one.
      {"/a/b", true, false, "/a", true, true, true},
      {"/a/b", true, false, "/a", false, true, true},
      {"/a/b", false, false, "/a", false, true, false},
      {"/a/b", true, false, "/a", true, false, false},
      {"/a/b/c", true, true, "/", true, true, true},
      // Neighbours and names that only share a prefix.
      {"/a", true, true, "/ab", true, true, false},
      {"/a/b", true, true, "/a/c", true, true, false},
      // Spellings of the same path.
      {"/a/", true, false, "/a", true, false, true},
  };
  for (const Case& c : cases) {
    // A fresh manager per row keeps locks of earlier rows from clashing with this one.
    LockManager locks(nullptr, [] { return std::int64_t{1000}; });
    ASSERT_TRUE(locks.Create(Req(c.held_root, 1, c.held_exclusive, c.held_infinite)).ok());
    std::string what = std::string(c.held_root) + (c.held_exclusive ? " x" : " s") +
                       (c.held_infinite ? "∞" : "0") + " then " + c.new_root +
                       (c.new_exclusive ? " x" : " s") + (c.new_infinite ? "∞" : "0");
    // This query has to come before the Create below, which on success adds the new lock to the
    // table and would change the answer.
    EXPECT_EQ(locks.Conflicting(c.new_root, c.new_exclusive, c.new_infinite).empty(), !c.conflict)
        << what;
    // The query and the grant must agree, so both are checked against the same column.
    errors::Result<Lock> second = locks.Create(Req(c.new_root, 2, c.new_exclusive, c.new_infinite));
    EXPECT_EQ(!second.ok(), c.conflict) << what;
    if (!second.ok()) {
      EXPECT_TRUE(second.error().IsExactly(errors::Kind::kLocked)) << what;
    }
  }
}

// The three locks are shared, so they can be held together although the first one reaches the
// other two.
TEST_F(ManagerTest, CoveringAndWithinSeeDepth) {
  Lock deep = Grant("/docs", false, true);
  Lock flat = Grant("/docs/sub", false, false);
  Lock file = Grant("/docs/sub/f.txt", false, false);

  auto tokens = [](const std::vector<Lock>& found) {
    std::set<std::string> out;
    for (const Lock& l : found) out.insert(l.token);
    return out;
  };
  // The lock on "/docs/sub" has depth 0 and does not reach the file inside it.
  EXPECT_EQ(tokens(locks_.Covering("/docs/sub/f.txt")),
            (std::set<std::string>{deep.token, file.token}));
  EXPECT_EQ(tokens(locks_.Covering("/docs/sub/")), (std::set<std::string>{deep.token, flat.token}));
  EXPECT_EQ(tokens(locks_.Covering("/docs/sub/other")), (std::set<std::string>{deep.token}));
  EXPECT_TRUE(locks_.Covering("/elsewhere").empty());
  // Looking downwards leaves out the lock on "/docs", although it covers this path.
  EXPECT_EQ(tokens(locks_.Within("/docs/sub")), (std::set<std::string>{flat.token, file.token}));
  EXPECT_EQ(tokens(locks_.Within("/")),
            (std::set<std::string>{deep.token, flat.token, file.token}));

  locks_.Forget("/docs/sub");
  // Forgetting the subtree takes the two locks rooted in it and leaves the one above.
  EXPECT_EQ(tokens(locks_.Within("/")), (std::set<std::string>{deep.token}));
}

// Moves the clock to shortly before expiry, refreshes through a path below the root, then tries a
// wrong path, a wrong user and an unknown token, which get the same answer.
TEST_F(ManagerTest, RefreshExtendsOnlyTheHoldersLockOnItsResource) {
  Lock l = Grant("/docs", true, true, 7, 100);
  EXPECT_EQ(l.expires, 1100);
  now_ = 1090;
  errors::Result<Lock> refreshed = locks_.Refresh("<" + l.token + ">", "/docs/a.txt", 7, 300);
  ASSERT_TRUE(refreshed.ok());
  // 1090 + 300: the time left from the first grant is not added.
  EXPECT_EQ(refreshed->expires, 1390);
  // Reads the table again, as the returned lock is a copy and would not show whether the stored
  // one changed.
  EXPECT_EQ(locks_.Covering("/docs")[0].expires, 1390);

  EXPECT_TRUE(errors::IsNotExist(locks_.Refresh(l.token, "/other", 7, 300).error()));
  EXPECT_TRUE(errors::IsNotExist(locks_.Refresh(l.token, "/docs", 8, 300).error()));
  EXPECT_TRUE(errors::IsNotExist(locks_.Refresh("opaquelocktoken:x", "/docs", 7, 300).error()));
  // A timeout beyond the cap is cut to it.
  refreshed = locks_.Refresh(l.token, "/docs", 7, kMaxTimeout * 10);
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(refreshed->expires, 1090 + kMaxTimeout);
}

// Granted at 1000 for 60 seconds, the lock is still there at 1059 and gone at 1060.
TEST_F(ManagerTest, AnExpiredLockIsGone) {
  Lock l = Grant("/docs/a.txt", true, false, 1, 60);
  now_ = 1059;
  EXPECT_EQ(locks_.Covering("/docs/a.txt").size(), 1u);
  now_ = 1060;
  EXPECT_TRUE(locks_.Covering("/docs/a.txt").empty());
  // The right token and holder do not bring an expired lock back.
  EXPECT_TRUE(errors::IsNotExist(locks_.Refresh(l.token, "/docs/a.txt", 1, 60).error()));
  // Its place is free again.
  Grant("/docs/a.txt", true, false, 2);
}

// The refused attempts come first and must leave the lock in place; the successful one names a
// file below the root and still removes the lock from "/docs".
TEST_F(ManagerTest, UnlockNeedsTheTokenOnTheResourceAndItsHolder) {
  Lock l = Grant("/docs", true, true, 3);
  EXPECT_TRUE(errors::IsNotExist(locks_.Unlock("/other", l.token, 3)));
  EXPECT_TRUE(errors::IsNotExist(locks_.Unlock("/docs", "opaquelocktoken:nope", 3)));
  // The token and path are right here, so the answer is about the holder and not a missing lock.
  EXPECT_TRUE(errors::IsPermissionDenied(locks_.Unlock("/docs", l.token, 4)));
  EXPECT_EQ(locks_.Covering("/docs").size(), 1u);
  // The bare token does as well as the bracketed one.
  EXPECT_TRUE(locks_.Unlock("/docs/in/a.txt", l.token, 3).ok());
  EXPECT_TRUE(locks_.Covering("/docs").empty());
}

// Only the flag changes: the lock is still found on the path after the write.
TEST_F(ManagerTest, AWriteMakesALockNullLockOrdinary) {
  errors::Result<Lock> l = locks_.Create(Req("/new.txt", 1, true, false, 60, true));
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(locks_.Covering("/new.txt")[0].lock_null);
  locks_.Written("/new.txt");
  EXPECT_FALSE(locks_.Covering("/new.txt")[0].lock_null);
}

// Many threads asking for the same exclusive lock: exactly one gets it.
TEST(ManagerConcurrencyTest, OneExclusiveLockWinsARace) {
  // No clock is passed, so the system's is used; the default timeout of an hour keeps early locks
  // from expiring during the run.
  LockManager locks(nullptr);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 50; ++round) {
        std::string root = "/r" + std::to_string(round);
        // Depth 0 on a separate root per round keeps the rounds independent: "/r1" and "/r10" do
        // not meet.
        if (locks.Create(Req(root, static_cast<UserId>(i), true, false)).ok()) {
          granted.fetch_add(1);
        }
      }
    });
  }
  // The joins come before the count is read, so no thread is still adding to it.
  for (std::thread& t : threads) t.join();
  // 8 threads try 50 roots, 400 requests in all, and each root can be won once.
  EXPECT_EQ(granted.load(), 50);
}

}  // namespace
}  // namespace dirvane::dav

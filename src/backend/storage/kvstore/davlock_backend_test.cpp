// The WebDAV locks in the real database file, and what a restart makes of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/dav/locks.h"
#include "backend/storage/kvstore/kvstore.h"
#include "backend/storage/kvstore/store_testing.h"

namespace dirvane::storage::kvstore {
namespace {

using testing::StoreTest;

dav::LockRequest Request(std::string root, bool exclusive, bool infinite, std::int64_t timeout) {
  dav::LockRequest r;
  r.root = std::move(root);
  r.user = 0x8000000000000002u;  // an ID whose top bit is set survives the signed column
  r.exclusive = exclusive;
  r.infinite = infinite;
  r.owner_xml = R"(<owner xmlns="DAV:"><href>mailto:ann@example.org</href></owner>)";
  r.timeout = timeout;
  return r;
}

TEST_F(StoreTest, ARestartKeepsTheLocksThatHaveNotExpired) {
  std::int64_t now = 5000;
  auto clock = [&now] { return now; };
  dav::Lock kept;
  dav::Lock refreshed;
  {
    dav::LockManager locks(store_.DavLocks.get(), clock);
    ASSERT_TRUE(locks.Load().ok());
    auto a = locks.Create(Request("/srv/docs", true, true, 600));
    ASSERT_TRUE(a.ok());
    kept = *a;
    auto b = locks.Create(Request("/srv/short.txt", false, false, 10));
    ASSERT_TRUE(b.ok());
    auto c = locks.Create(Request("/srv/gone.txt", true, false, 600));
    ASSERT_TRUE(c.ok());
    auto d = locks.Create(Request("/srv/refreshed.txt", false, false, 10));
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(locks.Unlock("/srv/gone.txt", c->token, c->user).ok());
    now = 5005;
    auto r = locks.Refresh(d->token, "/srv/refreshed.txt", d->user, 100);
    ASSERT_TRUE(r.ok());
    refreshed = *r;
  }
  Reopen();
  now = 5020;  // past the short lock's end, before the others'
  dav::LockManager locks(store_.DavLocks.get(), clock);
  ASSERT_TRUE(locks.Load().ok());
  std::vector<dav::Lock> all = locks.Within("/");
  ASSERT_EQ(all.size(), 2u);
  const dav::Lock& got = all[0];
  EXPECT_EQ(got.token, kept.token);
  EXPECT_EQ(got.root, "/srv/docs");
  EXPECT_EQ(got.user, kept.user);
  EXPECT_TRUE(got.exclusive);
  EXPECT_TRUE(got.infinite);
  EXPECT_EQ(got.owner_xml, kept.owner_xml);
  EXPECT_EQ(got.expires, 5600);
  EXPECT_EQ(all[1].token, refreshed.token);
  EXPECT_EQ(all[1].expires, 5105);
  EXPECT_FALSE(all[1].exclusive);
  // The kept lock still holds its tree after the restart.
  EXPECT_FALSE(locks.Create(Request("/srv/docs/a.txt", true, false, 60)).ok());

  // The expired lock left the table too, not only the manager.
  auto stored = store_.DavLocks->All();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), 2u);
  locks.Forget("/srv");
  stored = store_.DavLocks->All();
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->empty());
}

}  // namespace
}  // namespace dirvane::storage::kvstore

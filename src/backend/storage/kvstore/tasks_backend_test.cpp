// The task records in the real database file, and what a restart makes of them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/storage/kvstore/kvstore.h"
#include "backend/storage/kvstore/store_testing.h"
#include "backend/strings/strings.h"
#include "backend/tasks/tasks.h"

namespace dirvane::storage::kvstore {
namespace {

using testing::StoreTest;

// Builds a copy task for `user`. Callers pass 0 for `finished` while the task still runs, and 3 of
// 9 entries done makes it look stopped halfway.
tasks::Record RecordOf(std::string id, std::uint64_t user, tasks::State state,
                       std::int64_t finished) {
  tasks::Record r;
  r.Id = std::move(id);
  r.UserID = user;
  r.kind = tasks::Kind::kCopy;
  r.state = state;
  r.Source = "/a";
  r.Destination = "/b";
  r.EntriesDone = 3;
  r.EntriesTotal = 9;
  r.Started = strings::NowUnix() - 10;
  r.Finished = finished;
  return r;
}

// The second Save uses the same Id with EntriesDone raised from 3 to 9. Finding one record with 9
// after the reopen shows that a save replaces the record and that the values come from the file,
// not from memory.
TEST_F(StoreTest, TaskRecordsRoundTripAndGo) {
  tasks::Record r = RecordOf("t1", 7, tasks::State::kDone, strings::NowUnix());
  r.Result = "/b";
  ASSERT_TRUE(store_.Tasks->Save(r).ok());
  r.EntriesDone = 9;
  ASSERT_TRUE(store_.Tasks->Save(r).ok());
  Reopen();
  auto all = store_.Tasks->All();
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].UserID, 7u);
  EXPECT_EQ((*all)[0].EntriesDone, 9u);
  EXPECT_EQ((*all)[0].Result, "/b");
  EXPECT_EQ((*all)[0].state, tasks::State::kDone);
  ASSERT_TRUE(store_.Tasks->Delete("t1").ok());
  all = store_.Tasks->All();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

// Three records take three paths through Recover(): "running" is turned to kInterrupted, "recent"
// ended 60 seconds ago and stays as it was, and "old" ended 60 seconds beyond kKeepFinishedSeconds
// and goes.
TEST_F(StoreTest, ARestartShowsRunningTasksInterruptedAndDropsOldOnes) {
  const std::int64_t now = strings::NowUnix();
  ASSERT_TRUE(store_.Tasks->Save(RecordOf("running", 1, tasks::State::kRunning, 0)).ok());
  ASSERT_TRUE(store_.Tasks->Save(RecordOf("recent", 1, tasks::State::kFailed, now - 60)).ok());
  ASSERT_TRUE(
      store_.Tasks
          ->Save(RecordOf("old", 1, tasks::State::kDone, now - tasks::kKeepFinishedSeconds - 60))
          .ok());
  Reopen();
  tasks::Registry registry(store_.Tasks, 1);
  ASSERT_TRUE(registry.Recover().ok());
  std::vector<tasks::Record> listed = registry.List(1);
  ASSERT_EQ(listed.size(), 2u);
  // The loop picks its checks by Id, so the test doesn't depend on the order in which List returns
  // the two records.
  for (const tasks::Record& r : listed) {
    if (r.Id == "running") {
      EXPECT_EQ(r.state, tasks::State::kInterrupted);
    } else {
      EXPECT_EQ(r.Id, "recent");
      EXPECT_EQ(r.state, tasks::State::kFailed);
    }
  }
  EXPECT_TRUE(registry.List(2).empty());
  // The store says the same, for the run after this one.
  auto stored = store_.Tasks->All();
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 2u);
  // kInterrupted has to count as finished here, or the "running" record would fail this check.
  for (const tasks::Record& r : *stored) EXPECT_TRUE(tasks::IsFinished(r.state)) << r.Id;
}

}  // namespace
}  // namespace dirvane::storage::kvstore

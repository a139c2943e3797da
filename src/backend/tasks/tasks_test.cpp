/*
 * Checks the task registry and its record formats from outside, through the calls a server would
 * make. The first two tests need no registry: they check names and the stored and answered forms
 * of a record. The others give a Registry small operations to run on its workers, with a null
 * store, so nothing outlives the test. A Gate makes the timing certain: an operation opens one to
 * say it is running, or waits at one while the test looks at the unfinished task. The operations
 * capture locals by reference, so a test must see them end before it returns.
 */
#include "backend/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace dirvane::tasks {
namespace {

using std::chrono::seconds;

TEST(TasksTest, NamesOfKindsAndStates) {
  const struct {
    Kind kind;
    std::string_view name;
  } kinds[] = {{Kind::kCopy, "copy"},
               {Kind::kMove, "move"},
               {Kind::kDelete, "delete"},
               {Kind::kExtract, "extract"},
               {Kind::kCompress, "compress"}};
  for (const auto& c : kinds) {
    EXPECT_EQ(KindName(c.kind), c.name);
    EXPECT_EQ(ParseKind(c.name), c.kind);
  }
  // Names match exactly, case included; an unknown one gives no kind rather than a default.
  EXPECT_EQ(ParseKind("Copy"), std::nullopt);

  const struct {
    State state;
    std::string_view name;
    bool finished;
  } states[] = {{State::kRunning, "running", false},    {State::kCancelling, "running", false},
                {State::kDone, "done", true},           {State::kFailed, "failed", true},
                {State::kCancelled, "cancelled", true}, {State::kInterrupted, "interrupted", true}};
  // ParseState is left out of this loop because two states share the name "running", and parsing
  // it can give back only one of them.
  for (const auto& c : states) {
    EXPECT_EQ(StateName(c.state), c.name);
    EXPECT_EQ(IsFinished(c.state), c.finished) << c.name;
  }
  // A cancelling task is stored as running, so a restart reads it as interrupted.
  EXPECT_EQ(ParseState("running"), State::kRunning);
}

TEST(TasksTest, StoredTextRoundTrips) {
  Record r;
  r.Id = "abc";
  r.UserID = 42;
  r.kind = Kind::kExtract;
  r.state = State::kFailed;
  r.Source = "/a.zip";
  r.Destination = "/a";
  // The four counters differ, so a BytesTotal read from another counter's place would show up as
  // 1, 2 or 3 instead of 4.
  r.EntriesDone = 1;
  r.EntriesTotal = 2;
  r.BytesDone = 3;
  r.BytesTotal = 4;
  r.Error = "too big";
  r.Started = 1700000000;
  r.Finished = 1700000100;
  auto back = FromStoredText(ToStoredText(r));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Id, r.Id);
  EXPECT_EQ(back->UserID, r.UserID);
  EXPECT_EQ(back->kind, r.kind);
  EXPECT_EQ(back->state, r.state);
  EXPECT_EQ(back->Source, r.Source);
  EXPECT_EQ(back->Destination, r.Destination);
  EXPECT_EQ(back->BytesTotal, r.BytesTotal);
  EXPECT_EQ(back->Error, r.Error);
  EXPECT_EQ(back->Started, r.Started);
  EXPECT_EQ(back->Finished, r.Finished);
  // Two ways to fail: "{}" is valid JSON without a record's fields, and "[" is not JSON at all.
  EXPECT_FALSE(FromStoredText("{}").ok());
  EXPECT_FALSE(FromStoredText("[").ok());

  boost::json::value api = ToJson(r);
  // 1700000000 is 19675 whole days and 80000 seconds, and 80000 seconds are 22:13:20 in UTC.
  EXPECT_EQ(api.at("started").as_string(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(api.at("state").as_string(), "failed");
  EXPECT_EQ(api.as_object().if_contains("userID"), nullptr);
}

// A gate the test opens when it wants the operation to go on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    // Notified while mu is held, so a waiter cannot return, and its test move on, before the call
    // on cv is done.
    cv.notify_all();
  }
  // A gate stays open once opened, so it does not matter whether Open or Wait comes first. The
  // predicate also covers spurious wakeups.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return open; });
  }
};

TEST(TasksTest, ATaskRunsToItsEndAndIsOnlyItsOwners) {
  Registry registry(nullptr, 2);
  Gate gate;
  auto task = registry.Start(1, Kind::kCopy, "/a", "/b", [&](Task& t) {
    t.AddTotals(2, 10);
    t.AddDone(1, 5);
    // Holds the task half done, at 1 of 2 entries, so the lookups below meet one that cannot have
    // finished.
    gate.Wait();
    t.AddDone(1, 5);
    return errors::Result<std::string>(std::string("/b"));
  });
  ASSERT_TRUE(task.ok());
  std::shared_ptr<Task> t = *task;
  EXPECT_FALSE(IsFinished(t->state()));
  // Another user's task looks the same as an unknown id: Find gives null and CancelOrForget gives
  // false, here without cancelling it.
  EXPECT_EQ(registry.Find(2, t->id()), nullptr);
  EXPECT_EQ(registry.Find(1, t->id()), t);
  EXPECT_FALSE(registry.CancelOrForget(2, t->id()));
  gate.Open();
  ASSERT_TRUE(t->WaitFinished(std::chrono::seconds(30)));
  Record r = t->Snapshot();
  EXPECT_EQ(r.state, State::kDone);
  EXPECT_EQ(r.Result, "/b");
  EXPECT_EQ(r.EntriesDone, 2u);
  EXPECT_EQ(r.BytesDone, 10u);
  EXPECT_NE(r.Finished, 0);
  ASSERT_EQ(registry.List(1).size(), 1u);
  EXPECT_TRUE(registry.List(2).empty());
  // Newest first, also within one second.
  auto second = registry.Start(1, Kind::kMove, "/c", "/d", [](Task&) {
    return errors::Result<std::string>(std::string("/d"));
  });
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE((*second)->WaitFinished(std::chrono::seconds(30)));
  std::vector<Record> listed = registry.List(1);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Id, (*second)->id());
  EXPECT_EQ(listed[1].Id, t->id());
  ASSERT_TRUE(registry.CancelOrForget(1, (*second)->id()));
  // A finished task is forgotten.
  EXPECT_TRUE(registry.CancelOrForget(1, t->id()));
  EXPECT_EQ(registry.Find(1, t->id()), nullptr);
}

TEST(TasksTest, CancelStopsTheOperationAndFailuresAreKept) {
  Registry registry(nullptr, 1);
  Gate started;
  auto task = registry.Start(1, Kind::kDelete, "/a", "", [&](Task& t) {
    started.Open();
    while (!t.Cancelled()) std::this_thread::yield();
    return errors::Result<std::string>(fileutils::Cancelled("remove", "/a"));
  });
  ASSERT_TRUE(task.ok());
  // Without this wait the cancel could arrive while the task is still queued, and the operation's
  // own polling would go untested.
  started.Wait();
  EXPECT_TRUE(registry.CancelOrForget(1, (*task)->id()));
  ASSERT_TRUE((*task)->WaitFinished(std::chrono::seconds(30)));
  // The operation returned an error, but since a cancel had been requested the task ends as
  // kCancelled with an empty Error. The failing task below returns an error with no such request
  // and keeps its message.
  EXPECT_EQ((*task)->Snapshot().state, State::kCancelled);
  EXPECT_EQ((*task)->Snapshot().Error, "");

  auto failing = registry.Start(1, Kind::kMove, "/a", "/b", [](Task&) {
    return errors::Result<std::string>(errors::Error::Message("disk full"));
  });
  ASSERT_TRUE(failing.ok());
  ASSERT_TRUE((*failing)->WaitFinished(std::chrono::seconds(30)));
  EXPECT_EQ((*failing)->Snapshot().state, State::kFailed);
  EXPECT_EQ((*failing)->Snapshot().Error, "disk full");
}

TEST(TasksTest, OneUsersTasksWaitForTheirOwnNotForOthers) {
  // One place per user but several workers: with a single worker the other user's task would have
  // to wait for the held one as well.
  Registry registry(nullptr, /*per_user=*/1, /*max_workers=*/4);
  Gate first_started, release;
  auto held = registry.Start(1, Kind::kCopy, "/big", "/copy", [&](Task&) {
    first_started.Open();
    release.Wait();
    return errors::Result<std::string>(std::string("/copy"));
  });
  ASSERT_TRUE(held.ok());
  // The first task must hold user 1's only place before the next is started, or the two could run
  // in the other order.
  first_started.Wait();
  std::atomic<bool> second_ran{false};
  auto same_user = registry.Start(1, Kind::kMove, "/a", "/b", [&](Task&) {
    second_ran = true;
    return errors::Result<std::string>(std::string("/b"));
  });
  // Another user's task ends while the first user's holds its only place.
  auto other_user = registry.Start(2, Kind::kMove, "/c", "/d", [](Task&) {
    return errors::Result<std::string>(std::string("/d"));
  });
  ASSERT_TRUE(same_user.ok() && other_user.ok());
  ASSERT_TRUE((*other_user)->WaitFinished(std::chrono::seconds(30)));
  EXPECT_EQ((*other_user)->Snapshot().state, State::kDone);
  // The other user's task was queued after this one and has already ended, so this one was passed
  // over because of its user's limit, not for lack of a worker.
  EXPECT_FALSE(second_ran.load());
  EXPECT_FALSE(IsFinished((*same_user)->state()));
  release.Open();
  ASSERT_TRUE((*same_user)->WaitFinished(std::chrono::seconds(30)));
  EXPECT_TRUE(second_ran.load());
  // No wait is needed for the held task: with one place per user, the second could run only after
  // the first had given its place up.
  EXPECT_EQ((*held)->Snapshot().state, State::kDone);
}

}  // namespace
}  // namespace dirvane::tasks

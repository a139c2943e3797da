// The four back ends at once through the store facades over a real database file, as many
// handlers use them.
#include "backend/storage/kvstore/kvstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/storage/kvstore/store_testing.h"

namespace dirvane::storage::kvstore {
namespace {

using ::testing::IsEmpty;
using testing::NewLink;
using testing::NewUser;
using testing::StoreTest;

// Eight threads each run 25 rounds of saving, reading, updating and linking on one store. Thread
// and round are part of every name and hash ("u3-7", "h-u3-7"), so no two threads compete for a
// key and any error reported is a failure of the store.
TEST_F(StoreTest, ConcurrentReadersAndWriters) {
  SaveAll({NewUser("admin")});
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::mutex mu;
  std::vector<std::string> failures;
  // Worker threads only collect their errors here, under the mutex; the check waits until all have
  // been joined.
  auto fail = [&](const std::string& what, const errors::Error& err) {
    std::lock_guard lock(mu);
    failures.push_back(what + ": " + err.message());
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string name = "u" + std::to_string(t) + "-" + std::to_string(r);
        users::User u = NewUser(name);
        if (auto err = store_.Users->Save(u)) fail("save " + name, err);
        if (auto got = store_.Users->Get("", std::string(name)); !got.ok()) {
          fail("get " + name, got.error());
        }
        if (auto list = store_.Users->Gets(""); !list.ok()) fail("gets", list.error());
        // Save has put the assigned ID into u, so this copy addresses the stored row, and the link
        // below gets a real owner.
        users::User change = u;
        change.Locale = "nl";
        if (auto err = store_.Users->Update(change, {"Locale"})) fail("update " + name, err);
        if (auto err = store_.Share->Save(NewLink("h-" + name, "/p", u.ID))) {
          fail("link " + name, err);
        }
        if (auto links = store_.Share->All(); !links.ok()) fail("all", links.error());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(failures, IsEmpty());

  std::vector<std::uint64_t> ids = Ids();
  ASSERT_EQ(ids.size(), std::size_t{kThreads * kRounds + 1});
  // With admin there are 8 * 25 + 1 = 201 users, and their IDs must be 1 to 201: two saves that
  // drew the same number, or a number drawn and lost, would break the run.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
  auto users = store_.Users->Gets("");
  ASSERT_TRUE(users.ok());
  for (const auto& u : *users) {
    // ID 1 is admin, saved before the threads started and never given the new locale.
    if (u.ID != 1) {
      EXPECT_EQ(u.Locale, "nl") << u.Username;
    }
  }
  auto links = store_.Share->All();
  ASSERT_TRUE(links.ok());
  EXPECT_EQ(links->size(), std::size_t{kThreads * kRounds});
}

}  // namespace
}  // namespace dirvane::storage::kvstore

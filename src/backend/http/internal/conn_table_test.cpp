#include "backend/http/internal/conn_table.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

namespace dirvane::http::internal {
namespace {

// One end of a connected socket pair stands for an accepted connection; the other end is the
// client, kept open so the table sees a live peer.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

TEST(ConnTableTest, EvictionsStillClosingBoundWhatIsAdmitted) {
  Limits limits;
  limits.max_connections = 2;
  limits.max_closing = 2;
  auto table = ConnTable::Create(limits);
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<ConnWatch>> watches;
  bool retry = false;
  auto admit = [&] {
    pairs.push_back(std::make_unique<Pair>());
    ConnTable::Admission a = table->Admit(pairs.back()->fds[0]);
    retry = a.retry;
    bool admitted = a.watch != nullptr;
    watches.push_back(std::move(a.watch));
    return admitted;
  };
  // Two fill the table; the next two each evict an idle one whose thread has not closed it yet.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(admit()) << i;
  EXPECT_TRUE(watches[0]->Evicted());
  EXPECT_TRUE(watches[1]->Evicted());
  // Two evicted sockets are still open: a fifth would hold one descriptor too many.
  // Room comes once they close, so the newcomer is to wait rather than be refused.
  EXPECT_FALSE(admit());
  EXPECT_TRUE(retry);
  // Once an evicted connection is gone, room is made again.
  watches[0]->Detach();
  watches[0].reset();
  EXPECT_TRUE(admit());
  EXPECT_TRUE(watches[2]->Evicted());
}

TEST(ConnTableTest, AnIdleConnectionBeingReadIsNotEvicted) {
  Limits limits;
  limits.max_connections = 1;
  auto table = ConnTable::Create(limits);
  Pair first, newcomer;
  ConnTable::Admission a = table->Admit(first.fds[0]);
  ASSERT_NE(a.watch, nullptr);
  // Its request's first bytes are taken by the read, and not yet marked as a request begun.
  a.watch->Enter(ConnWatch::Phase::kIdle);
  a.watch->BeginRead();
  ConnTable::Admission waiting = table->Admit(newcomer.fds[0]);
  EXPECT_EQ(waiting.watch, nullptr);
  // Not refused outright: the read may yet find the client gone.
  EXPECT_TRUE(waiting.retry);
  EXPECT_FALSE(a.watch->Evicted());
  // A read that found the client gone leaves it idle and free to go.
  a.watch->EndRead(0);
  EXPECT_NE(table->Admit(newcomer.fds[0]).watch, nullptr);
  EXPECT_TRUE(a.watch->Evicted());
}

TEST(ConnTableTest, BusyConnectionsAtTheCapRefuseUntilTheyClose) {
  Limits limits;
  limits.max_connections = 1;
  auto table = ConnTable::Create(limits);
  Pair busy, newcomer;
  ConnTable::Admission first = table->Admit(busy.fds[0]);
  ASSERT_NE(first.watch, nullptr);
  // Its request arrived and is being handled.
  first.watch->BeginRead();
  first.watch->EndRead(40);
  first.watch->Enter(ConnWatch::Phase::kRequest);
  ConnTable::Admission second = table->Admit(newcomer.fds[0]);
  EXPECT_EQ(second.watch, nullptr);
  EXPECT_FALSE(second.retry);
  EXPECT_FALSE(first.watch->Evicted());

  // Once its answer is out and it says goodbye, it gives way rather than refuse a newcomer.
  first.watch->BeginFarewell();
  Pair third;
  ConnTable::Admission admitted = table->Admit(third.fds[0]);
  EXPECT_NE(admitted.watch, nullptr);
  EXPECT_TRUE(first.watch->Evicted());
}

TEST(ConnTableTest, AConnectionPastItsDeadlineIsShutAndGivesWay) {
  Limits limits;
  limits.max_connections = 1;
  limits.read_header = std::chrono::milliseconds(20);
  auto table = ConnTable::Create(limits);
  Pair slow, newcomer;
  ConnTable::Admission first = table->Admit(slow.fds[0]);
  ASSERT_NE(first.watch, nullptr);
  // A read of its first request is under way, and its client sends nothing in time.
  first.watch->BeginRead();
  // The watchdog shuts the socket's receiving side, which the blocked read would see as its
  // end; no test waits longer than this for it.
  pollfd p{slow.fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the deadline never shut the socket";
  char byte;
  EXPECT_EQ(::recv(slow.fds[0], &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_TRUE(first.watch->TimedOut());
  // The read ending now begins no request: the connection stays timed out.
  first.watch->EndRead(0);
  EXPECT_TRUE(first.watch->TimedOut());
  // It ends anyway, so it makes room at once rather than have the newcomer wait for it.
  ConnTable::Admission second = table->Admit(newcomer.fds[0]);
  EXPECT_NE(second.watch, nullptr);
  EXPECT_TRUE(first.watch->Evicted());
}

}  // namespace
}  // namespace dirvane::http::internal

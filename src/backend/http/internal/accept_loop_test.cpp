// Accepting and the connection cap: idle connections make room, busy ones get a 503.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/http/internal/raw_client.h"
#include "backend/http/internal/test_server.h"
#include "backend/http/request.h"

namespace dirvane::http {
namespace {

using testing::kGet;
using testing::kPatience;
using testing::LoopbackWith;
using testing::milliseconds;
using testing::Patient;
using testing::PortOf;
using testing::RawClient;
using testing::TestServer;

TEST(HttpConnectionCapTest, IdleConnectionsMakeRoomAndBusyOnesAnswer503) {
  constexpr int kCap = 4;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  ServerOptions o = Patient();
  o.max_connections = kCap;
  auto l = LoopbackWith(o);
  std::uint16_t port = PortOf(*l);
  TestServer server(std::move(l), [&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/block") {
      {
        std::lock_guard lock(mu);
        ++blocked;
      }
      cv.notify_all();
      released.wait();
    }
    (void)w.Write(r.Path());
  });

  // Kept-alive clients fill the table, then a flood of sockets that never send a byte.
  std::vector<std::unique_ptr<RawClient>> kept;
  for (int i = 0; i < kCap; ++i) {
    kept.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(kept.back()->Send(kGet));
    ASSERT_TRUE(kept.back()->ReadResponse().starts_with("HTTP/1.1 200 OK"));
  }
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 3 * kCap; ++i) flood.push_back(std::make_unique<RawClient>(port));
  // The oldest idle connections went first to make room.
  EXPECT_TRUE(kept.front()->ReadToClose().has_value());
  {
    RawClient health(port);
    ASSERT_TRUE(health.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(health.ReadResponse().ends_with("\r\n\r\n/health"));
  }
  flood.clear();
  kept.clear();
  // Until the server has seen them go they still fill the table, as closing ones, and a
  // request arriving meanwhile would be refused rather than served.
  const auto patience = std::chrono::steady_clock::now() + kPatience;
  while (server.listener().OpenConnections() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), patience) << server.listener().OpenConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Every connection in the middle of a request: a newcomer is told to retry.
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < kCap; ++i) {
    busy.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(busy.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return blocked == kCap; }));
  }
  {
    RawClient refused(port);
    (void)refused.Send(kGet);
    std::optional<std::string> answer = refused.ReadToClose();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *answer;
    EXPECT_NE(answer->find("\r\nRetry-After: 1\r\n"), std::string::npos) << *answer;
    EXPECT_NE(answer->find("\r\nConnection: close\r\n"), std::string::npos) << *answer;
  }
  release.set_value();
  for (auto& c : busy) EXPECT_TRUE(c->ReadResponse().ends_with("\r\n\r\n/block"));
  busy.clear();
  // The busy ones were kept alive and are idle now, so room is made again.
  RawClient after(port);
  ASSERT_TRUE(after.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(after.ReadResponse().ends_with("\r\n\r\n/after"));
}

TEST(HttpConnectionCapTest, DefaultFitsTheDescriptorLimit) {
  std::size_t cap = DefaultMaxConnections();
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max) << "the soft limit is raised to the hard one";
  EXPECT_GE(cap, 1u);
  EXPECT_LE(cap, 10000u);
  rlim_t reserve = std::max<rlim_t>(64, lim.rlim_cur / 8);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > reserve) {
    EXPECT_LE(cap, lim.rlim_cur - reserve) << "descriptors are kept back for files and accept";
  }
}

}  // namespace
}  // namespace dirvane::http

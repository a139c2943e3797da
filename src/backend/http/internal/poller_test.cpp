// The worker pool: blocked handlers get company, and connections that wait (kept alive, or
// saying goodbye) hold no worker.
#include "backend/http/internal/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/http/internal/raw_client.h"
#include "backend/http/internal/test_server.h"
#include "backend/http/request.h"

namespace dirvane::http {
namespace {

using testing::Client;
using testing::RawClient;
using testing::TestServer;
using testing::ThreadCount;

TEST(HttpServerTest, BlockedHandlersBeyondTheWorkersDoNotStopOthers) {
  // More handlers block at once than the server starts workers, so it must add some.
  const int blocking = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 8;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/block") {
      {
        std::lock_guard lock(mu);
        ++entered;
      }
      cv.notify_all();
      released.wait();
    }
    (void)w.Write(r.Path());
  });

  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < blocking; ++i) {
    blocked.push_back(std::make_unique<Client>(server.port()));
    blocked.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered == blocking; }))
        << entered << " of " << blocking << " handlers started";
  }
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Client>(server.port()));
    EXPECT_EQ(idle.back()->Get("/warm").body(), "/warm");
  }
  Client other(server.port());
  EXPECT_EQ(other.Get("/fast").body(), "/fast");

  release.set_value();
  for (auto& c : blocked) EXPECT_EQ(c->Read().body(), "/block");
  // The kept-alive connections were parked meanwhile and are served again.
  for (auto& c : idle) EXPECT_EQ(c->Get("/again").body(), "/again");
}

TEST(HttpParkingTest, IdleKeptAliveConnectionsHoldNoThread) {
  // Raises the soft descriptor limit for the clients here as the server does for itself.
  std::size_t room = DefaultMaxConnections();
  const std::size_t count = std::min<std::size_t>(2000, room / 2 > 100 ? room / 2 - 100 : 1);
  ASSERT_GE(count, 500u) << "too few descriptors for the test";
  TestServer server([](ResponseWriter& w, Request& r) { (void)w.Write(r.Path()); });
  {
    RawClient warm(server.port());
    ASSERT_TRUE(warm.Send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(warm.ReadResponse().ends_with("/warm"));
  }
  const int before = ThreadCount();

  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(idle.back()->Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
  }
  for (std::size_t i = 0; i < count; ++i)
    ASSERT_TRUE(idle[i]->ReadResponse().ends_with("/first")) << i;

  // Far fewer than one per connection; a few may start while the requests arrive at once.
  EXPECT_LT(ThreadCount() - before, 64) << count << " idle connections";
  Client other(server.port());
  EXPECT_EQ(other.Get("/fast").body(), "/fast");
  // Every one of them is still served, in any order of arrival.
  for (std::size_t i = count; i-- > 0;) {
    ASSERT_TRUE(idle[i]->Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
  }
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(idle[i]->ReadResponse().ends_with("/second")) << i;
  }
}

TEST(HttpParkingTest, ClosingConnectionsLingerWithoutHoldingWorkers) {
  TestServer server([](ResponseWriter& w, Request& r) { (void)w.Write(r.Path()); });
  {
    RawClient warm(server.port());
    ASSERT_TRUE(warm.Send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(warm.ReadResponse().ends_with("/warm"));
  }
  const std::size_t before = internal::Poller::Get().workers();

  // Each answer closes its connection, and the server then reads away late input for a while
  // before letting go; the clients here neither close nor send more.
  constexpr int kCount = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kCount; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->Send("GET /bye HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  for (auto& c : clients) {
    EXPECT_TRUE(c->ReadResponse().ends_with("/bye"));
    EXPECT_TRUE(c->ReadToClose().has_value()) << "the answer ends the stream";
  }
  EXPECT_LT(internal::Poller::Get().workers() - before, 32u)
      << "workers were held by " << kCount << " lingering connections";
  Client other(server.port());
  EXPECT_EQ(other.Get("/fast").body(), "/fast");
}

}  // namespace
}  // namespace dirvane::http

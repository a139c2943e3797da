// The worker pool: blocked handlers get company, and connections that wait (kept alive, or
// saying goodbye) hold no worker.
#include "backend/http/internal/poller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/http/internal/raw_client.h"
#include "backend/http/internal/test_server.h"
#include "backend/http/internal/timing.h"
#include "backend/http/request.h"

namespace dirvane::http {
namespace {

using testing::Client;
using testing::RawClient;
using testing::TestServer;
using testing::ThreadCount;

// The process's resident memory in bytes.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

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

TEST(HttpPoolTest, ABurstsWorkersRetireAndGiveTheirMemoryBack) {
  internal::Poller& poller = internal::Poller::Get();
  poller.SetRetireAfter(std::chrono::milliseconds(300));
  struct Restore {
    ~Restore() { internal::Poller::Get().SetRetireAfter(internal::kRetireAfter); }
  } restore;

  // Each blocked handler works with 2 MiB in blocks small enough to come from the allocator's
  // arenas, and leaves behind a small record made after them, as a cache entry or a session
  // outlives its request: so the arena cannot shrink from its top when the blocks are freed.
  constexpr std::size_t kBlock = 64 * 1024;
  constexpr int kBlocks = 32;
  const int burst = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 16;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::vector<std::unique_ptr<char[]>> kept;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/burst") {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(std::make_unique<char[]>(kBlock));
        std::memset(blocks.back().get(), i + 1, kBlock);
      }
      {
        std::lock_guard lock(mu);
        kept.push_back(std::make_unique<char[]>(64));
        ++entered;
      }
      cv.notify_all();
      released.wait();
    }
    (void)w.Write(r.Path());
  });
  {
    Client warm(server.port());
    EXPECT_EQ(warm.Get("/warm").body(), "/warm");
  }
  const std::size_t workers_before = poller.workers();
  const std::size_t rss_before = ResidentBytes();

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < burst; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->Send("GET /burst HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered == burst; }))
        << entered << " of " << burst << " handlers started";
  }
  const std::size_t workers_peak = poller.workers();
  const std::size_t rss_peak = ResidentBytes();
  const std::uint64_t trims_before = poller.trims();
  release.set_value();
  for (auto& c : clients) EXPECT_EQ(c->Read().body(), "/burst");
  clients.clear();

  // The burst's memory counts as given back once at most a quarter of it stays resident.
  const std::size_t burst_bytes = static_cast<std::size_t>(burst) * kBlocks * kBlock;
  ASSERT_GE(rss_peak, rss_before + burst_bytes / 2) << "the burst held no memory to give back";
  const std::size_t allowed = rss_before + burst_bytes / 4;
  auto settled = [&] {
    return poller.workers() <= workers_before && poller.trims() > trims_before &&
           ResidentBytes() <= allowed;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!settled() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(poller.workers(), workers_before)
      << "the pool grew to " << workers_peak << " workers for the burst and stayed larger";
  EXPECT_GT(poller.trims(), trims_before) << "no trim after the workers retired";
  EXPECT_LE(ResidentBytes(), allowed)
      << "resident: " << (rss_before >> 20) << " MiB before, " << (rss_peak >> 20)
      << " MiB in the burst, " << (ResidentBytes() >> 20) << " MiB after";
  // The server still serves with the pool it shrank to.
  Client after(server.port());
  EXPECT_EQ(after.Get("/after").body(), "/after");
}

}  // namespace
}  // namespace dirvane::http

#include "backend/http/internal/conn_table.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "backend/http/internal/timing.h"

namespace dirvane::http::internal {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t Ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A deadline `d` from now, or none (the zero time point) when `d` is zero.
Clock::time_point After(std::chrono::milliseconds d) {
  if (d.count() <= 0) return {};
  return Clock::now() + d;
}

std::chrono::milliseconds TickFor(const Limits& l) {
  std::chrono::milliseconds shortest = kCloseGrace;
  for (std::chrono::milliseconds d : {l.read_header, l.idle, l.read, l.write}) {
    if (d.count() > 0) shortest = std::min(shortest, d);
  }
  return std::clamp(shortest / kWatchdogLooksPerDeadline, kWatchdogTickMin, kWatchdogTickMax);
}

// A number that changes whenever the peer takes bytes from the connection: on TCP the count
// of bytes it acknowledged, elsewhere what waits unread in the send queue.
std::uint64_t DeliveryMark(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return info.tcpi_bytes_acked;
  }
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) == 0) return static_cast<std::uint64_t>(queued);
  return 0;
}

bool HasUnreadInput(int fd) {
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
}

}  // namespace

ConnWatch::ConnWatch(std::shared_ptr<ConnTable> table, int fd) : table_(std::move(table)), fd_(fd) {
  phase_deadline_ = After(table_->limits().read_header);
  shut_how_.store(SHUT_RD, std::memory_order_relaxed);
}

ConnWatch::~ConnWatch() { Detach(); }

void ConnWatch::Arm(Clock::time_point at, int how) {
  shut_how_.store(how, std::memory_order_relaxed);
  deadline_.store(at == Clock::time_point{} ? 0 : Ticks(at), std::memory_order_release);
}

void ConnWatch::Disarm() { deadline_.store(0, std::memory_order_release); }

void ConnWatch::Enter(Phase phase) {
  const Limits& l = table_->limits();
  phase_ = phase;
  switch (phase) {
    case Phase::kStart:
      break;
    case Phase::kIdle:
      phase_deadline_ = After(l.idle);
      (void)life_.EndRequest();
      break;
    case Phase::kHead:
      // A pipelined request, already read: the connection stays busy.
      phase_deadline_ = After(l.read_header);
      break;
    case Phase::kRequest:
    case Phase::kUpgraded:
      phase_deadline_ = {};
      Disarm();
      break;
  }
}

void ConnWatch::BeginRead() {
  if (phase_ == Phase::kUpgraded) {
    Disarm();
  } else if (phase_ == Phase::kRequest) {
    Arm(After(table_->limits().read), SHUT_RD);
  } else {
    // Lost only to a deadline or an eviction, which shut the socket: the read ends at once.
    if (phase_ == Phase::kStart || phase_ == Phase::kIdle) (void)life_.BeginRead();
    // A read-side shutdown leaves the way out open for a short answer to a late head.
    Arm(phase_deadline_, SHUT_RD);
  }
}

void ConnWatch::EndRead(std::size_t got) {
  if (phase_ == Phase::kStart || phase_ == Phase::kIdle) {
    if (got > 0) {
      // The first request's head counts from accept; a later one from its first byte.
      if (phase_ == Phase::kIdle) phase_deadline_ = After(table_->limits().read_header);
      phase_ = Phase::kHead;
    }
    // Lost only to a deadline or an eviction; the connection learns of it from its state.
    (void)life_.EndRead(got);
  }
  if (phase_ == Phase::kRequest || phase_ == Phase::kUpgraded) Disarm();
}

void ConnWatch::BeginWrite() { Arm(After(table_->limits().write), SHUT_RDWR); }

void ConnWatch::EndWrite() {
  if (phase_ == Phase::kRequest || phase_ == Phase::kUpgraded) {
    Disarm();
  } else {
    Arm(phase_deadline_, SHUT_RD);
  }
}

void ConnWatch::Park() { Arm(phase_deadline_, SHUT_RD); }

void ConnWatch::BeginHandshake() {
  (void)life_.BeginHandshake();
  Arm(phase_deadline_, SHUT_RDWR);
}

void ConnWatch::EndHandshake() {
  (void)life_.EndHandshake();
  Arm(phase_deadline_, SHUT_RD);
}

void ConnWatch::BeginFarewell() {
  (void)life_.BeginFarewell();
  Arm(Clock::now() + kCloseGrace, SHUT_RDWR);
}

void ConnWatch::Linger(std::chrono::milliseconds linger) {
  (void)life_.BeginFarewell();
  Arm(Clock::now() + linger, SHUT_RD);
}

void ConnWatch::Detach() {
  if (table_) table_->Remove(this);
}

std::shared_ptr<ConnTable> ConnTable::Create(const Limits& limits) {
  std::shared_ptr<ConnTable> table(new ConnTable(limits));
  table->watchdog_ = std::thread([raw = table.get()] { raw->Watchdog(); });
  return table;
}

ConnTable::ConnTable(const Limits& limits) : limits_(limits), tick_(TickFor(limits)) {}

ConnTable::~ConnTable() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

std::size_t ConnTable::size() const {
  std::lock_guard lock(mu_);
  return watches_.size();
}

ConnTable::Admission ConnTable::Admit(int fd) {
  std::unique_ptr<ConnWatch> watch(new ConnWatch(shared_from_this(), fd));
  std::lock_guard lock(mu_);
  if (watches_.size() - leaving_ >= std::max<std::size_t>(limits_.max_connections, 1)) {
    if (leaving_ >= std::max<std::size_t>(limits_.max_closing, 1)) {
      watch->table_.reset();  // never attached
      return {nullptr, true};
    }
    if (!EvictOne()) {
      watch->table_.reset();
      // A connection being read is not yet known busy: the read may find its client gone,
      // which on a loaded machine is the usual end of a connection the client just closed.
      const bool read_pending = std::any_of(watches_.begin(), watches_.end(), [](ConnWatch* w) {
        return w->state() == ConnState::kReading;
      });
      return {nullptr, read_pending};
    }
  }
  watch->pos_ = watches_.insert(watches_.end(), watch.get());
  watch->attached_ = true;
  return {std::move(watch), false};
}

bool ConnTable::EvictOne() {
  ConnWatch* victim = nullptr;
  for (ConnWatch* w : watches_) {
    // A connection whose client has sent bytes nobody read yet is about to be served (it
    // waits for a worker, parked or not): closing it would lose a request already sent. The
    // state is looked at first so that busy connections cost no system call.
    if (w->state() == ConnState::kIdle && !HasUnreadInput(w->fd_) && w->life_.TryEvictIdle()) {
      victim = w;
      break;
    }
  }
  if (victim == nullptr) {
    for (ConnWatch* w : watches_) {
      if (w->life_.TryEvictEnding()) {
        victim = w;
        break;
      }
    }
  }
  if (victim == nullptr) return false;
  ++leaving_;
  ::shutdown(victim->fd_, SHUT_RDWR);
  return true;
}

void ConnTable::Remove(ConnWatch* watch) {
  std::lock_guard lock(mu_);
  if (!watch->attached_) return;
  watch->attached_ = false;
  // Eviction happens under this lock and is final, so the count stays exact.
  if (watch->Evicted()) --leaving_;
  watches_.erase(watch->pos_);
}

void ConnTable::Watchdog() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    wake_.wait_for(lock, tick_);
    if (stop_) break;
    const std::int64_t now = Ticks(Clock::now());
    for (ConnWatch* w : watches_) {
      std::int64_t due = w->deadline_.load(std::memory_order_acquire);
      if (due == 0 || due > now) continue;
      if (w->shut_how_.load(std::memory_order_relaxed) == SHUT_RDWR) {
        // A write blocked in the kernel makes progress without returning: the client taking
        // bytes since the last look counts as progress too.
        std::uint64_t mark = DeliveryMark(w->fd_);
        if (mark != w->delivery_mark_) {
          w->delivery_mark_ = mark;
          std::int64_t again = Ticks(Clock::now() + limits_.write);
          w->deadline_.compare_exchange_strong(due, again, std::memory_order_acq_rel);
          continue;
        }
      }
      // A connection that re-armed meanwhile made progress and keeps its new deadline.
      if (!w->deadline_.compare_exchange_strong(due, 0, std::memory_order_acq_rel)) continue;
      // An evicted connection is shut both ways already.
      if (!w->life_.DeadlinePassed()) continue;
      ::shutdown(w->fd_, w->shut_how_.load(std::memory_order_relaxed));
    }
  }
}

}  // namespace dirvane::http::internal

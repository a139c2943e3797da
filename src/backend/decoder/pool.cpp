#include "backend/decoder/pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <utility>

#include "backend/decoder/worker.h"
#include "backend/img/img.h"
#include "backend/log/log.h"
#include "backend/process/process.h"

namespace dirvane::decoder {

struct Pool::Worker {
  std::optional<process::Process> proc;
  int sock = -1;  // the server's end of the socket pair
  // Set when the worker must not be given another job: it failed mid-job, or its answer broke
  // the protocol.
  bool broken = false;
};

namespace {

bool Carries(const errors::Error& err, const errors::Error& which) {
  for (const errors::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == errors::Kind::kOther && e->message() == which.message()) return true;
  }
  return false;
}

errors::Error Wrapped(const std::string& reason, const errors::Error& which) {
  return errors::Error::Wrap(reason + ": " + which.message(), which);
}

// True when the worker's socket says it has gone (closed, or sent something unasked).
bool Ended(int sock) {
  pollfd pfd{sock, POLLIN, 0};
  return ::poll(&pfd, 1, 0) != 0;
}

// Reads the worker's first reply, which it sends once it has confined itself.
errors::Error AwaitReady(int sock, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ReplyHead head;
  DV_RETURN_IF_ERROR(ReadFull(sock, &head, sizeof head, deadline));
  DV_RETURN_IF_ERROR(CheckReplyHead(head));
  std::string text(head.length, '\0');
  DV_RETURN_IF_ERROR(ReadFull(sock, text.data(), text.size(), deadline));
  // A worker that cannot confine itself says why and ends.
  if (head.outcome != static_cast<std::uint32_t>(Outcome::kMade)) {
    return errors::Error::Message(log::Escape(text));
  }
  if (text != kReady) return errors::Error::Message("unexpected first reply");
  return {};
}

}  // namespace

bool IsPicture(std::string_view bytes) {
  using namespace std::string_view_literals;
  for (std::string_view magic :
       {"\xff\xd8\xff"sv, "\x89PNG\r\n\x1a\n"sv, "GIF8"sv, "II*\0"sv, "MM\0*"sv, "BM"sv}) {
    if (bytes.starts_with(magic)) return true;
  }
  return false;
}

bool IsDecodeFailure(const errors::Error& err) { return Carries(err, ErrDecodeFailed); }

Pool::Pool(PoolOptions options) : options_(std::move(options)), ready_(0) {}

errors::Result<std::shared_ptr<Pool>> Pool::Start(PoolOptions options) {
  if (options.workers < 1) return errors::Error::Message("at least one preview decoder is needed");
  if (options.executable.empty()) options.executable = "/proc/self/exe";
  std::shared_ptr<Pool> pool(new Pool(std::move(options)));
  // All started at once and then waited for: their start-up (the libraries' loading) overlaps.
  for (int i = 0; i < pool->options_.workers; ++i) {
    pool->workers_.push_back(std::make_unique<Worker>());
    DV_RETURN_IF_ERROR(pool->Launch(*pool->workers_.back()));
  }
  for (auto& worker : pool->workers_) {
    DV_RETURN_IF_ERROR(pool->Ready(*worker));
    pool->idle_.push_back(worker.get());
    pool->ready_.Release();
  }
  return pool;
}

Pool::~Pool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  replaced_.wait(lock, [this] { return replacing_ == 0; });
  for (auto& worker : workers_) Reap(*worker);
}

errors::Error Pool::Launch(Worker& worker) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return errors::Error::Host(errno, "socketpair", "");
  }
  process::ProcessSpec launch;
  launch.argv = {options_.executable, kWorkerCommand};
  // Nothing of the server's environment (tokens, paths of its secrets) is needed to decode.
  launch.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  launch.dir = "/";
  launch.stdin_descriptor = pair[1];
  launch.stdout_mode = process::Stdio::kNull;
  launch.stderr_mode = process::Stdio::kNull;
  auto started = process::Process::Start(launch);
  ::close(pair[1]);
  if (!started.ok()) {
    ::close(pair[0]);
    return started.error();
  }
  worker.proc.emplace(std::move(started).value());
  worker.sock = pair[0];
  worker.broken = false;
  return {};
}

errors::Error Pool::Spawn(Worker& worker) {
  DV_RETURN_IF_ERROR(Launch(worker));
  return Ready(worker);
}

errors::Error Pool::Ready(Worker& worker) {
  if (errors::Error err = AwaitReady(worker.sock, options_.timeout); !err.ok()) {
    Reap(worker);
    return errors::Error::Message("the preview decoder did not start: " + err.message());
  }
  log::Print("preview decoder started: pid " + std::to_string(worker.proc->pid()));
  return {};
}

void Pool::Reap(Worker& worker) {
  if (worker.sock >= 0) {
    ::close(worker.sock);
    worker.sock = -1;
  }
  if (worker.proc) {
    worker.proc->Signal(SIGKILL);
    int code = 0;
    errors::Error err = worker.proc->Wait(&code);
    log::Print("preview decoder ended: pid " + std::to_string(worker.proc->pid()) +
               (err.ok() ? std::string() : ", " + err.message()));
    worker.proc.reset();
  }
}

void Pool::GiveBack(Worker* worker) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(worker);
  }
  ready_.Release();
}

void Pool::ReplaceLater(Worker* worker) {
  {
    std::lock_guard lock(mu_);
    ++replacing_;
  }
  // Off the request path: the request that met the failure has its answer already.
  std::thread([this, worker] {
    Reap(*worker);
    bool stopping;
    {
      std::lock_guard lock(mu_);
      stopping = stopping_;
    }
    if (!stopping) {
      if (errors::Error err = Spawn(*worker); !err.ok()) {
        log::Print("can't start a preview decoder: " + err.message());
        worker->broken = true;
      }
      GiveBack(worker);
    }
    std::lock_guard lock(mu_);
    --replacing_;
    replaced_.notify_all();
  }).detach();
}

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), worker_(std::exchange(other.worker_, nullptr)) {}

Pool::Lease::~Lease() {
  if (pool_ == nullptr) return;
  if (worker_->broken) {
    pool_->ReplaceLater(worker_);
  } else {
    pool_->GiveBack(worker_);
  }
}

errors::Result<Pool::Lease> Pool::Acquire(const img::Context& ctx) {
  DV_RETURN_IF_ERROR(ready_.Acquire(ctx));
  std::lock_guard lock(mu_);
  Worker* worker = idle_.back();
  idle_.pop_back();
  return Lease(this, worker);
}

errors::Result<std::string> Pool::Make(Lease& lease, int fd, const Job& job) {
  Worker& worker = *lease.worker_;
  // A worker that retired or died while idle is replaced before its job, here: rare, and the
  // job would only fail on it.
  if (worker.broken || !worker.proc || Ended(worker.sock)) {
    Reap(worker);
    if (errors::Error err = Spawn(worker); !err.ok()) {
      worker.broken = true;
      return Wrapped(err.message(), ErrDecodeFailed);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  const pid_t pid = worker.proc->pid();
  auto fail = [&](const errors::Error& err) -> errors::Error {
    worker.broken = true;
    log::Print("preview decoder " + std::to_string(pid) + " is replaced: " + err.message());
    return Wrapped(err.message(), ErrDecodeFailed);
  };
  if (errors::Error err = SendJob(worker.sock, job, fd); !err.ok()) return fail(err);
  ReplyHead head;
  if (errors::Error err = ReadFull(worker.sock, &head, sizeof head, deadline); !err.ok()) {
    return fail(err);
  }
  if (errors::Error err = CheckReplyHead(head); !err.ok()) return fail(err);
  std::string payload(head.length, '\0');
  if (errors::Error err = ReadFull(worker.sock, payload.data(), payload.size(), deadline);
      !err.ok()) {
    return fail(err);
  }
  switch (static_cast<Outcome>(head.outcome)) {
    case Outcome::kMade:
      // Whatever a worker was made to do, what is served as its preview is a picture.
      if (!IsPicture(payload)) return fail(errors::Error::Message("the preview is no picture"));
      return payload;
    case Outcome::kUnsupported:
      return Wrapped(log::Escape(payload), img::ErrUnsupportedFormat);
    case Outcome::kTooLarge:
      return Wrapped(log::Escape(payload), img::ErrTooLarge);
    case Outcome::kFailed:
      break;
  }
  // A decoder that failed on a damaged file is where an exploit would have run: the worker
  // sees no other user's file after it.
  worker.broken = true;
  return Wrapped(log::Escape(payload), ErrDecodeFailed);
}

pid_t Pool::Lease::pid() const {
  return worker_ != nullptr && worker_->proc ? worker_->proc->pid() : -1;
}

}  // namespace dirvane::decoder

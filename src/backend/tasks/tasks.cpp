/*
 * Runs copy, move, delete, extract and compress operations as background tasks on a limited number
 * of worker threads and lets each user list, find and cancel their own. Registry::Start queues a
 * job, a worker takes the first one whose user is below the per-user limit, the operation reports
 * progress through its Task, and Finish sets the end state. Kept tasks are also saved to an
 * optional store, from which Recover rebuilds the list after a restart. Registry::mu_ may be held
 * while a Task's mu_ is taken, so code holding a Task's mu_ must not call back into a Registry
 * method that locks.
 */
#include "backend/tasks/tasks.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <utility>

#include "backend/jsoncodec/jsoncodec.h"
#include "backend/log/log.h"
#include "backend/strings/strings.h"

namespace dirvane::tasks {
namespace {

constexpr std::array<std::pair<Kind, std::string_view>, 5> kKindNames{{
    {Kind::kCopy, "copy"},
    {Kind::kMove, "move"},
    {Kind::kDelete, "delete"},
    {Kind::kExtract, "extract"},
    {Kind::kCompress, "compress"},
}};

// The stored names; kCancelling is stored as running, which a restart reads as interrupted.
constexpr std::array<std::pair<State, std::string_view>, 5> kStateNames{{
    {State::kRunning, "running"},
    {State::kDone, "done"},
    {State::kFailed, "failed"},
    {State::kCancelled, "cancelled"},
    {State::kInterrupted, "interrupted"},
}};

// Task IDs are unguessable, so one user cannot even probe for another's.
errors::Result<std::string> NewId() {
  // Twelve random bytes become an ID of 24 hex digits.
  std::array<unsigned char, 12> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return errors::Error::Message("failed to read random bytes");
  }
  // The explicit length matters because a random byte may be zero, which would end a C string
  // early.
  return strings::Hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// Unlike the wall clock, the steady clock does not jump when the system time is set. Its values
// serve only to measure intervals between snapshots and mean nothing after a restart.
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A missing, negative or non-integer value reads as 0. Both integer types are checked because
// Boost.JSON parses a number that fits into int64 as int64, even if it was written from an
// unsigned counter: 5 comes back signed, and only values above the int64 maximum come back
// unsigned.
std::uint64_t U64(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() > 0) return static_cast<std::uint64_t>(v->as_int64());
  return 0;
}

// A missing key and a value of another type both give the empty string, which FromStoredText then
// refuses for the ID, kind and state but accepts for the other texts.
std::string Text(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->as_string());
}

}  // namespace

std::string_view KindName(Kind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "";
}

std::optional<Kind> ParseKind(std::string_view name) {
  for (const auto& [k, n] : kKindNames) {
    if (n == name) return k;
  }
  return std::nullopt;
}

// ToJson takes its state from here too, so a task that is still stopping is shown as running until
// Finish settles it.
std::string_view StateName(State state) {
  if (state == State::kCancelling) return "running";
  for (const auto& [s, name] : kStateNames) {
    if (s == state) return name;
  }
  return "";
}

// The result is never kCancelling, since that state has no entry in the table.
std::optional<State> ParseState(std::string_view name) {
  for (const auto& [s, n] : kStateNames) {
    if (n == name) return s;
  }
  return std::nullopt;
}

// Defined by exclusion: a new state counts as finished, and so can expire or be forgotten, unless
// it is added here.
bool IsFinished(State state) { return state != State::kRunning && state != State::kCancelling; }

boost::json::value ToJson(const Record& r) {
  boost::json::object o;
  o["id"] = r.Id;
  o["kind"] = KindName(r.kind);
  o["state"] = StateName(r.state);
  o["source"] = r.Source;
  o["destination"] = r.Destination;
  o["entriesDone"] = r.EntriesDone;
  o["entriesTotal"] = r.EntriesTotal;
  o["bytesDone"] = r.BytesDone;
  o["bytesTotal"] = r.BytesTotal;
  o["error"] = r.Error;
  o["result"] = r.Result;
  o["started"] = strings::FormatRfc3339(r.Started);
  // A Finished of 0 means the task has not ended; it is sent as an empty text instead of a date in
  // 1970.
  o["finished"] = r.Finished == 0 ? std::string() : strings::FormatRfc3339(r.Finished);
  return o;
}

// Starts from the API form, adds the owner, which ToJson leaves out, and overwrites the two date
// texts with plain Unix seconds. FromStoredText needs them as numbers, because U64 would read a
// date text as 0.
std::string ToStoredText(const Record& r) {
  boost::json::value v = ToJson(r);
  boost::json::object& o = v.as_object();
  o["userID"] = r.UserID;
  o["started"] = r.Started;
  o["finished"] = r.Finished;
  return jsoncodec::SerializeUtf8(v);
}

errors::Result<Record> FromStoredText(std::string_view text) {
  DV_ASSIGN_OR_RETURN(boost::json::value v, jsoncodec::Parse(text));
  if (!v.is_object()) return errors::Error::Message("task record is not an object");
  const boost::json::object& o = v.as_object();
  Record r;
  r.Id = Text(o, "id");
  r.UserID = U64(o, "userID");
  std::optional<Kind> kind = ParseKind(Text(o, "kind"));
  std::optional<State> state = ParseState(Text(o, "state"));
  // Without an ID, a known kind and a known state the record is refused; other absent fields just
  // become 0 or empty.
  if (r.Id.empty() || !kind || !state) return errors::Error::Message("task record is damaged");
  r.kind = *kind;
  r.state = *state;
  r.Source = Text(o, "source");
  r.Destination = Text(o, "destination");
  r.EntriesDone = U64(o, "entriesDone");
  r.EntriesTotal = U64(o, "entriesTotal");
  r.BytesDone = U64(o, "bytesDone");
  r.BytesTotal = U64(o, "bytesTotal");
  r.Error = Text(o, "error");
  r.Result = Text(o, "result");
  r.Started = static_cast<std::int64_t>(U64(o, "started"));
  r.Finished = static_cast<std::int64_t>(U64(o, "finished"));
  return r;
}

// Members are initialised in the order the class declares them, not the order written here, so
// record_ has to be declared after those that read `record`, or they would read a moved-from
// value.
Task::Task(Record record, Registry* registry)
    : id_(record.Id),
      user_(record.UserID),
      registry_(registry),
      state_(record.state),
      entries_done_(record.EntriesDone),
      entries_total_(record.EntriesTotal),
      bytes_done_(record.BytesDone),
      bytes_total_(record.BytesTotal),
      last_snapshot_ns_(SteadyNanos()),
      record_(std::move(record)) {}

// The counters and the state live in atomics, so the copies inside record_ are stale and are
// overwritten here. Reporting progress therefore needs no lock.
Record Task::Snapshot() const {
  Record r;
  {
    std::lock_guard<std::mutex> lock(mu_);
    r = record_;
  }
  r.state = state();
  r.EntriesDone = entries_done_.load(std::memory_order_relaxed);
  r.EntriesTotal = entries_total_.load(std::memory_order_relaxed);
  r.BytesDone = bytes_done_.load(std::memory_order_relaxed);
  r.BytesTotal = bytes_total_.load(std::memory_order_relaxed);
  // Totals found as the work goes never trail what is done.
  if (r.EntriesTotal != 0) r.EntriesTotal = std::max(r.EntriesTotal, r.EntriesDone);
  if (r.BytesTotal != 0) r.BytesTotal = std::max(r.BytesTotal, r.BytesDone);
  return r;
}

// Gives false if the timeout passes first. Finish changes the state while holding mu_, so the
// change cannot slip between this check and the wait and lose the wake-up.
bool Task::WaitFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return finished_cv_.wait_for(lock, timeout, [this] { return IsFinished(state()); });
}

void Task::AddTotals(std::uint64_t entries, std::uint64_t bytes) {
  entries_total_.fetch_add(entries, std::memory_order_relaxed);
  bytes_total_.fetch_add(bytes, std::memory_order_relaxed);
}

void Task::AddDone(std::uint64_t entries, std::uint64_t bytes) {
  entries_done_.fetch_add(entries, std::memory_order_relaxed);
  bytes_done_.fetch_add(bytes, std::memory_order_relaxed);
  MaybeSnapshot();
}

// Limits saves to one per kSnapshotEvery. The constructor sets the first mark, so a task shorter
// than that interval writes no progress in between.
void Task::MaybeSnapshot() {
  const std::int64_t now = SteadyNanos();
  std::int64_t last = last_snapshot_ns_.load(std::memory_order_relaxed);
  const std::int64_t every = std::chrono::nanoseconds(kSnapshotEvery).count();
  if (now - last < every) return;
  // One reporter writes the snapshot; the others go on.
  if (!last_snapshot_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  PersistIfKept();
}

// From here on the task is stored. The first save happens at once, so even a task that has already
// finished gets a record.
void Task::Keep() {
  std::lock_guard<std::mutex> lock(persist_mu_);
  kept_ = true;
  registry_->Persist(Snapshot());
}

void Task::PersistIfKept() {
  // The snapshot is taken and saved under one lock. Otherwise a slow progress save could land
  // after the final one and overwrite the end state with an older one.
  std::lock_guard<std::mutex> lock(persist_mu_);
  if (kept_) registry_->Persist(Snapshot());
}

bool Task::kept() const {
  std::lock_guard<std::mutex> lock(persist_mu_);
  return kept_;
}

// True only for the call that moves the task from running to cancelling; a finished task keeps its
// state. The operation is not interrupted here, it has to notice the request itself.
bool Task::RequestCancel() {
  State expected = State::kRunning;
  return state_.compare_exchange_strong(expected, State::kCancelling, std::memory_order_acq_rel);
}

void Task::Finish(const errors::Result<std::string>& outcome) {
  const bool stopped = !outcome.ok() && fileutils::IsCancelled(outcome.error());
  {
    std::lock_guard<std::mutex> lock(mu_);
    record_.Finished = strings::NowUnix();
    if (outcome.ok()) {
      record_.Result = *outcome;
    } else if (!stopped) {
      record_.Error = outcome.error().message();
    }
    State expected = State::kRunning;
    const State from_running = outcome.ok() ? State::kDone : State::kFailed;
    // The exchange fails if RequestCancel got there first. For example, a copy that fails with a
    // disk error after a cancel request ends as cancelled, and the error text set above is cleared
    // again.
    if (!state_.compare_exchange_strong(expected, from_running, std::memory_order_acq_rel)) {
      // Cancelling: an operation that completed before it looked is done; any other end is
      // the stop that was asked for.
      state_.store(outcome.ok() ? State::kDone : State::kCancelled, std::memory_order_release);
      if (!outcome.ok()) record_.Error.clear();
    }
  }
  finished_cv_.notify_all();
  // Stopped because the server stops: the store keeps it running, and the next run shows it
  // interrupted, as after a crash.
  if (registry_->Stopping()) return;
  PersistIfKept();
}

Registry::Registry(std::shared_ptr<StorageBackend> store, std::size_t per_user,
                   std::size_t max_workers)
    : store_(std::move(store)), per_user_(per_user), max_workers_(max_workers) {}

Registry::~Registry() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so that a worker cannot test it, find it false and then miss the
    // notification below. Start refuses new tasks from here on, so no thread is added to workers_
    // during the joins.
    stopping_ = true;
    queue_.clear();
    // Tasks that have already finished are unaffected, since RequestCancel only changes a running
    // one.
    for (auto& [id, task] : tasks_) (void)task->RequestCancel();
  }
  queue_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

errors::Error Registry::Recover() {
  if (store_ == nullptr) return {};
  DV_ASSIGN_OR_RETURN(std::vector<Record> records, store_->All());
  const std::int64_t now = strings::NowUnix();
  for (Record& r : records) {
    // An unfinished record belongs to an earlier run, and nothing is left to carry it on. Its end
    // is set to now, so it stays listed for the full kKeepFinishedSeconds.
    if (!IsFinished(r.state)) {
      r.state = State::kInterrupted;
      r.Finished = now;
      DV_RETURN_IF_ERROR(store_->Save(r));
    } else if (r.Finished + kKeepFinishedSeconds < now) {
      DV_RETURN_IF_ERROR(store_->Delete(r.Id));
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::string id = r.Id;
    auto task = std::make_shared<Task>(std::move(r), this);
    task->kept_ = true;
    // No entry is made in order_, so List gives recovered tasks the sequence number 0.
    tasks_[id] = std::move(task);
  }
  return {};
}

errors::Result<std::shared_ptr<Task>> Registry::Start(std::uint64_t user, Kind kind,
                                                      std::string source, std::string destination,
                                                      Operation op) {
  // Has to come before the lock below, because DropExpired takes mu_ itself and a std::mutex
  // cannot be locked twice by one thread.
  DropExpired();
  Record r;
  DV_ASSIGN_OR_RETURN(r.Id, NewId());
  r.UserID = user;
  r.kind = kind;
  r.Source = std::move(source);
  r.Destination = std::move(destination);
  r.Started = strings::NowUnix();
  auto task = std::make_shared<Task>(r, this);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return errors::Error::Message("the server is stopping");
    tasks_[r.Id] = task;
    order_[r.Id] = ++started_;
    // The job shares ownership of the task, so the task outlives its removal from tasks_. A task
    // cancelled while queued keeps its place; when a worker reaches it, the operation is skipped
    // and it finishes as cancelled.
    queue_.push_back({user, [task, op = std::move(op)] {
                        errors::Result<std::string> outcome =
                            task->Cancelled()
                                ? errors::Result<std::string>(fileutils::Cancelled("start", ""))
                                : op(*task);
                        task->Finish(outcome);
                      }});
    // A worker for it when none waits, unless its user's own tasks hold it back anyway.
    if (idle_ == 0 && workers_.size() < max_workers_ && Runnable() != queue_.end()) {
      workers_.emplace_back([this] { Work(); });
    }
  }
  queue_cv_.notify_all();
  return task;
}

std::vector<Record> Registry::List(std::uint64_t user) {
  DropExpired();
  std::vector<std::pair<std::uint64_t, Record>> found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, task] : tasks_) {
      if (task->user() != user) continue;
      auto seq = order_.find(id);
      found.emplace_back(seq == order_.end() ? 0 : seq->second, task->Snapshot());
    }
  }
  // Seconds alone do not order tasks started in the same second.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.second.Started != b.second.Started) return a.second.Started > b.second.Started;
    if (a.first != b.first) return a.first > b.first;
    return a.second.Id > b.second.Id;
  });
  std::vector<Record> out;
  out.reserve(found.size());
  for (auto& [seq, record] : found) out.push_back(std::move(record));
  return out;
}

std::shared_ptr<Task> Registry::Find(std::uint64_t user, const std::string& id) {
  DropExpired();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(id);
  // Another user's task gives the same answer as an unknown ID, so its existence is not revealed.
  if (it == tasks_.end() || it->second->user() != user) return nullptr;
  return it->second;
}

// The effect depends on the state: an unfinished task is asked to stop and stays listed, a
// finished one is removed from memory and store. False means only that the user has no such task.
bool Registry::CancelOrForget(std::uint64_t user, const std::string& id) {
  std::shared_ptr<Task> task = Find(user, id);
  if (task == nullptr) return false;
  if (task->RequestCancel() || task->state() == State::kCancelling) return true;
  if (!IsFinished(task->state())) return true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.erase(id);
    order_.erase(id);
  }
  if (store_ != nullptr && task->kept()) {
    // The task is already gone from memory, so a failed delete is logged and not reported to the
    // caller.
    if (errors::Error err = store_->Delete(id); !err.ok()) log::Print(err.message());
  }
  return true;
}

bool Registry::Stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

void Registry::Persist(const Record& record) {
  if (store_ == nullptr) return;
  // Progress is worth keeping, not worth failing the task for.
  if (errors::Error err = store_->Save(record); !err.ok()) {
    log::Print("failed to store task " + record.Id + ": " + err.message());
  }
}

void Registry::DropExpired() {
  const std::int64_t now = strings::NowUnix();
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      Record r = it->second->Snapshot();
      // The state has to be tested as well, because a running task has a Finished of 0 and would
      // look long expired.
      if (IsFinished(r.state) && r.Finished + kKeepFinishedSeconds < now) {
        gone.push_back(it->first);
        order_.erase(it->first);
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (store_ == nullptr) return;
  // Done after the lock is released, so slow storage does not hold up the other callers. Errors
  // are ignored; a record left behind is deleted by a later Recover.
  for (const std::string& id : gone) (void)store_->Delete(id);
}

// Finds the oldest queued job whose user is below the limit; mu_ must be held. With per_user_ at
// 2, a user with two running jobs is passed over and a later job of another user goes first.
std::deque<Registry::Queued>::iterator Registry::Runnable() {
  return std::find_if(queue_.begin(), queue_.end(), [this](const Queued& q) {
    auto it = running_.find(q.user);
    return it == running_.end() || it->second < per_user_;
  });
}

void Registry::Work() {
  for (;;) {
    Queued next;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      queue_cv_.wait(lock, [this] { return stopping_ || Runnable() != queue_.end(); });
      --idle_;
      if (stopping_) return;
      auto it = Runnable();
      next = std::move(*it);
      queue_.erase(it);
      // Counted under the same lock as the choice, so two workers cannot both take a user's last
      // free place.
      ++running_[next.user];
    }
    // Runs without mu_, since the job ends in Task::Finish, which locks it through Stopping.
    next.job();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Dropping the entry at zero keeps the map limited to users with a job running.
      if (--running_[next.user] == 0) running_.erase(next.user);
    }
    // A task of the same user may have waited for this one's place.
    queue_cv_.notify_all();
  }
}

}  // namespace dirvane::tasks

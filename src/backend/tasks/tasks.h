// Long file operations as tasks: copies, moves, removals, extractions and compressions that
// run on a small pool of workers while their users look at their progress, can be cancelled,
// and outlive the request that started them. The registry keeps each user's tasks (running
// ones, and finished ones for an hour) and writes their records to a store, so a restart
// shows what was running then as interrupted. Nothing here knows of HTTP.
#ifndef DIRVANE_BACKEND_TASKS_TASKS_H_
#define DIRVANE_BACKEND_TASKS_TASKS_H_

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/fileutils/progress.h"

namespace dirvane::tasks {

// Tasks of one user that run at once; more of theirs wait in line. Copies and extractions
// are bound by the disk, where a few at once already keep it busy and more only make each one
// slower. Other users' tasks do not wait behind them: a worker is added for those.
inline constexpr std::size_t kPerUser = 4;
// Workers of the whole registry at most, made as tasks need them; beyond, tasks wait in line.
inline constexpr std::size_t kMaxWorkers = 32;
// How often a running task's progress is written to the store: often enough that a restart
// shows about how far it got, rarely enough that the store is no part of its cost.
inline constexpr std::chrono::seconds kSnapshotEvery{2};
// How long a finished task stays listed, for a user who comes back to see how it ended.
inline constexpr std::int64_t kKeepFinishedSeconds = 3600;

enum class Kind { kCopy, kMove, kDelete, kExtract, kCompress };
// "copy", "move", "delete", "extract", "compress".
std::string_view KindName(Kind kind);
std::optional<Kind> ParseKind(std::string_view name);

// A task's life. Only these transitions happen, each by one compare-and-swap:
//
//   from         to            taken by
//   kRunning     kCancelling   a client asking to cancel (Cancel)
//   kRunning     kDone         the worker, the operation having succeeded
//   kRunning     kFailed       the worker, the operation having failed
//   kCancelling  kCancelled    the worker, the operation having stopped (or failed meanwhile)
//   kCancelling  kDone         the worker, the operation having finished before it looked
//
// kInterrupted is never reached in memory: it is how a record left running by an earlier run
// of the server is read back. A cancelling task is still shown as running.
enum class State : std::uint8_t { kRunning, kCancelling, kDone, kFailed, kCancelled, kInterrupted };
// The state as the API names it ("running" for kCancelling as well).
std::string_view StateName(State state);
std::optional<State> ParseState(std::string_view name);
bool IsFinished(State state);

// What a task is and how far it got, as listed and stored.
struct Record {
  std::string Id;
  std::uint64_t UserID = 0;
  Kind kind = Kind::kCopy;
  State state = State::kRunning;
  std::string Source;       // the user's path; for a compression the first item
  std::string Destination;  // the user's path, or ""
  std::uint64_t EntriesDone = 0;
  std::uint64_t EntriesTotal = 0;  // 0 while unknown
  std::uint64_t BytesDone = 0;
  std::uint64_t BytesTotal = 0;  // 0 while unknown
  std::string Error;             // the failure's message
  std::string Result;            // the path the task made, or ""
  std::int64_t Started = 0;      // Unix seconds
  std::int64_t Finished = 0;     // Unix seconds; 0 while running
};

// The record as the API answers it (times in RFC 3339, no owner).
boost::json::value ToJson(const Record& record);
// The record as the store keeps it (with its owner), and back.
std::string ToStoredText(const Record& record);
errors::Result<Record> FromStoredText(std::string_view text);

// Where records are kept between runs.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual errors::Result<std::vector<Record>> All() = 0;
  virtual errors::Error Save(const Record& record) = 0;
  virtual errors::Error Delete(const std::string& id) = 0;
};

class Registry;

// One task, shared by the worker that runs it and the requests that look at it. The operation
// reports through the fileutils::Progress it is.
class Task : public fileutils::Progress {
 public:
  Task(Record record, Registry* registry);

  Record Snapshot() const;
  State state() const { return state_.load(std::memory_order_acquire); }
  std::uint64_t user() const { return user_; }
  const std::string& id() const { return id_; }

  // Waits until the task has finished or `timeout` passed; true when it finished.
  bool WaitFinished(std::chrono::milliseconds timeout) const;
  // Writes the task to the store from now on: its record now, its progress now and then, and
  // its end. Until then it lives in memory only, so an operation that ends at once costs the
  // store nothing.
  void Keep();

  void AddTotals(std::uint64_t entries, std::uint64_t bytes) override;
  void AddDone(std::uint64_t entries, std::uint64_t bytes) override;
  bool Cancelled() const override { return state() == State::kCancelling; }

 private:
  friend class Registry;
  // kRunning -> kCancelling; false when the task was not running.
  bool RequestCancel();
  // The worker's end of the task with the operation's outcome.
  void Finish(const errors::Result<std::string>& outcome);
  // Writes the progress when the last snapshot is old enough.
  void MaybeSnapshot();
  // Writes the record as it is now, once the task is kept.
  void PersistIfKept();
  bool kept() const;

  const std::string id_;
  const std::uint64_t user_;
  Registry* const registry_;
  std::atomic<State> state_;
  std::atomic<std::uint64_t> entries_done_{0}, entries_total_{0}, bytes_done_{0}, bytes_total_{0};
  std::atomic<std::int64_t> last_snapshot_ns_{0};
  // Taken around every write to the store, each of a snapshot taken under it, so the last
  // write is never older than one before it.
  mutable std::mutex persist_mu_;
  bool kept_ = false;      // guarded by persist_mu_
  mutable std::mutex mu_;  // guards record_'s other members and finished_cv_'s wait
  mutable std::condition_variable finished_cv_;
  Record record_;
};

class Registry {
 public:
  // The operation a task runs; it answers the path it made ("" for none). It reports its
  // progress to the task and stops, cleaning up after itself, when the task says Cancelled.
  using Operation = std::function<errors::Result<std::string>(Task& task)>;

  // `store` may be null: tasks then live in memory only. At most `per_user` tasks of one user
  // run at once, on at most `max_workers` workers.
  explicit Registry(std::shared_ptr<StorageBackend> store, std::size_t per_user = kPerUser,
                    std::size_t max_workers = kMaxWorkers);
  // Asks running tasks to stop and waits for the workers; queued ones are left as they were
  // stored, running, so the next run shows them interrupted.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Reads the stored records: one left running by an earlier run becomes interrupted, one
  // finished more than an hour ago is dropped.
  errors::Error Recover();

  // Queues `op` as a new task of `user`.
  errors::Result<std::shared_ptr<Task>> Start(std::uint64_t user, Kind kind, std::string source,
                                              std::string destination, Operation op);
  // The user's tasks, newest first.
  std::vector<Record> List(std::uint64_t user);
  // The user's task `id`; null for an unknown id or another user's.
  std::shared_ptr<Task> Find(std::uint64_t user, const std::string& id);
  // Cancels the user's running task `id`, or forgets a finished one; false when there is no
  // such task of this user.
  bool CancelOrForget(std::uint64_t user, const std::string& id);

 private:
  friend class Task;
  void Persist(const Record& record);
  bool Stopping();
  void DropExpired();
  void Work();

  std::shared_ptr<StorageBackend> store_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Task>> tasks_;  // guarded by mu_
  // The order tasks were started in this run, newest highest; records of earlier runs are 0.
  std::map<std::string, std::uint64_t> order_;  // guarded by mu_
  std::uint64_t started_ = 0;                   // guarded by mu_
  struct Queued {
    std::uint64_t user;
    std::function<void()> job;
  };
  // The first queued task whose user may run one more; queue_.end() when none may.
  std::deque<Queued>::iterator Runnable();

  const std::size_t per_user_;
  const std::size_t max_workers_;
  std::deque<Queued> queue_;                      // guarded by mu_
  std::map<std::uint64_t, std::size_t> running_;  // tasks running per user; guarded by mu_
  std::size_t idle_ = 0;                          // workers waiting; guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  std::condition_variable queue_cv_;
  std::vector<std::thread> workers_;  // guarded by mu_ until stopping_
};

}  // namespace dirvane::tasks

#endif  // DIRVANE_BACKEND_TASKS_TASKS_H_

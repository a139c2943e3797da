// The SQLite file behind the store: its process lock, a pool of connections with cached
// prepared statements, and read and write transactions over them. Only the back ends of this
// package use it.
#ifndef DIRVANE_BACKEND_STORAGE_KVSTORE_INTERNAL_DATABASE_H_
#define DIRVANE_BACKEND_STORAGE_KVSTORE_INTERNAL_DATABASE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/storage/kvstore/internal/change_watch.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dirvane::storage::kvstore {

// One prepared statement borrowed from a connection's cache for one use; reset and unbound
// when it goes out of scope, so the cached statement is ready for the next caller.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Parameters are numbered from 1.
  Stmt& Bind(int index, std::string_view text);
  Stmt& Bind(int index, std::int64_t number);

  // Advances to the next row: true when there is one, false when the statement is done.
  errors::Result<bool> Step();
  // Steps until done.
  errors::Error Run();

  // The extended result code of the last failed step (SQLITE_CONSTRAINT_UNIQUE, ...).
  int last_code() const { return last_code_; }

  std::string ColumnText(int column) const;
  std::int64_t ColumnInt64(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int last_code_ = 0;
};

// One SQLite connection. A connection is used by one thread at a time: the pool hands it out
// and takes it back.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // A statement from this connection's cache, prepared on first use.
  errors::Result<Stmt> Prepare(std::string_view sql);
  // Runs statements that take no parameters and whose rows are not needed.
  errors::Error Exec(const char* sql);

  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// The open database: the exclusive lock on the file and the connection pool. Reads run
// concurrently; writers of this process queue on SQLite's write lock through the busy timeout.
class Database {
 public:
  using TxnFn = std::function<errors::Error(Conn&)>;

  static errors::Result<std::shared_ptr<Database>> Open(const std::string& path,
                                                        std::chrono::milliseconds lock_timeout);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs `fn`, which reads with a single statement, in that statement's own implicit read
  // transaction (every read of the back ends is one SELECT; an explicit BEGIN/COMMIT around it
  // would double the work of the reads each request makes).
  errors::Error Read(const TxnFn& fn);
  // Runs `fn` in a write transaction that holds the write lock from the start, so it never has
  // to upgrade a stale snapshot. An error from `fn` rolls everything back.
  errors::Error Write(const TxnFn& fn);
  // Runs `fn` as Write does, but commits without waiting for the disk: the commit is durable
  // once a later one or a checkpoint syncs the log, so a power cut may lose it, never the
  // database's integrity. Only for records the sweep can make whole again after such a loss.
  errors::Error WriteRelaxed(const TxnFn& fn);

  const std::string& path() const { return path_; }

  // A number that changes whenever the database may have been written, by this process or by
  // another one (a hand-made edit while the server runs); empty when that cannot be told.
  // Readers compare it to decide whether what they decoded earlier still holds, without a
  // read transaction: every read transaction locks the shared-memory index, which all threads
  // of the process contend for.
  std::optional<std::uint64_t> ChangeStamp() const;
  // The change stamp, unless another process holds the write lock: its commit becomes
  // visible to readers when it updates the shared-memory index, which sends no change event,
  // so what is read during its write may be overtaken without the stamp moving. Costs a few
  // system calls; for the moment before a read whose result is to be kept.
  std::optional<std::uint64_t> StampToKeep();

 private:
  Database(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}

  errors::Result<std::unique_ptr<Conn>> Acquire();
  void Release(std::unique_ptr<Conn> conn);
  errors::Error InTransaction(const char* begin, const TxnFn& fn, bool relaxed = false);

  const std::string path_;  // absolute, as SQLite is given it
  const int lock_fd_;       // holds the flock(2); closed after every connection
  // Transactions of this process ended (committed or not), part of every change stamp.
  std::atomic<std::uint64_t> transactions_{0};
  std::unique_ptr<ChangeWatch> watch_;  // null where the kernel offers no file change events
  // The shared-memory index's file, held open to test its write lock. Never closed while
  // connections may use the same file: closing any descriptor of a file drops every POSIX
  // lock the process holds on it, SQLite's included.
  std::mutex shm_mu_;
  int shm_fd_ = -1;  // guarded by shm_mu_

  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

// Opens a new connection to an existing file, configured for this store.
errors::Result<std::unique_ptr<Conn>> OpenConn(const std::string& path);

// The connection's current error as a value carrying SQLite's message.
errors::Error SqliteError(sqlite3* db);

}  // namespace dirvane::storage::kvstore

#endif  // DIRVANE_BACKEND_STORAGE_KVSTORE_INTERNAL_DATABASE_H_

#include "backend/storage/kvstore/internal/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

namespace dirvane::storage::kvstore {

namespace {

// Writers of this process wait this long for each other before a write fails as busy. Other
// processes never get that far: they are kept out by the file lock.
constexpr int kBusyTimeoutMs = 5000;
constexpr auto kLockPoll = std::chrono::milliseconds(15);
// Connections kept open between bursts; more are opened on demand and closed when returned.
// Every request reads the settings and its user, so under load as many connections are busy as
// requests are in flight; reopening one (and re-reading the schema) costs more than keeping it.
// Requests in flight are about as many as the server's workers, a few per processor, unless
// clients stall them; each idle connection keeps its page cache (SQLite's default, up to
// 2 MiB, and never more than the database), so a burst of stalled clients must not leave
// hundreds of them behind.
constexpr std::size_t kMaxIdle = 64;

// SQLite's memory statistics take one process-wide lock on every allocation, which the
// request threads would contend for; nothing here reads those statistics.
void ConfigureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS config(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS User(
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS Link(
  hash TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  expire INTEGER NOT NULL,
  value TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS Link_path ON Link(path);
CREATE INDEX IF NOT EXISTS Link_user_id ON Link(user_id);
CREATE TABLE IF NOT EXISTS UserPassword(
  user_id INTEGER PRIMARY KEY,
  changed_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS Trash(
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  top TEXT NOT NULL,
  is_dir INTEGER NOT NULL,
  size INTEGER NOT NULL,
  deleted INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS Trash_user_id ON Trash(user_id);
CREATE TABLE IF NOT EXISTS Version(
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  top TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  trash_id TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS Version_path ON Version(path);
CREATE TABLE IF NOT EXISTS Task(
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS DavProp(
  path TEXT NOT NULL,
  ns TEXT NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(path, ns, name));
CREATE TABLE IF NOT EXISTS DavLock(
  token TEXT PRIMARY KEY,
  root TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  exclusive INTEGER NOT NULL,
  infinite INTEGER NOT NULL,
  owner TEXT NOT NULL,
  expires INTEGER NOT NULL,
  lock_null INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS Upload(
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  value TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS Upload_user_id ON Upload(user_id);
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO meta(key, value) VALUES
  ('version', '1'),
  ('User.encoding', 'json'),
  ('Link.encoding', 'json')
  ON CONFLICT(key) DO NOTHING;
)sql";

// Takes the exclusive lock on `fd`, polling until `timeout` has passed.
errors::Error LockFile(int fd, const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return errors::Error::Host(err, "flock", path);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return errors::Error::Message("timeout: database " + path + " is locked by another process");
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kLockPoll, deadline - now));
  }
}

}  // namespace

errors::Error SqliteError(sqlite3* db) { return errors::Error::Message(sqlite3_errmsg(db)); }

// --- Stmt ---

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), last_code_(other.last_code_) {}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Stmt& Stmt::Bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && last_code_ == 0) last_code_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int index, std::int64_t number) {
  int rc = sqlite3_bind_int64(stmt_, index, number);
  if (rc != SQLITE_OK && last_code_ == 0) last_code_ = rc;
  return *this;
}

errors::Result<bool> Stmt::Step() {
  // A failed bind would otherwise run the statement with a NULL in its place.
  if (last_code_ != 0) return errors::Error::Message(sqlite3_errstr(last_code_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  last_code_ = rc;
  return SqliteError(db_);
}

errors::Error Stmt::Run() {
  for (;;) {
    DV_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return {};
  }
}

std::string Stmt::ColumnText(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Stmt::ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

// --- Conn ---

Conn::~Conn() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

errors::Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) return Stmt(db_, it->second);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    return SqliteError(db_);
  }
  cache_.emplace(std::string(sql), stmt);
  return Stmt(db_, stmt);
}

errors::Error Conn::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  errors::Error err = message != nullptr ? errors::Error::Message(message) : SqliteError(db_);
  sqlite3_free(message);
  return err;
}

errors::Result<std::unique_ptr<Conn>> OpenConn(const std::string& path) {
  ConfigureSqliteOnce();
  sqlite3* raw = nullptr;
  // No SQLITE_OPEN_CREATE: the file was created, with its mode, before SQLite saw it.
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto conn = std::make_unique<Conn>(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return errors::Error::Message(sqlite3_errstr(rc));
    return SqliteError(raw);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return conn;
}

// --- Database ---

errors::Result<std::shared_ptr<Database>> Database::Open(const std::string& path,
                                                         std::chrono::milliseconds lock_timeout) {
  // SQLite gets an absolute name so that a relative one can never be read as a URI.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return errors::Error::Host(ec.value(), "open", path);

  const int fd = ::open(absolute.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Error::FromErrno("open", path);
  if (errors::Error err = LockFile(fd, path, lock_timeout)) {
    ::close(fd);
    return err;
  }
  // From here on the destructor closes the connections and then releases the lock.
  std::shared_ptr<Database> db(new Database(absolute.string(), fd));
  db->watch_ = ChangeWatch::Open(db->path_);

  DV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, OpenConn(db->path_));
  // Reading the schema is the first access to the file: one that is not a database fails here,
  // before the journal mode or the schema could write anything to it.
  DV_RETURN_IF_ERROR(conn->Exec("SELECT count(*) FROM sqlite_master"));
  DV_RETURN_IF_ERROR(conn->Exec("PRAGMA journal_mode=WAL"));
  db->Release(std::move(conn));

  DV_RETURN_IF_ERROR(db->Write([](Conn& c) { return c.Exec(kSchema); }));
  return db;
}

Database::~Database() {
  {
    std::lock_guard lock(mu_);
    idle_.clear();
  }
  // Only now: SQLite's own POSIX locks on the file would go with any descriptor of ours that
  // closed while its connections were still open.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (shm_fd_ >= 0) ::close(shm_fd_);
}

errors::Result<std::unique_ptr<Conn>> Database::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  return OpenConn(path_);
}

void Database::Release(std::unique_ptr<Conn> conn) {
  // A connection left inside a transaction would hold its snapshot or the write lock for the
  // next caller; close it instead.
  if (sqlite3_get_autocommit(conn->raw()) == 0) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

errors::Error Database::InTransaction(const char* begin, const TxnFn& fn, bool relaxed) {
  DV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Acquire());
  // The level can change only outside a transaction; every other commit keeps FULL, so a
  // connection whose level could not be put back is not given back.
  auto give_back = [&] {
    if (!relaxed || !conn->Exec("PRAGMA synchronous=FULL")) Release(std::move(conn));
  };
  errors::Error err = relaxed ? conn->Exec("PRAGMA synchronous=NORMAL") : errors::Error();
  if (!err) err = conn->Exec(begin);
  if (err) {
    give_back();
    return err;
  }
  try {
    err = fn(*conn);
  } catch (const std::exception& e) {
    err = errors::Error::Message(e.what());
  }
  if (!err) err = conn->Exec("COMMIT");
  if (err && sqlite3_get_autocommit(conn->raw()) == 0) (void)conn->Exec("ROLLBACK");
  transactions_.fetch_add(1, std::memory_order_release);
  give_back();
  return err;
}

errors::Error Database::Read(const TxnFn& fn) {
  DV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Acquire());
  errors::Error err;
  try {
    err = fn(*conn);
  } catch (const std::exception& e) {
    err = errors::Error::Message(e.what());
  }
  Release(std::move(conn));
  return err;
}

errors::Error Database::Write(const TxnFn& fn) { return InTransaction("BEGIN IMMEDIATE", fn); }

errors::Error Database::WriteRelaxed(const TxnFn& fn) {
  return InTransaction("BEGIN IMMEDIATE", fn, /*relaxed=*/true);
}

std::optional<std::uint64_t> Database::StampToKeep() {
  const std::optional<std::uint64_t> stamp = ChangeStamp();
  if (!stamp) return std::nullopt;
  // The write lock of a database in WAL mode is byte 120 of the "-shm" file.
  constexpr off_t kWriteLockByte = 120;
  std::lock_guard lock(shm_mu_);
  struct stat held {};
  if (shm_fd_ >= 0 && (::fstat(shm_fd_, &held) != 0 || held.st_nlink == 0)) {
    // The file was removed when every connection to it closed, ours too: nothing of this
    // process locks the old one any more.
    ::close(shm_fd_);
    shm_fd_ = -1;
  }
  if (shm_fd_ < 0) {
    shm_fd_ = ::open((path_ + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
    if (shm_fd_ < 0) return std::nullopt;
  }
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kWriteLockByte;
  probe.l_len = 1;
  if (::fcntl(shm_fd_, F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK) return std::nullopt;
  return stamp;
}

std::optional<std::uint64_t> Database::ChangeStamp() const {
  if (watch_ == nullptr) return std::nullopt;
  // This process's transactions are counted apart: the kernel's event for a commit of ours
  // may come after the commit's caller has already moved on to a read.
  const std::uint64_t ours = transactions_.load(std::memory_order_acquire);
  const std::optional<std::uint64_t> theirs = watch_->Generation();
  if (!theirs) return std::nullopt;
  return *theirs << 32 | (ours & 0xffffffff);
}

}  // namespace dirvane::storage::kvstore

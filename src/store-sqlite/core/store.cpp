/*
 * Runs bodies of work on one of two kinds of connection: the handle's own one, which sets up the
 * schema and carries external transactions, and fresh ones that are drawn from a small idle list
 * and go back to it. Autocommit on the own connection is the only sign of an external transaction;
 * no separate flag exists. A write keeps the store lock from that test until its body and commit
 * are done, so no other thread can begin or end an external transaction in between. A read keeps
 * the lock only when it joins such a transaction.
 */
#include "store-sqlite/core/store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "json/error_text.h"
#include "store-sqlite/core/diagnostics.h"
#include "store-sqlite/core/schema.h"

namespace marnivole {

// The state behind all copies of a handle. Where both locks are needed, lock is taken first and
// idle_lock inside it, as a write does through acquire() and release(); taking them the other way
// round could deadlock.
struct SqliteStore::Shared {
  Shared(std::string path_in, std::unique_ptr<SqliteConnection> conn_in, SqliteStoreOptions options)
      : path(std::move(path_in)),
        conn(std::move(conn_in)),
        clock(std::move(options.clock)),
        idle_limit(options.idle_connections),
        pid(::getpid()) {}

  ~Shared() {
    // Members are destroyed after this body, so conn is still open here and its handle can be
    // reported.
    if (sqlite_diagnostics_enabled()) {
      std::lock_guard<std::mutex> guard(lock);
      sqlite_close_diagnostic(conn->handle(), path);
    }
  }

  // A fresh connection: an idle one of this process, or a new one.
  DatabaseResult<std::unique_ptr<SqliteConnection>> acquire() {
    // A SQLite connection must not be used across fork(), so a child skips the idle list and opens
    // its own.
    if (::getpid() == pid) {
      std::lock_guard<std::mutex> guard(idle_lock);
      if (!idle.empty()) {
        std::unique_ptr<SqliteConnection> reused = std::move(idle.back());
        idle.pop_back();
        return reused;
      }
    }
    // The idle lock is already dropped here, so a slow open does not hold up threads that return
    // connections.
    return configured_connection(path);
  }

  // Keeps a fresh connection for reuse when it holds nothing: no
  // transaction, no statement between step and reset. Otherwise closes it.
  // The process is not asked again: acquire() never hands out an idle
  // connection in a process other than the one that opened the store, so
  // one kept by a forked child is never used.
  void release(std::unique_ptr<SqliteConnection> fresh) {
    if (fresh == nullptr || !fresh->autocommit() || !fresh->all_statements_reset()) return;
    std::lock_guard<std::mutex> guard(idle_lock);
    // With a limit of 4, a fifth connection coming back is closed instead of kept; with 0 the test
    // is never true and nothing is kept.
    if (idle.size() < idle_limit) idle.push_back(std::move(fresh));
  }

  const std::string path;
  std::mutex lock;  // the store lock, around conn
  const std::unique_ptr<SqliteConnection> conn;
  const StoreClock clock;

  std::mutex idle_lock;
  std::vector<std::unique_ptr<SqliteConnection>> idle;
  const std::size_t idle_limit;
  const pid_t pid;
};

namespace {

constexpr const char* kSavepoint = "SAVEPOINT _native_sp";
constexpr const char* kRollbackToSavepoint = "ROLLBACK TO _native_sp";
constexpr const char* kReleaseSavepoint = "RELEASE _native_sp";

void discard(DatabaseResult<void>) {}

// One transaction statement, prepared once per connection.
DatabaseResult<void> statement(SqliteConnection& conn, const char* sql) {
  auto done = conn.execute(sql);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Cleanup after an error inside a savepoint: roll back to it and, when that
// worked, release it; errors discarded.
void unwind_savepoint(SqliteConnection& conn) {
  // ROLLBACK TO undoes the writes but leaves the savepoint on the stack, so a RELEASE must follow
  // to remove it.
  if (statement(conn, kRollbackToSavepoint)) discard(statement(conn, kReleaseSavepoint));
}

void rollback_if_open(SqliteConnection& conn) {
  // After some errors SQLite has already rolled back by itself; a second ROLLBACK would only fail,
  // hence the test.
  if (!conn.autocommit()) discard(statement(conn, "ROLLBACK"));
}

}  // namespace

DatabaseResult<void> run_in_savepoint(SqliteConnection& conn, FunctionRef<DatabaseResult<void>()> body) {
  // Outside a transaction a SAVEPOINT would open one of its own, so the body runs bare, and
  // statements it completed before an error stay. Inside one, a failed body is undone alone and
  // the surrounding transaction can go on.
  if (conn.autocommit()) return body();
  if (auto begun = statement(conn, "SAVEPOINT marnivole_step"); !begun) return begun;
  DatabaseResult<void> outcome = body();
  if (outcome) return statement(conn, "RELEASE marnivole_step");
  auto undone = statement(conn, "ROLLBACK TO marnivole_step");
  if (undone) undone = statement(conn, "RELEASE marnivole_step");
  // The step's writes may still be in the transaction when the undo fails, so the answer carries
  // both texts instead of the body's error alone.
  if (!undone) {
    return std::unexpected(sqlite_engine_error(
        error_text("{}; rollback failed: {}", {outcome.error().display(), undone.error().display()})));
  }
  return outcome;
}

DatabaseResult<void> SqliteUnitOfWork::savepoint(FunctionRef<DatabaseResult<void>()> body) {
  return run_in_savepoint(conn_, body);
}

DatabaseResult<SqliteStore> SqliteStore::open(std::string path, SqliteStoreOptions options) {
  // SQLite creates a missing file but not its directory, so this comes before the connection.
  // Shared is built only after all three steps succeed, so a failed open never reaches ~Shared.
  if (auto made = prepare_database_path(path); !made) return std::unexpected(std::move(made.error()));
  auto conn = configured_connection(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto schema = initialize_schema(**conn); !schema) return std::unexpected(std::move(schema.error()));
  return SqliteStore(std::make_shared<Shared>(std::move(path), std::move(*conn), std::move(options)));
}

const std::string& SqliteStore::path() const noexcept { return shared_->path; }

const StoreClock& SqliteStore::clock() const noexcept { return shared_->clock; }

DatabaseResult<void> SqliteStore::write_transaction(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) {
  return immediate_transaction([&](SqliteUnitOfWork& uow) { return body(uow); });
}

DatabaseResult<void> SqliteStore::read(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) {
  return sqlite_read([&](SqliteUnitOfWork& uow) { return body(uow); });
}

// The store lock and "BEGIN IMMEDIATE" already serialise every writer: an
// application lock takes nothing.
DatabaseResult<void> SqliteUnitOfWork::run(const store_op::Lock&) { return {}; }

DatabaseResult<void> SqliteStore::immediate_transaction(FunctionRef<DatabaseResult<void>(SqliteUnitOfWork&)> body) {
  Shared& s = *shared_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.conn->autocommit()) {
    SqliteConnection& conn = *s.conn;
    // SQLite refuses a BEGIN inside a transaction. The savepoint gives this write its own undo, so
    // its failure leaves earlier external writes in place.
    if (auto begun = statement(conn, kSavepoint); !begun) return begun;
    SqliteUnitOfWork uow(conn, s.clock);
    DatabaseResult<void> result = body(uow);
    if (!result) {
      unwind_savepoint(conn);
      return result;
    }
    if (auto released = statement(conn, kReleaseSavepoint); !released) {
      unwind_savepoint(conn);
      return released;
    }
    return {};
  }

  auto fresh = s.acquire();
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  SqliteConnection& conn = **fresh;
  if (auto begun = statement(conn, "BEGIN IMMEDIATE"); !begun) {
    // A refused BEGIN leaves the connection in autocommit, so it can still be kept for reuse.
    s.release(std::move(*fresh));
    return begun;
  }
  SqliteUnitOfWork uow(conn, s.clock);
  DatabaseResult<void> result = body(uow);
  if (result) {
    // COMMIT's answer replaces the body's, so a failed commit takes the same cleanup path as a
    // failed body.
    result = statement(conn, "COMMIT");
  }
  if (!result) rollback_if_open(conn);
  // Must follow the rollback, since release() closes a connection still in a transaction. It may
  // also destroy the connection uow refers to, so uow must not be used below.
  s.release(std::move(*fresh));
  return result;
}

DatabaseResult<void> SqliteStore::sqlite_read(FunctionRef<DatabaseResult<void>(SqliteUnitOfWork&)> body) {
  Shared& s = *shared_;
  {
    std::unique_lock<std::mutex> guard(s.lock);
    if (!s.conn->autocommit()) {
      SqliteUnitOfWork uow(*s.conn, s.clock);
      return body(uow);
    }
  }
  // In autocommit each SELECT takes its own snapshot, so a body with several may see commits made
  // between them.
  auto fresh = s.acquire();
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  SqliteUnitOfWork uow(**fresh, s.clock);
  DatabaseResult<void> result = body(uow);
  // A body that wrote through the read path may have left a transaction
  // open after a failure; such a connection is not kept.
  s.release(std::move(*fresh));
  return result;
}

DatabaseResult<void> SqliteStore::begin_external_transaction() {
  Shared& s = *shared_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.conn->autocommit()) {
    return std::unexpected(
        sqlite_store_error_value(DatabaseError::TransactionAborted{"SQLite external transaction is already active"}));
  }
  // IMMEDIATE takes SQLite's write lock now, not at the first write, so other handles' writes wait
  // from here until the transaction ends.
  if (auto begun = statement(*s.conn, "BEGIN IMMEDIATE"); !begun) return begun;
  sqlite_lifecycle_diagnostic("begin", s.path);
  return {};
}

DatabaseResult<void> SqliteStore::commit_external_transaction() { return end_external_transaction("COMMIT", "commit"); }

DatabaseResult<void> SqliteStore::rollback_external_transaction() {
  return end_external_transaction("ROLLBACK", "rollback");
}

bool SqliteStore::external_transaction_active() {
  Shared& s = *shared_;
  std::lock_guard<std::mutex> guard(s.lock);
  // The lock is dropped on return, so another holder of the handle may have changed the answer by
  // the time it is used.
  return !s.conn->autocommit();
}

DatabaseResult<void> SqliteStore::end_external_transaction(const char* sql, const char* event) {
  Shared& s = *shared_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.conn->autocommit()) {
    return std::unexpected(
        sqlite_store_error_value(DatabaseError::TransactionAborted{"SQLite external transaction is not active"}));
  }
  // No rollback follows a failed COMMIT here: if the engine kept the transaction, it stays open
  // for the caller to retry or roll back.
  if (auto done = statement(*s.conn, sql); !done) return done;
  sqlite_lifecycle_diagnostic(event, s.path);
  return {};
}

}  // namespace marnivole

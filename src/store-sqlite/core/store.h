// SqliteStore: the store handle of the SQLite store; SqliteUnitOfWork (in
// core/unit_of_work.h) runs the store's operations on one transaction.
//
// OPENING
// open(path) copies the path (not made absolute), creates a missing parent
// directory with its ancestors (mode 0777 less the umask; failure is `Io`),
// opens the handle's own connection with configured_connection and creates
// or migrates the schema on it (core/schema.h). Copies of a handle share
// the path, the own connection and the store lock; two opens share nothing
// but SQLite's file locking. When the last copy goes, the close line is
// written (diagnostics on) and the connection closes; a transaction still
// open on it is rolled back by the engine.
//
// WRITE RULE (immediate_transaction, write_transaction, every write)
//   1. take the store lock (held to the end);
//   2. own connection in autocommit (no external transaction): a fresh
//      connection, "BEGIN IMMEDIATE", the body; on the body's error
//      "ROLLBACK" if still in a transaction, its error discarded; on success
//      "COMMIT", and if that fails "ROLLBACK" as before and the COMMIT error;
//   3. own connection in a transaction (an external one is open):
//      "SAVEPOINT _native_sp" on it, the body; on error "ROLLBACK TO
//      _native_sp" then (if that succeeded) "RELEASE _native_sp", errors
//      discarded; on success "RELEASE _native_sp", and if that fails the
//      savepoint is rolled back and released as before and the RELEASE
//      error answered.
// The body's error is answered unchanged; errors of the transaction
// statements are the `Sqlite` variant. The body must not call the same
// handle (the lock is not re-entrant).
//
// READ RULE (read and every read): take the lock and test the own
// connection; inside an external transaction the body runs there under the
// lock and sees the uncommitted writes; otherwise the lock is released
// first and the body runs on a fresh connection in autocommit, seeing the
// last committed state.
//
// EXTERNAL TRANSACTIONS: begin ("BEGIN IMMEDIATE" on the own connection;
// "SQLite external transaction is already active" when one is open), commit
// and rollback ("SQLite external transaction is not active" when none is);
// the refusals are TransactionAborted, a failed statement is `Sqlite`; a
// lifecycle line follows each success. Any holder of the handle may end
// the transaction: ownership is the caller's business.
// external_transaction_active tells whether one is still open.
//
// FRESH CONNECTIONS are configured connections that live for one write
// transaction or one read. A handle keeps up to a few of them idle for
// reuse when they come back in autocommit with every statement reset (so
// none holds a read snapshot or a lock), never across fork(); a reused
// connection writes no open line. Results do not depend on the reuse.
//
// Thread-safety: a handle and its copies may be used from any number of
// threads; writes of one handle are serialised by the store lock, reads
// outside an external transaction run beside them.
#ifndef MARNIVOLE_STORE_SQLITE_CORE_STORE_H_
#define MARNIVOLE_STORE_SQLITE_CORE_STORE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/store_clock.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store/store_operations.h"

namespace marnivole {

struct SqliteStoreOptions {
  StoreClock clock;
  // Fresh connections kept idle for reuse; 0 opens one for every call.
  std::size_t idle_connections = 4;
};

class SqliteStore final : public DatabaseStore {
 public:
  static DatabaseResult<SqliteStore> open(std::string path, SqliteStoreOptions options = {});

  DatabaseBackend backend() const noexcept override { return DatabaseBackend::kSqlite; }
  const std::string& path() const noexcept;
  const StoreClock& clock() const noexcept;

  DatabaseResult<void> write_transaction(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) override;
  DatabaseResult<void> read(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) override;

  // The write rule and the read rule with the SQLite unit of work.
  DatabaseResult<void> immediate_transaction(FunctionRef<DatabaseResult<void>(SqliteUnitOfWork&)> body);
  DatabaseResult<void> sqlite_read(FunctionRef<DatabaseResult<void>(SqliteUnitOfWork&)> body);

  // Value forms: body(SqliteUnitOfWork&) answers DatabaseResult<T>.
  template <class Body>
  auto immediate(Body&& body) -> std::invoke_result_t<Body&, SqliteUnitOfWork&> {
    return with_answer(body, true);
  }
  template <class Body>
  auto read_with(Body&& body) -> std::invoke_result_t<Body&, SqliteUnitOfWork&> {
    return with_answer(body, false);
  }

  // An operation of the SQLite unit of work (a SqliteUnitOfWork::run
  // overload or one of the shared set) on the store's own transaction or
  // read path, chosen by Op::kAccess.
  template <class Op>
  DatabaseResult<typename Op::Result> run_sqlite(const Op& op) {
    return with_answer([&](SqliteUnitOfWork& uow) { return uow.run(op); }, Op::kAccess == StoreAccess::kWrite);
  }

  DatabaseResult<void> begin_external_transaction();
  DatabaseResult<void> commit_external_transaction();
  DatabaseResult<void> rollback_external_transaction();
  // Whether the own connection is inside a transaction. False again after
  // SQLite has rolled one back by itself (a COMMIT or a statement that
  // failed with an I/O, full-disk or memory error).
  bool external_transaction_active();

 private:
  struct Shared;
  explicit SqliteStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // COMMIT or ROLLBACK of the external transaction, with its lifecycle line.
  DatabaseResult<void> end_external_transaction(const char* sql, const char* event);

  template <class Body>
  auto with_answer(Body&& body, bool write) -> std::invoke_result_t<Body&, SqliteUnitOfWork&> {
    using Result = std::invoke_result_t<Body&, SqliteUnitOfWork&>;
    std::optional<Result> answer;
    auto wrapped = [&](SqliteUnitOfWork& uow) -> DatabaseResult<void> {
      answer.emplace(body(uow));
      if (!*answer) return std::unexpected(answer->error());
      return {};
    };
    DatabaseResult<void> status = write ? immediate_transaction(wrapped) : sqlite_read(wrapped);
    if (!status) return std::unexpected(std::move(status.error()));
    return std::move(*answer);
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_CORE_STORE_H_

// Sessions of the PostgreSQL bridge: one PostgreSQL transaction kept open
// across `store_postgres_json` calls, named by the caller's transaction_id.
//
// A session is owned by a worker thread of its own, which holds the session's
// store, one pooled connection and the open transaction (BEGIN ... COMMIT or
// ROLLBACK through PostgresStore::run_transaction), and serves the session's
// operations one at a time, in the order they were queued, through the
// unit-of-work road of postgres_operation_json.h. Callers queue a command
// and wait for its answer; the registry (one per process, PostgresSessions::
// process()) maps ids to sessions under one mutex.
//
//   begin(id, dsn, schema)   holds the registry through the worker's start:
//                            refuses an id already registered, then a
//                            (dsn, schema) pair (exact text) that an entry
//                            holds, finishing entries included; starts the
//                            worker and waits for BEGIN, or for the worker's
//                            end (its error is the answer). Registered only
//                            once ready; at most one session per pair.
//   run(id, operation)       the operation in the session that owns the id,
//                            whatever dsn and schema the request names; its
//                            errors leave the session open (no savepoint:
//                            writes made before the error stay for the
//                            owner's commit or rollback)
//   finish(id, commit)       marks the entry finishing, sends the finish,
//                            joins the worker without the lock, removes the
//                            entry; a commit of a transaction that had failed
//                            earlier answers the failed COMMIT (Backend
//                            "commit rolled back: the transaction had failed
//                            earlier"); a rollback ends in success unless the
//                            ROLLBACK fails
//   check_store_owner        a request without transaction_id on the pair of
//                            a registered session is refused
//
// Refusals (TransactionAborted; the bridge reports "transaction aborted: "
// and the text):
//   "PostgreSQL transaction_id is already active"             begin
//   "PostgreSQL external transaction is already active for this store"
//   "PostgreSQL transaction worker exited before startup"     begin
//   "PostgreSQL transaction worker panicked during startup"   begin
//   "PostgreSQL transaction worker could not be started: {}"  begin (the system's text)
//   "PostgreSQL transaction_id is stale"                      run, finish
//   "PostgreSQL transaction worker is unavailable"            run, finish
//   "PostgreSQL transaction worker dropped its response"      run
//   "PostgreSQL transaction is already finishing"             finish
//   "PostgreSQL transaction worker panicked"                  finish
//   "PostgreSQL operation does not own the active transaction"  check_store_owner
//
// No exception leaves a worker. One thrown while serving an operation gives
// that caller "worker dropped its response"; the worker rolls its
// transaction back and ends, leaving the entry orphaned: operations are then
// answered "worker is unavailable", and the first commit or rollback
// answers the same and removes the entry, freeing its id and its pair.
//
// Lifetime: the process registry is created on first use and never
// destroyed, so no joinable thread is destroyed at exit; an abandoned
// session lives until the process ends. A child process after fork() gets a
// registry of its own, empty, and never touches the parent's workers or
// connections.
//
// Test hook: with the environment variable
// MARNIVOLE_TEST_PG_SESSION_FAULT_KIND set to a kind, an operation of that
// kind throws inside the worker (for the tests of the failure paths).
//
// Thread-safety: every member may be called from any thread.
#ifndef MARNIVOLE_PYTHON_BRIDGE_POSTGRES_SESSIONS_H_
#define MARNIVOLE_PYTHON_BRIDGE_POSTGRES_SESSIONS_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "python/bridge/store_request.h"
#include "store/database_error.h"

namespace marnivole {

class PostgresSessions {
 public:
  PostgresSessions();
  ~PostgresSessions();
  PostgresSessions(const PostgresSessions&) = delete;
  PostgresSessions& operator=(const PostgresSessions&) = delete;

  // The registry of this process.
  static PostgresSessions& process();

  DatabaseResult<void> begin(std::string_view transaction_id, std::string_view dsn, std::string_view schema);
  // The operation's answer as compact JSON text.
  DatabaseResult<std::string> run(std::string_view transaction_id, PostgresStoreOperation&& operation);
  DatabaseResult<void> finish(std::string_view transaction_id, bool commit);
  DatabaseResult<void> check_store_owner(std::string_view dsn, std::string_view schema);

  struct Entry;

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

// TransactionAborted of the PostgreSQL store carrying `text`: the form of
// every refusal of the bridge's own layers.
DatabaseError postgres_session_error(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_POSTGRES_SESSIONS_H_

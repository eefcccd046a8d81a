// PgConnection: one libpq connection, blocking, with typed parameters and
// typed reads of binary results.
//
// Statements go out with the extended protocol: every parameter carries its
// SQL type (TEXT, BIGINT, INTEGER, BOOLEAN), integers and booleans travel in
// binary, and results come back in binary, so a typed read checks the
// column's type OID and refuses any other SQL type. A text parameter holding
// a NUL byte (libpq would cut it short) or bytes that are not UTF-8 (the
// server would refuse them) is refused before anything is sent
// (PgFailure::nul_text, invalid_text, which the funnel makes
// NulTextParameter, InvalidTextParameter).
// Multi-statement texts without parameters (the schema batch) go out as one
// simple query.
//
// Prepared statements: each statement is prepared once per connection under
// a name and executed by name afterwards (core/statement_cache.h: keyed by SQL
// text and parameter types, bounded, least recently used out). The first
// execution sends the prepare and the execution in one pipeline, so it takes
// one round trip as well. Deferred statements (defer()) use the same cache
// and the same rules: each goes out by its name, or with its prepare just in
// front of its execution in the pipeline that carries it. Names the cache
// evicted are closed on the server in front of the next prepare made outside
// a transaction, or with the next BEGIN (same round trip).
// The cache is dropped, and the server's statements closed before the next
// prepare, after every batch (schema DDL), after a statement whose command is
// DDL (CREATE, ALTER, DROP) or DEALLOCATE, and when the schema epoch the
// pool hands over has moved (follow_schema_epoch). A named statement the
// server no longer knows (SQLSTATE 26000, e.g. after DEALLOCATE ALL or
// DISCARD ALL sent past this class) or whose result type changed under DDL
// (0A000) is dropped from the cache; outside a transaction, and in a
// one-statement transaction, the statement is then prepared again and run
// once more, so the caller never sees the failure; so is the first statement
// after begin(), with the deferred statements that go out with it (or the
// deferred statements alone, at commit()), after the transaction is begun
// again (nothing had run in it). A later statement of an explicit
// transaction has aborted the transaction: that failure is reported and the
// next statement prepares afresh. (Prepared statements belong to the
// session: only commands on this connection, or DDL changing a result type,
// invalidate them, and the cache follows every command sent through this
// class.) While the server may still hold statements the cache has forgotten
// and a transaction is open, new statements run unnamed (nothing is prepared
// until they are closed).
//
// Two layers: exec() and exec_batch() answer PgOutcome, the raw failure
// (for the statements whose failure is reported in the detailed form);
// query(), query_one(), query_opt(), execute() and batch() pass failures
// through the funnel backend() (core/error.h) and answer DatabaseResult.
// query_one() requires exactly one row and query_opt() at most one; both
// count the rows themselves.
//
// Every connection ignores server notices (nothing is logged). A connection
// belongs to the process that opened it: after fork() the child never sends
// on it and never PQfinish()es it (the destructor then only releases it).
//
// Thread-safety: a connection is used by one thread at a time.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_CONNECTION_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_CONNECTION_H_

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store-postgres/core/connect_attempt.h"
#include "store-postgres/core/error.h"
#include "store-postgres/core/statement_cache.h"
#include "store/function_ref.h"
#include "store/text_parameter_refusal.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace marnivole {

// Type OIDs of the parameters and columns the store reads and writes.
namespace pg_type {
inline constexpr unsigned kBool = 16;
inline constexpr unsigned kBytea = 17;
inline constexpr unsigned kInt8 = 20;
inline constexpr unsigned kInt4 = 23;
inline constexpr unsigned kText = 25;
inline constexpr unsigned kFloat8 = 701;
inline constexpr unsigned kVarchar = 1043;
}  // namespace pg_type

// A NUL-terminated SQL text (libpq takes C strings).
class SqlText {
 public:
  SqlText(const char* text) noexcept : text_(text) {}          // NOLINT: implicit by design
  SqlText(const std::string& text) noexcept : text_(text.c_str()) {}  // NOLINT
  const char* c_str() const noexcept { return text_; }

 private:
  const char* text_;
};

// One typed statement parameter. A text parameter refers to its text, which
// must outlive the statement call.
class PgParam {
 public:
  static PgParam text(std::string_view value) noexcept;
  static PgParam int8(std::int64_t value) noexcept;
  static PgParam int4(std::int32_t value) noexcept;
  static PgParam boolean(bool value) noexcept;
  // A NULL of the given type.
  static PgParam null(unsigned type = pg_type::kText) noexcept;
  // Text, or a NULL text when absent.
  static PgParam optional_text(const std::optional<std::string>& value) noexcept;
  // BIGINT, or a NULL BIGINT when absent.
  static PgParam optional_int8(const std::optional<std::int64_t>& value) noexcept;

  unsigned type() const noexcept { return type_; }
  bool is_null() const noexcept { return null_; }
  bool binary() const noexcept { return !null_ && type_ != pg_type::kText; }
  std::string_view text_value() const noexcept { return text_; }
  const char* binary_data() const noexcept { return reinterpret_cast<const char*>(binary_); }
  int binary_size() const noexcept { return binary_size_; }

 private:
  PgParam() = default;
  unsigned type_ = pg_type::kText;
  bool null_ = false;
  std::string_view text_;
  unsigned char binary_[8] = {};
  int binary_size_ = 0;
};

// A count or limit as a BIGINT parameter: the largest BIGINT above it.
inline std::int64_t bigint_limit(std::uint64_t limit) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(limit > kMax ? kMax : limit);
}

class PgRows;

// One row of a result; valid while its PgRows lives. Column reads check the
// column's type and NULL-ness; a mismatch is a Backend error.
class PgRow {
 public:
  bool is_null(int column) const noexcept;
  DatabaseResult<std::string_view> text(int column) const;
  DatabaseResult<std::optional<std::string_view>> optional_text(int column) const;
  DatabaseResult<std::int64_t> int8(int column) const;
  DatabaseResult<std::optional<std::int64_t>> optional_int8(int column) const;
  DatabaseResult<std::int32_t> int4(int column) const;
  DatabaseResult<std::optional<std::int32_t>> optional_int4(int column) const;
  DatabaseResult<double> float8(int column) const;
  DatabaseResult<bool> boolean(int column) const;
  // A bytea column's bytes.
  DatabaseResult<std::string_view> bytes(int column) const;

 private:
  friend class PgRows;
  PgRow(const PGresult* result, int row) noexcept : result_(result), row_(row) {}
  // The column's bytes (nullopt for NULL) after the range, type and size
  // checks; `size` < 0 accepts any length.
  DatabaseResult<std::optional<std::string_view>> raw(int column, std::initializer_list<unsigned> types,
                                                      std::string_view wanted, int size) const;
  // raw() of a column that must not be NULL.
  DatabaseResult<std::string_view> required(int column, std::initializer_list<unsigned> types, std::string_view wanted,
                                            int size) const;
  const PGresult* result_;
  int row_;
};

// A statement's result; owns the PGresult.
class PgRows {
 public:
  PgRows() noexcept = default;
  explicit PgRows(PGresult* result) noexcept : result_(result) {}
  PgRows(PgRows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  PgRows& operator=(PgRows&& other) noexcept;
  PgRows(const PgRows&) = delete;
  PgRows& operator=(const PgRows&) = delete;
  ~PgRows();

  int size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  int columns() const noexcept;
  PgRow row(int index) const noexcept { return PgRow(result_, index); }
  // The count of rows a command affected (0 when it reports none).
  std::uint64_t affected() const noexcept;
  // The command tag ("INSERT 0 1", "COMMIT", ...).
  std::string_view command_status() const noexcept;
  PGresult* native() const noexcept { return result_; }

 private:
  PGresult* result_ = nullptr;
};

// What a statement must return.
enum class PgRowRule : std::uint8_t { kAny, kExactlyOne, kAtMostOne };

class PgConnection {
 public:
  // Opens a connection (blocking, within the bound of
  // core/connect_attempt.h, watched as `watch` says) that keeps at most
  // statement_capacity prepared statements. A failure's text has the DSN's
  // secrets masked (core/dsn_secrets.h).
  static PgOutcome<std::unique_ptr<PgConnection>> open(
      const std::string& dsn, const PgConnectWatch& watch = {},
      std::size_t statement_capacity = PgStatementCache::kDefaultCapacity);

  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  PGconn* native() const noexcept { return conn_; }
  // The server process id of this connection.
  int backend_pid() const noexcept;
  // The server's version as libpq gives it (160002 for 16.2), told at
  // connection start: no round trip.
  int server_version() const noexcept;

  // Raw layer.
  PgOutcome<PgRows> exec(SqlText sql, std::span<const PgParam> params, PgRowRule rule = PgRowRule::kAny);
  PgOutcome<void> exec_batch(SqlText sql);

  // A statement whose answer nobody reads (a lock, say), inside an open
  // transaction: it goes out with the next statement on this connection, in
  // the same round trip and before it, or before COMMIT. The server runs it
  // first, so what follows sees what it took; a failure of it is the failure
  // of the statement it went out with (or of the commit), which the server
  // skips. commit() sends what is still waiting with the COMMIT, in one
  // round trip; rollback() drops it. Outside a transaction (or in a
  // one-statement one) it runs at once. A text parameter holding a NUL byte
  // is refused here, as exec() refuses it. It goes out prepared, as every
  // statement does (the header comment).
  PgOutcome<void> defer(SqlText sql, std::span<const PgParam> params);
  DatabaseResult<void> deferred(SqlText sql, std::initializer_list<PgParam> params);

  // Funnelled layer.
  DatabaseResult<PgRows> query(SqlText sql, std::initializer_list<PgParam> params = {});
  DatabaseResult<PgRows> query(SqlText sql, std::span<const PgParam> params);
  DatabaseResult<PgRows> query_one(SqlText sql, std::initializer_list<PgParam> params = {});
  DatabaseResult<PgRows> query_opt(SqlText sql, std::initializer_list<PgParam> params = {});
  DatabaseResult<std::uint64_t> execute(SqlText sql, std::initializer_list<PgParam> params = {});
  DatabaseResult<std::uint64_t> execute(SqlText sql, std::span<const PgParam> params);
  DatabaseResult<void> batch(SqlText sql);

  // A query whose rows are handed to `row` one at a time as they arrive
  // (libpq's single-row mode), for a result too large to hold whole: libpq
  // holds one row of it at a time (and its input buffer grows to the
  // largest row). The statement goes out unnamed (parsed afresh each time,
  // never prepared), after the deferred statements, which go out first in a
  // round trip of their own. It is refused (Client) in a one-statement
  // transaction, and a text parameter as exec() refuses it. A failure of
  // `row` ends the calls and is answered unchanged; the statement's failure
  // is answered through the funnel. Either way the rest of the result is
  // read and dropped first, so the connection is ready for its next
  // statement on every path (in a transaction, one that failed on the
  // server is left failed, as a failed query() leaves it). The rows handed
  // over before a failure stay handed over.
  DatabaseResult<void> query_rows(SqlText sql, std::span<const PgParam> params,
                                  FunctionRef<DatabaseResult<void>(const PgRow&)> row);

  // Transaction control (plain BEGIN: the server's default isolation).
  // commit() fails when the server answers ROLLBACK (the transaction had
  // failed earlier).
  PgOutcome<void> begin();
  PgOutcome<void> commit();
  PgOutcome<void> rollback();

  // Savepoints inside the open transaction, nested as the calls nest (each
  // call ends the innermost one). savepoint() asks for it with the next
  // statement (defer()), release_savepoint() keeps what was done since and
  // goes out the same way. rollback_to_savepoint() undoes what was done
  // since and ends the savepoint: the deferred statements and the locks
  // (holds_lock) asked for since are forgotten, as the server lets such
  // locks go, and only when the savepoint had gone out is the server asked,
  // in one round trip, which also brings a failed transaction back to where
  // the savepoint stood. Prepared statements are the session's and outlive
  // the undo.
  void savepoint();
  void release_savepoint();
  PgOutcome<void> rollback_to_savepoint();

  // A transaction of one statement in one round trip. After
  // begin_one_statement(), the next statement that takes any number of rows
  // (query, execute) goes out pipelined between BEGIN and COMMIT and is
  // committed when it answers; a further statement on the connection is
  // refused (Client) until end_one_statement(), which answers whether the
  // statement ran. A statement that fails leaves the transaction open in
  // the failed state (the caller rolls it back); a failed COMMIT is the
  // statement's failure. A statement with a row rule (query_one,
  // query_opt), which could only be checked after its commit, is refused.
  void begin_one_statement() noexcept;
  bool end_one_statement() noexcept;

  // True when the connection is open, idle outside a transaction and owned
  // by this process.
  bool idle() const noexcept;
  // True when a transaction is open on the connection (failed or not).
  bool in_transaction() const noexcept;
  // idle(), and no message of kKeptMessageBytes or more went either way
  // since it opened: libpq grows its send and receive buffers to the
  // largest message (a statement with its parameters, a row) and never
  // shrinks them, so a pool that kept such a connection would keep that
  // memory for as long as the connection lives. The pool closes the others
  // when they come back.
  bool worth_keeping() const noexcept;
  static constexpr std::size_t kKeptMessageBytes = 1 << 20;
  // The reuse test of an idle connection, without a server exchange: idle(),
  // then a poll of the socket; pending input is consumed, and a connection
  // that the server closed meanwhile is found closed.
  bool reusable() noexcept;

  // Called when the server has announced the end of the session.
  void mark_ending() noexcept { ending_ = true; }

  // Forgets every prepared statement; those the server holds are closed
  // before the next prepare.
  void drop_statements() noexcept;
  // The pool's schema epoch (bumped by DDL through any store on the same
  // DSN): a move since the last call drops the prepared statements.
  void follow_schema_epoch(std::uint64_t epoch) noexcept;
  // Prepared statements cached now.
  std::size_t cached_statements() const noexcept { return statements_.size(); }

  // The exclusive transaction-level advisory locks (key, class) the open
  // transaction has taken or holds for the next statement
  // (core/advisory_lock.h): asked again, the server grants them at once, so
  // the lock functions do not ask. Forgotten when a transaction begins,
  // commits or rolls back through this class.
  bool holds_lock(std::string_view key, std::int64_t lock_class) const noexcept;
  void note_lock(std::string_view key, std::int64_t lock_class);

 private:
  // A statement with its parameters in libpq's arrays, and its cache key.
  struct Call {
    const char* sql;
    int count;
    const unsigned* types;
    const char* const* values;
    const int* lengths;
    const int* formats;
    std::string key;
  };
  struct Sent {
    PgOutcome<PgRows> rows;
    bool prepared = false;  // the prepare of the call in the pipeline succeeded
    // When the failure came from a statement run by a name the cache held
    // before the pipeline: that statement's key (the server may have let
    // the name go).
    std::string cached_key;
  };
  // A deferred statement with copies of its parameters and its cache key.
  struct Deferred {
    std::string sql;
    std::string key;
    std::vector<unsigned> types;
    std::vector<std::string> values;
    std::vector<char> nulls;
    std::vector<int> formats;
  };
  // How a deferred statement goes out in a pipeline: by the name the cache
  // holds, prepared under a new name just before it, or unnamed (no name).
  struct DeferredSend {
    std::string name;
    bool prepare = false;
    bool cached = false;  // the name was in the cache before the pipeline
  };
  PgConnection(PGconn* conn, pid_t owner, std::size_t statement_capacity) noexcept
      : conn_(conn), owner_(owner), statements_(statement_capacity) {}
  bool owned() const noexcept;
  PgFailure failure_of(const PGresult* result) const;
  PgOutcome<PgRows> simple(const char* sql);
  // Runs a call through the statement cache (see the header comment).
  PgOutcome<PgRows> run(const Call& call, bool one_statement);
  PgOutcome<PgRows> run_statement(const Call& call, bool one_statement);
  // One pipeline: the pending closes (when `closes`), then [BEGIN] the
  // deferred statements [prepare `prepare`] the execution [COMMIT], one sync.
  Sent send_pipeline(const Call& call, bool closes, const char* prepare, const char* name, bool transaction);
  // Queues the deferred statements on the pipeline, each by name, prepared
  // first or unnamed (see the header comment), and says how in `plan`;
  // false when libpq refused one.
  bool queue_deferred(std::vector<DeferredSend>& plan);
  // Reads the deferred statements' results in plan order, caches the names
  // prepared, and answers the first failure (with Sent::cached_key's rule).
  std::optional<std::pair<PgFailure, std::string>> read_deferred(const std::vector<DeferredSend>& plan);
  // Sends the deferred statements alone, or followed by COMMIT when
  // `then_commit` (one round trip either way); a cached name the server let
  // go is handled as run() handles it. send_deferred_alone() is one attempt.
  PgOutcome<void> flush_deferred(bool then_commit = false);
  // The deferred statements went out (or failed going out): forgets them
  // and counts the send.
  void sent_deferred() noexcept;
  Sent send_deferred_alone(bool then_commit);
  // The closes due on the server before the next prepare (DEALLOCATE ALL,
  // or the names evicted), each sent with its own sync; and the reading of
  // their results (false when the pipeline broke: `failure` is set).
  std::vector<std::string> due_closes() const;
  bool queue_closes(const std::vector<std::string>& closes);
  bool read_closes(std::size_t count, PgFailure& failure);
  // A statement that failed by a cached name the server no longer knows
  // (26000) or whose result type changed (0A000): the cache forgets what
  // it must; answers whether the failure is of that kind.
  bool forget_stale(const PgFailure& failure, const std::string& cached_key);
  // Keeps the cache in step with a command that ran (DDL, DEALLOCATE, DISCARD).
  void note_command(std::string_view status) noexcept;

  enum class OneStatement : std::uint8_t { kOff, kWaiting, kDone };

  PGconn* conn_;
  pid_t owner_;
  bool ending_ = false;
  // The largest statement sent (its parameters) or row received.
  std::size_t largest_message_ = 0;
  OneStatement one_statement_ = OneStatement::kOff;
  PgStatementCache statements_;
  // The server may hold named statements that the cache does not list.
  bool server_holds_statements_ = false;
  // DEALLOCATE ALL is due before the next prepare.
  bool close_all_ = false;
  std::uint64_t schema_epoch_ = 0;
  // begin() has run and no statement since.
  bool transaction_fresh_ = false;
  // Statements waiting to go out with the next one (defer()).
  std::vector<Deferred> deferred_;
  // How often deferred statements went out: a savepoint still waits in
  // deferred_ while the count has not moved since it was asked for.
  std::uint64_t deferred_sends_ = 0;
  // The open savepoints, innermost last: the sizes of deferred_ and
  // held_locks_ and the send count when each was asked for.
  struct SavepointMark {
    std::size_t deferred = 0;
    std::size_t locks = 0;
    std::uint64_t sends = 0;
  };
  std::vector<SavepointMark> savepoints_;
  // See holds_lock(); a transaction takes few.
  std::vector<std::pair<std::string, std::int64_t>> held_locks_;
};


// When a write whose answer is only success or failure goes out: at once,
// or with the next statement on the connection (PgConnection::defer).
enum class PgSend : std::uint8_t { kNow, kWithNext };

// The outcome of a command whose count of affected rows is not wanted.
inline DatabaseResult<void> ignore_count(DatabaseResult<std::uint64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_CONNECTION_H_

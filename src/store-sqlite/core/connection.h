// SqliteConnection: one connection to a SQLite database file, with its
// prepared statements cached; SqliteStatement: one prepared statement in use.
//
// configured_connection opens a connection with the store's settings, in
// this order (the first failure is the `Sqlite` error; a connection opened
// so far is closed):
//   1. the path's bytes as the file name (a NUL byte in it fails: the C API
//      would cut the name there);
//   2. open read-write, creating the file;
//   3. busy timeout 30 s;
//   4. "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;";
//   5. "PRAGMA journal_mode"; unless the answer is "wal" (ASCII case
//      ignored), "PRAGMA journal_mode = WAL;" and "PRAGMA journal_mode" again,
//      whose answer is taken as it is (never an error);
//   6. with diagnostics on, the "[sqlite-native-open]" line.
//
// Statements are prepared once per connection and kept until the connection
// closes (the key is the SQL text). A SqliteStatement resets its statement
// and clears its bindings when it goes away, so a connection whose
// statements are all released holds no read snapshot. A statement that is
// still in use when the same text is prepared again gets a second, uncached
// preparation. Every statement goes before its connection does.
//
// Values are always bound, never spliced into SQL text. Text parameters are
// bound without copying: they must stay alive until the statement is reset
// (the helpers below bind and run within one call).
//
// Column readers are strict, as the store's rows require: a column of
// another storage class than the one asked for is the `Sqlite` error
// "Invalid column type {Null|Integer|Real|Text|Blob} at index: {i}, name: {n}".
// A record is read from a row with RowReader (store/row_reader.h) over the
// statement, which reads the columns in order with these readers.
//
// Thread-safety: a connection and its statements are used by one thread at
// a time.
#ifndef MARNIVOLE_STORE_SQLITE_CORE_CONNECTION_H_
#define MARNIVOLE_STORE_SQLITE_CORE_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/json_value.h"
#include "store-sqlite/core/error.h"
#include "store/database_error.h"
#include "store/row_reader.h"

struct sqlite3;
struct sqlite3_stmt;

namespace marnivole {

class SqliteConnection;

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)),
        cached_(other.cached_),
        in_use_(other.in_use_),
        live_(other.live_) {}
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Binds parameters ?1, ?2, ... in order. Accepted: integers, bool (0/1),
  // texts (std::string, std::string_view, const char*), optionals of those
  // (absent binds NULL) and std::nullopt.
  template <class... P>
  DatabaseResult<void> bind(const P&... params) {
    int index = 0;
    int rc = 0;
    ((rc == 0 ? (rc = bind_one(++index, params)) : 0), ...);
    if (rc != 0) return std::unexpected(error());
    return {};
  }

  // Binds one parameter ?index (1-based), for statements whose parameter
  // list is built at run time.
  template <class P>
  DatabaseResult<void> bind_at(int index, const P& param) {
    if (bind_one(index, param) != 0) return std::unexpected(error());
    return {};
  }

  // One step: true when a row is ready, false when the statement is done.
  DatabaseResult<bool> step();
  // Steps to the end (rows are discarded).
  DatabaseResult<void> run();

  bool is_null(int column) const;
  DatabaseResult<std::int64_t> int64(int column) const;
  DatabaseResult<std::string> text(int column) const;
  DatabaseResult<std::optional<std::int64_t>> optional_int64(int column) const;
  DatabaseResult<std::optional<std::string>> optional_text(int column) const;
  // Reads a text column without copying; valid until the next step.
  DatabaseResult<std::string_view> text_view(int column) const;

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3_stmt* stmt, bool cached, bool* in_use, std::size_t* live)
      : stmt_(stmt), cached_(cached), in_use_(in_use), live_(live) {
    ++*live_;
  }

  int bind_one(int index, std::int64_t value);
  int bind_one(int index, int value) { return bind_one(index, static_cast<std::int64_t>(value)); }
  int bind_one(int index, bool value) { return bind_one(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  int bind_one(int index, std::string_view value);
  int bind_one(int index, const std::string& value) { return bind_one(index, std::string_view(value)); }
  int bind_one(int index, const char* value) { return bind_one(index, std::string_view(value)); }
  int bind_one(int index, std::nullopt_t);
  template <class T>
  int bind_one(int index, const std::optional<T>& value) {
    return value ? bind_one(index, *value) : bind_one(index, std::nullopt);
  }
  DatabaseError error() const;
  DatabaseError column_type_error(int column) const;

  sqlite3_stmt* stmt_;
  bool cached_;
  bool* in_use_;
  std::size_t* live_;  // the connection's count of statements in use
};

// How a RowReader (store/row_reader.h) reads the columns of a SQLite row:
// with the strict reads above, texts as views into the row. A count is the
// 64-bit INTEGER, a yes/no value that INTEGER (true for any value but 0)
// and a store time its whole Unix seconds; a projection
// payload is decoded in events/projection_rows.cpp.
template <>
struct RowColumns<SqliteStatement> {
  static DatabaseResult<std::string_view> text(const SqliteStatement& row, int column) {
    return row.text_view(column);
  }
  static DatabaseResult<std::optional<std::string_view>> optional_text(const SqliteStatement& row, int column) {
    if (row.is_null(column)) return std::optional<std::string_view>();
    auto value = row.text_view(column);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::string_view>(*value);
  }
  static DatabaseResult<std::int64_t> int64(const SqliteStatement& row, int column) { return row.int64(column); }
  static DatabaseResult<std::optional<std::int64_t>> optional_int64(const SqliteStatement& row, int column) {
    return row.optional_int64(column);
  }
  static DatabaseResult<std::int64_t> count(const SqliteStatement& row, int column) { return row.int64(column); }
  static DatabaseResult<bool> yes_no(const SqliteStatement& row, int column) {
    auto value = row.int64(column);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value != 0;
  }
  static DatabaseResult<StoreTime> store_time(const SqliteStatement& row, int column) {
    auto seconds = row.int64(column);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    return StoreTime::seconds(*seconds);
  }
  static DatabaseResult<std::optional<StoreTime>> optional_store_time(const SqliteStatement& row, int column) {
    auto seconds = row.optional_int64(column);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    if (!*seconds) return std::optional<StoreTime>();
    return std::optional<StoreTime>(StoreTime::seconds(**seconds));
  }
  static DatabaseResult<JsonObject> projection_payload(const SqliteStatement& row, int column);
};

class SqliteConnection {
 public:
  // Opens path read-write (creating it), nothing else configured.
  static DatabaseResult<std::unique_ptr<SqliteConnection>> open(const std::string& path);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* handle() const noexcept { return db_; }
  // The connection's last error as the `Sqlite` variant.
  DatabaseError last_error() const { return sqlite_connection_error(db_); }

  // Runs a batch of statements without parameters.
  DatabaseResult<void> execute_batch(const char* sql);
  DatabaseResult<SqliteStatement> prepare(std::string_view sql);

  // Binds params, runs sql to its end and answers the rows it changed.
  template <class... P>
  DatabaseResult<std::int64_t> execute(std::string_view sql, const P&... params) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(params...); !bound) return std::unexpected(std::move(bound.error()));
    if (auto done = stmt->run(); !done) return std::unexpected(std::move(done.error()));
    return changes();
  }

  // The first column of the first row as a signed integer; absent without a
  // row. A NULL or non-integer value is the column-type error.
  template <class... P>
  DatabaseResult<std::optional<std::int64_t>> query_int64(std::string_view sql, const P&... params) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(params...); !bound) return std::unexpected(std::move(bound.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::int64_t>();
    auto value = stmt->int64(0);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::int64_t>(*value);
  }

  // As query_int64, but a missing row is the `Sqlite` error "Query returned
  // no rows".
  template <class... P>
  DatabaseResult<std::int64_t> query_required_int64(std::string_view sql, const P&... params) {
    auto value = query_int64(sql, params...);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(sqlite_engine_error(std::string(kQueryReturnedNoRows)));
    return **value;
  }

  std::int64_t changes() const noexcept;
  // No transaction is open (SQLite's autocommit state).
  bool autocommit() const noexcept;
  // No statement of the connection is between its first step and its reset:
  // every SqliteStatement it handed out is gone (each resets or finalizes
  // its statement when it goes, and no statement is made any other way).
  bool all_statements_reset() const noexcept { return live_statements_ == 0; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // The statement texts are long and every step of a request looks one up:
  // the word-at-a-time key hash takes a fraction of a byte-wise one's time.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return json_key_hash(text); }
  };

  sqlite3* db_;
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
  std::size_t live_statements_ = 0;  // SqliteStatements not yet gone
};

// Reads every remaining row of a bound statement with reader (a function
// of the statement answering DatabaseResult<T>); the first failure ends the
// reading.
template <class Reader>
auto collect_rows(SqliteStatement& stmt, Reader&& reader)
    -> DatabaseResult<std::vector<typename std::invoke_result_t<Reader&, const SqliteStatement&>::value_type>> {
  using Row = typename std::invoke_result_t<Reader&, const SqliteStatement&>::value_type;
  std::vector<Row> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    auto row = reader(static_cast<const SqliteStatement&>(stmt));
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// The first row of a bound statement read with reader; absent without one.
template <class Reader>
auto first_row(SqliteStatement& stmt, Reader&& reader)
    -> DatabaseResult<std::optional<typename std::invoke_result_t<Reader&, const SqliteStatement&>::value_type>> {
  using Row = typename std::invoke_result_t<Reader&, const SqliteStatement&>::value_type;
  auto more = stmt.step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<Row>();
  auto row = reader(static_cast<const SqliteStatement&>(stmt));
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<Row>(std::move(*row));
}

// A text column 0 as a row reader.
inline DatabaseResult<std::string> first_column_text(const SqliteStatement& row) { return row.text(0); }

// Makes a database path ready for opening: a path holding a NUL byte is the
// `Sqlite` error (the system calls would cut it short, so no directory is
// made from a shortened name); a missing parent directory is created with
// its ancestors (mode 0777 less the umask), a failure being `Io`.
DatabaseResult<void> prepare_database_path(const std::string& path);

// Opens and configures a connection with the store's settings (file
// comment). The caller owns it.
DatabaseResult<std::unique_ptr<SqliteConnection>> configured_connection(const std::string& path);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_CORE_CONNECTION_H_

/*
 * Opens SQLite connections with the store's settings and lends prepared statements from them.
 * prepare takes a statement from the connection's cache or compiles one; the SqliteStatement
 * around it binds, steps and reads columns, and its destructor returns or finalizes it. The two
 * classes share the cache entry's in-use flag and the connection's live count through plain
 * pointers, so a connection has to outlive the statements it handed out.
 */
#include "store-sqlite/core/connection.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "json/error_text.h"
#include "store-sqlite/core/diagnostics.h"

namespace marnivole {
namespace {

constexpr int kBusyTimeoutMs = 30'000;

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Folds ASCII letters by hand, independent of the locale: "WAL" and "Wal" match, while "wal2"
// already fails on its length.
bool is_wal(std::string_view mode) {
  if (mode.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    char c = mode[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "wal"[i]) return false;
  }
  return true;
}

// The first column of the one row of a journal_mode query, as text.
DatabaseResult<std::string> query_journal_mode(SqliteConnection& conn) {
  auto stmt = conn.prepare("PRAGMA journal_mode");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(sqlite_engine_error(std::string(kQueryReturnedNoRows)));
  return stmt->text(0);
}

}  // namespace

// ---------------------------------------------------------------------------
// SqliteStatement

SqliteStatement::~SqliteStatement() {
  if (stmt_ == nullptr) return;
  --*live_;
  if (cached_) {
    // Resetting ends a read that stopped before its last row; clearing drops the pointers to the
    // caller's texts, which may be gone by the next use. After that the entry can be lent again.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

int SqliteStatement::bind_one(int index, std::int64_t value) {
  return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK ? 0 : 1;
}

int SqliteStatement::bind_one(int index, std::string_view value) {
  // A non-null pointer: an empty text is bound as '' (not NULL).
  const char* data = value.empty() ? "" : value.data();
  return sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK ? 0 : 1;
}

int SqliteStatement::bind_one(int index, std::nullopt_t) {
  return sqlite3_bind_null(stmt_, index) == SQLITE_OK ? 0 : 1;
}

DatabaseError SqliteStatement::error() const { return sqlite_connection_error(sqlite3_db_handle(stmt_)); }

DatabaseError SqliteStatement::column_type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return sqlite_engine_error(error_text("Invalid column type {} at index: {}, name: {}",
                                        {storage_class_name(sqlite3_column_type(stmt_, column)), column,
                                         name != nullptr ? name : ""}));
}

DatabaseResult<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

DatabaseResult<void> SqliteStatement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

bool SqliteStatement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

DatabaseResult<std::int64_t> SqliteStatement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::unexpected(column_type_error(column));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

DatabaseResult<std::string_view> SqliteStatement::text_view(int column) const {
  // The type is tested first because sqlite3_column_text would silently convert a number to text.
  // The size is asked for after the text, so that it measures the UTF-8 bytes just fetched.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(column_type_error(column));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return std::unexpected(error());  // out of memory
  return std::string_view(data, static_cast<std::size_t>(size));
}

DatabaseResult<std::string> SqliteStatement::text(int column) const {
  auto view = text_view(column);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::string(*view);
}

DatabaseResult<std::optional<std::int64_t>> SqliteStatement::optional_int64(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>();
  auto value = int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

DatabaseResult<std::optional<std::string>> SqliteStatement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

// ---------------------------------------------------------------------------
// SqliteConnection

DatabaseResult<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(prepare_database_path(path).error());
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and the message lives in it, so the
    // error is built before the close. Without a handle, the result code supplies the text.
    DatabaseError error = db != nullptr ? sqlite_connection_error(db) : sqlite_engine_error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<SqliteConnection>(new SqliteConnection(db));
}

SqliteConnection::~SqliteConnection() {
  // Cached statements belong to the connection and survive the SqliteStatement that used them, so
  // they are finalized here, ahead of the close.
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  sqlite3_close_v2(db_);
}

DatabaseResult<void> SqliteConnection::execute_batch(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

// A free cache entry is reused, an unknown text is compiled and cached, and a text whose entry is
// busy is compiled for this use alone. For example, preparing a SELECT again while stepping
// through its rows gives a second statement, so the outer one keeps its place and bindings.
DatabaseResult<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return SqliteStatement(it->second.stmt, true, &it->second.in_use, &live_statements_);
  }
  sqlite3_stmt* stmt = nullptr;
  const bool cache = it == cache_.end();
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  // Text made up of blanks or comments compiles successfully but yields no statement.
  if (stmt == nullptr) return std::unexpected(sqlite_engine_error("empty statement"));
  if (!cache) return SqliteStatement(stmt, false, nullptr, &live_statements_);
  // unordered_map does not move its elements when it grows, so the pointer to in_use stays valid
  // while other texts are added.
  auto [slot, inserted] = cache_.emplace(std::string(sql), Cached{stmt, true});
  return SqliteStatement(stmt, true, &slot->second.in_use, &live_statements_);
}

std::int64_t SqliteConnection::changes() const noexcept { return sqlite3_changes64(db_); }

bool SqliteConnection::autocommit() const noexcept { return sqlite3_get_autocommit(db_) != 0; }

DatabaseResult<void> prepare_database_path(const std::string& path) {
  if (const std::size_t nul = path.find('\0'); nul != std::string::npos) {
    return std::unexpected(
        sqlite_engine_error(error_text("nul byte found in provided data at position: {}", {nul})));
  }
  // A bare "store.db" has no parent and needs no directory; "a/b/store.db" creates "a" and "a/b"
  // where they are missing.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) {
    return std::unexpected(sqlite_store_error_value(
        DatabaseError::Io{error_text("{} (os error {})", {error.message(), error.value()})}));
  }
  return {};
}

DatabaseResult<std::unique_ptr<SqliteConnection>> configured_connection(const std::string& path) {
  auto conn = SqliteConnection::open(path);
  if (!conn) return conn;
  SqliteConnection& c = **conn;
  if (sqlite3_busy_timeout(c.handle(), kBusyTimeoutMs) != SQLITE_OK) return std::unexpected(c.last_error());
  if (auto done = c.execute_batch("PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;"); !done) {
    return std::unexpected(std::move(done.error()));
  }
  auto mode = query_journal_mode(c);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // WAL mode is recorded in the database file, so later opens normally find it set and skip the
  // switch.
  if (!is_wal(*mode)) {
    if (auto switched = c.execute("PRAGMA journal_mode = WAL;"); !switched) {
      return std::unexpected(std::move(switched.error()));
    }
    // execute discards the row the switch answers with, so the mode now in force is queried again.
    mode = query_journal_mode(c);
    if (!mode) return std::unexpected(std::move(mode.error()));
  }
  sqlite_open_diagnostic(c.handle(), path, *mode);
  return conn;
}

}  // namespace marnivole

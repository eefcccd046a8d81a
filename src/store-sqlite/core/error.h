// Errors of the SQLite store: every failure of the engine or of reading its
// results is a DatabaseError made with DatabaseBackend::kSqlite and the
// Engine variant (the store's `Sqlite` variant), carrying the engine's own
// message or one of the fixed reading texts below. An engine failure takes
// its fault from the connection's extended result code
// (sqlite_result_fault); a text of the store's own is the database's.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_STORE_SQLITE_CORE_ERROR_H_
#define MARNIVOLE_STORE_SQLITE_CORE_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

#include "store/database_error.h"

struct sqlite3;

namespace marnivole {

// Reading texts of the `Sqlite` variant.
inline constexpr std::string_view kQueryReturnedNoRows = "Query returned no rows";
// What a stored projection payload that is not a JSON object reads as.
inline constexpr std::string_view kInvalidQuery = "Query is not read-only";
inline constexpr std::string_view kIntegerOverflow = "integer overflow";

// A store error of the given variant.
inline DatabaseError sqlite_store_error_value(DatabaseError::Payload payload) {
  return DatabaseError(DatabaseBackend::kSqlite, std::move(payload));
}

// The `Sqlite` variant with a message.
inline DatabaseError sqlite_engine_error(std::string message) {
  return sqlite_store_error_value(DatabaseError::Engine{std::move(message)});
}

// The TransactionAborted variant with its reason.
inline DatabaseError sqlite_aborted_error(std::string_view reason) {
  return sqlite_store_error_value(DatabaseError::TransactionAborted{std::string(reason)});
}

// The RecordedRuntime variant: a refusal of the recorded runtime.
inline DatabaseError sqlite_runtime_error(RecordedRuntimeError error) {
  return sqlite_store_error_value(DatabaseError::RecordedRuntime{std::move(error)});
}

// The fault an extended result code names: kData for SQLITE_TOOBIG (a text
// or blob over the engine's limit), SQLITE_MISMATCH and the NOT NULL, CHECK,
// FOREIGN KEY and (STRICT tables) DATATYPE constraints; kDatabase for every
// other code (a unique or primary key violation is a conflict with another
// writer's row).
EngineFault sqlite_result_fault(int extended_code) noexcept;

// The `Sqlite` variant with the connection's last error message and the
// fault of its last extended result code.
DatabaseError sqlite_connection_error(sqlite3* db);

// Converts a SQLite store error for callers that speak only StoreError: the
// Backend variant with backend "sqlite" and the error's display text.
StoreError sqlite_store_error(const DatabaseError& error);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_CORE_ERROR_H_

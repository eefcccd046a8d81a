// The failures of the store bridges (in-memory, SQLite, PostgreSQL): the
// MARNIVOLE_STORE_ codes they report, the (code, message) pair that leaves a
// bridge, and the code of a database store error, which the SQLite and the
// PostgreSQL bridge map alike.
//
//   code                                       raised by         for
//   MARNIVOLE_STORE_INVALID_JSON               all three         a request text that is not JSON
//   MARNIVOLE_STORE_INVALID_PAYLOAD            all three         a request that does not read (and
//                                                                in memory a snapshot that does not restore);
//                                                                SQLite: close of a store in a transaction;
//                                                                SQLite, PostgreSQL: an index job result
//                                                                whose result_sha256 is not its digest
//   MARNIVOLE_STORE_OPERATION_FAILED           in-memory         a read that failed with a store error
//   MARNIVOLE_STORE_OPERATION_INVALID          all three         a batch item of a refused kind; in
//                                                                memory an answer that does not encode
//   MARNIVOLE_STORE_PERSISTENCE_FAILED         SQLite, PostgreSQL  any other backend failure
//   MARNIVOLE_STORE_EVENT_ID_NAMESPACE_COLLISION  SQLite, PostgreSQL  an event id stored under another namespace
//   MARNIVOLE_STORE_INVALID_SEQUENCE_VALUE     SQLite            a negative sequence value
//   MARNIVOLE_STORE_TRANSACTION_ABORTED        SQLite, PostgreSQL  an aborted transaction
//   MARNIVOLE_SQLITE_ENGINE_MISMATCH           SQLite            a cached store of another execution context
//   MARNIVOLE_STORE_CURSOR_OUT_OF_RANGE        SQLite, PostgreSQL  a cursor beyond the latest event
//   MARNIVOLE_STORE_CURSOR_REGRESSES           SQLite, PostgreSQL  a cursor moved backwards
//   MARNIVOLE_STORE_INVALID_ENTITY_EVENT       SQLite, PostgreSQL  a refused recovery or rebuild request,
//                                                                an invalid entity event
//
// Thread-safety: constants and pure functions.
#ifndef MARNIVOLE_PYTHON_BRIDGE_STORE_FAILURE_H_
#define MARNIVOLE_PYTHON_BRIDGE_STORE_FAILURE_H_

#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "store/database_error.h"
#include "store/store_error.h"

namespace marnivole {

inline constexpr std::string_view kStoreInvalidJson = "MARNIVOLE_STORE_INVALID_JSON";
inline constexpr std::string_view kStoreInvalidPayload = "MARNIVOLE_STORE_INVALID_PAYLOAD";
inline constexpr std::string_view kStoreOperationFailed = "MARNIVOLE_STORE_OPERATION_FAILED";
inline constexpr std::string_view kStoreOperationInvalid = "MARNIVOLE_STORE_OPERATION_INVALID";
inline constexpr std::string_view kStorePersistenceFailed = "MARNIVOLE_STORE_PERSISTENCE_FAILED";
inline constexpr std::string_view kStoreEventIdNamespaceCollision = "MARNIVOLE_STORE_EVENT_ID_NAMESPACE_COLLISION";
inline constexpr std::string_view kStoreInvalidSequenceValue = "MARNIVOLE_STORE_INVALID_SEQUENCE_VALUE";
inline constexpr std::string_view kStoreTransactionAborted = "MARNIVOLE_STORE_TRANSACTION_ABORTED";
inline constexpr std::string_view kSqliteEngineMismatch = "MARNIVOLE_SQLITE_ENGINE_MISMATCH";
inline constexpr std::string_view kStoreCursorOutOfRange = "MARNIVOLE_STORE_CURSOR_OUT_OF_RANGE";
inline constexpr std::string_view kStoreCursorRegresses = "MARNIVOLE_STORE_CURSOR_REGRESSES";
inline constexpr std::string_view kStoreInvalidEntityEvent = "MARNIVOLE_STORE_INVALID_ENTITY_EVENT";

// A failure leaving a store bridge: the error code and the message.
struct StoreFailure {
  std::string code;
  std::string message;

  friend bool operator==(const StoreFailure&, const StoreFailure&) = default;
};

// The code of a store error reported by a database store: the cursor codes,
// the entity-event code, and persistence-failed for every other variant
// (a wrapped event-id collision included: only the database store's own
// collision has the collision code).
std::string_view store_failure_code(const StoreError& error) noexcept;

// The code of a database store error. A transaction aborted with exactly the
// backend's "unsupported ... batch operation" text is an invalid operation;
// one aborted with exactly "result_sha256 does not match result_json" (the
// stores' refusal of a result whose digest is wrong) an invalid payload.
std::string_view store_failure_code(const DatabaseError& error) noexcept;

// The failure a bridge reports for a database store error: its code and its
// display text.
StoreFailure store_failure(const DatabaseError& error);

// The failure of a request text that is not JSON: "invalid JSON: {reader error}".
StoreFailure invalid_json_failure(const JsonError& error);

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_STORE_FAILURE_H_

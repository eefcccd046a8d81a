/*
 * Builds the store's error values from SQLite results. sqlite_connection_error reads both text and
 * code from the connection's last call, so it has to run before another call on that connection
 * replaces them.
 */
#include "store-sqlite/core/error.h"

#include <sqlite3.h>

namespace marnivole {

EngineFault sqlite_result_fault(int extended_code) noexcept {
  switch (extended_code) {
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT_NOTNULL:
    case SQLITE_CONSTRAINT_CHECK:
    case SQLITE_CONSTRAINT_FOREIGNKEY:
    case SQLITE_CONSTRAINT_DATATYPE:
      return EngineFault::kData;
    default:
      return EngineFault::kDatabase;
  }
}

DatabaseError sqlite_connection_error(sqlite3* db) {
  // SQLite yields a null handle when it cannot allocate one.
  if (db == nullptr) return sqlite_engine_error("out of memory");
  return sqlite_store_error_value(
      DatabaseError::Engine{sqlite3_errmsg(db), sqlite_result_fault(sqlite3_extended_errcode(db))});
}

StoreError sqlite_store_error(const DatabaseError& error) { return StoreError::Backend("sqlite", error.display()); }

}  // namespace marnivole

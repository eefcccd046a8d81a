#include "store-sqlite/core/error.h"

#include <sqlite3.h>

namespace marnivole {

DatabaseError sqlite_connection_error(sqlite3* db) {
  return sqlite_engine_error(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

StoreError sqlite_store_error(const DatabaseError& error) { return StoreError::Backend("sqlite", error.display()); }

}  // namespace marnivole

// The SQLite store schema and the auth schema, created or brought up to date
// in place, outside any explicit transaction. There is no version number:
// tables, columns and indexes present are the only state, and running the
// set-up again on an up-to-date file changes nothing.
//
// initialize_schema, in this order:
//   1. the fourteen store tables with their indexes ("IF NOT EXISTS"), the
//      index_jobs indexes left out; the two seed rows (global_seq rowid 1 =
//      0, namespace_seq ('default', 1)) are inserted only when a read finds
//      them missing, so an open of an up-to-date file writes nothing and
//      does not wait for another connection's write transaction;
//   2. "PRAGMA table_info(index_jobs)" read once; each column of the
//      migration list that is missing (exact, case-sensitive name) is added
//      with its ALTER TABLE, in list order;
//   3. the same for projected_lane_messages.purpose;
//   4. the four index_jobs indexes, last (two use migrated columns).
// initialize_auth_schema creates users, external_identities and
// workflow_acl with their two indexes.
//
// The first failing statement is the `Sqlite` error; statements that ran
// before it stay applied and the next open continues from there.
//
// Thread-safety: runs on the caller's connection.
#ifndef MARNIVOLE_STORE_SQLITE_CORE_SCHEMA_H_
#define MARNIVOLE_STORE_SQLITE_CORE_SCHEMA_H_

#include "store-sqlite/core/connection.h"

namespace marnivole {

DatabaseResult<void> initialize_schema(SqliteConnection& conn);
DatabaseResult<void> initialize_auth_schema(SqliteConnection& conn);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_CORE_SCHEMA_H_

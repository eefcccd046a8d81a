// The store's schema: 13 tables, 16 named indexes and two seed rows in the
// store's own database schema, as one text of 37 idempotent statements (the
// last two indexes, of the lane's open messages, are this store's own
// additions: created on new and existing schemas alike).
//
// schema_sql() is the text (each statement followed by ";", nothing between
// a ";" and the next statement). Every statement is guarded (IF NOT EXISTS,
// WHERE NOT EXISTS, ON CONFLICT DO NOTHING), so the text may be sent to a new
// or an existing schema at any time: it only adds what is missing, and its
// one migration adds the five later columns of index_jobs to an older table.
// Counters and sequences keep their values. Table names in the text are
// tight against the words around them in a few places ("{}ON", ")ON",
// "))WHERE"): the closing quote or parenthesis separates the tokens.
//
// schema_batch() is what PostgresStore::ensure_schema sends as one simple
// query (one implicit transaction: all or nothing): schema_lock_statement()
// first, then schema_sql(). The lock serialises schema creation across
// connections and processes: two creators of one schema at once would
// otherwise collide on the catalog's unique keys. The graph schema batch
// starts with the same lock.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_SCHEMA_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_SCHEMA_H_

#include <string>
#include <string_view>

#include "store-postgres/core/tables.h"

namespace marnivole {

std::string schema_sql(const Tables& tables);

// How many leading characters of a run id key it in idx_lane_messages_open_run
// (at most 1,024 bytes of UTF-8, well inside an index row's bound).
inline constexpr int kLaneRunKeyChars = 256;

// The transaction-scoped advisory lock of schema creation, with its ";".
std::string_view schema_lock_statement() noexcept;

// schema_lock_statement() followed by schema_sql().
std::string schema_batch(const Tables& tables);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_SCHEMA_H_

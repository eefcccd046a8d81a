// The per-namespace event sequence: events of each namespace are numbered
// 1, 2, 3, ... by one row of namespace_seq, drawn inside the caller's
// transaction by one upsert. The row stays locked until that transaction
// ends, so appends to one namespace run one after another; a rolled-back
// draw gives its number back. Nothing lowers the counter (pruning leaves it).
//
// Thread-safety: the functions use the transaction they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_EVENTS_EVENT_SEQUENCE_H_
#define MARNIVOLE_STORE_POSTGRES_EVENTS_EVENT_SEQUENCE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"

namespace marnivole {

// The allocation statement ($1 = namespace; returns the drawn number).
std::string allocation_sql(const Tables& tables);

// Draws the next number of namespace_name in tx (no check of the namespace:
// an empty one is the namespace '').
DatabaseResult<std::int64_t> allocate_event_seq(PgConnection& tx, const Tables& tables,
                                                std::string_view namespace_name);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_EVENTS_EVENT_SEQUENCE_H_

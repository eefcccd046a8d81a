// Orphaned-claim repair of lane messages on PostgreSQL.
//
// An orphaned claim is a "claimed" message whose lease_until is NULL or not
// after NOW() (wider than the claim's take-over test, which needs a lease
// strictly before NOW()). The repair selects up to `limit` of them in one
// namespace (and one inbox when given), ordered by seq, then created_at,
// with FOR UPDATE SKIP LOCKED (rows another transaction holds locked are
// passed over, not waited for, and not counted), then gives each back to its
// lane with one guarded UPDATE per id: "pending", claimed_by and lease_until
// NULL; retry_count, available_at, error_json and the payload are kept. It
// answers the selected ids in selection order; since its own transaction
// holds them locked from the select on, every answered id was repaired.
// `limit` 0 sends nothing. The first failing statement ends the repair with
// Backend and only the error is answered.
//
// The store form (PostgresStore::repair_orphaned_claimed_lane_messages) runs
// this in a transaction of its own; there is no unit-of-work form.
//
// Thread-safety: the function uses the transaction it is given.
#ifndef MARNIVOLE_STORE_POSTGRES_LANES_REPAIR_H_
#define MARNIVOLE_STORE_POSTGRES_LANES_REPAIR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"

namespace marnivole {

DatabaseResult<std::vector<std::string>> repair_orphaned_claimed_lane_messages(
    PgConnection& tx, const Tables& tables, std::string_view namespace_name,
    const std::optional<std::string>& inbox_id, std::uint64_t limit);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_LANES_REPAIR_H_

// Orphaned-claim repair of lane messages on the SQLite store: releases
// "claimed" messages whose lease is NULL or <= now (whole Unix seconds from
// the store clock), up to `limit` of one namespace (and one inbox when
// given), in (seq, created_at) order, and answers their ids.
//
// Thread-safety: runs on the caller's connection inside its write
// transaction.
#ifndef MARNIVOLE_STORE_SQLITE_LANES_REPAIR_H_
#define MARNIVOLE_STORE_SQLITE_LANES_REPAIR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/store_clock.h"

namespace marnivole {

DatabaseResult<std::vector<std::string>> repair_orphaned_claimed_lane_messages(
    SqliteConnection& conn, const StoreClock& clock, std::string_view namespace_name,
    const std::optional<std::string>& inbox_id, std::uint64_t limit);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_LANES_REPAIR_H_

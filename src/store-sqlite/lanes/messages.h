// Lane messages of the SQLite store (table projected_lane_messages): the
// idempotent projection, reads, listing, counting and clearing, over one
// connection. Claims (claims.h), settlements and updates (settlement.h) and
// orphan repair (repair.h) sit beside it.
//
// Projection: an empty namespace is refused first; seq and conversation_seq
// are MAX+1 of (namespace, inbox) and (namespace, conversation); prev is the
// newest message of the inbox (seq DESC, created_at DESC); an empty purpose
// is stored as "user_visible"; INSERT OR IGNORE, so a taken message_id
// leaves the stored row as it is; no other row is touched.
//
// Listing selects in SQL with the same filters and the same total order the
// lane rules describe in memory (created_at, seq, message_id, all reversed
// for newest_first, then the limit). The narrow rows and the status counts
// of the service set (SqliteUnitOfWork) run that listing, of only the
// columns they need, inside the SQL of store/lane_listing_sql.h.
//
// Times are whole Unix seconds from the store clock, read once per
// operation; now + lease_seconds and now + delay_seconds saturate at the
// i64 bounds (saturating_add).
//
// Thread-safety: runs on the caller's connection inside its write
// transaction (reads may run outside one).
#ifndef MARNIVOLE_STORE_SQLITE_LANES_MESSAGES_H_
#define MARNIVOLE_STORE_SQLITE_LANES_MESSAGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/query.h"
#include "store-sqlite/core/store_clock.h"
#include "store/run_records.h"
#include "store/store_operations.h"

namespace marnivole {

// a + b, held at the i64 bounds instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;

DatabaseResult<void> project_lane_message(SqliteConnection& conn, const NewProjectedLaneMessage& message);
DatabaseResult<std::optional<ProjectedLaneMessage>> projected_lane_message(SqliteConnection& conn,
                                                                           std::string_view message_id);
// run_id, when given, is one more equality condition.
DatabaseResult<std::vector<ProjectedLaneMessage>> list_projected_lane_messages(
    SqliteConnection& conn, const LaneMessageFilter& filter, const std::optional<std::string>& run_id = std::nullopt);
// A page of one run's open messages (ListOpenLaneMessagesPage), walking
// idx_lane_messages_open_run from the previous page's place, and how many
// messages that walk gives (CountOpenRunLaneMessages), counted on the same
// index; with the statements they run.
SqliteQuery open_run_lane_page_query(const store_op::ListOpenLaneMessagesPage& page);
SqliteQuery open_run_lane_count_query(const store_op::CountOpenRunLaneMessages& op);
DatabaseResult<std::vector<ProjectedLaneMessage>> list_open_lane_messages_page(
    SqliteConnection& conn, const store_op::ListOpenLaneMessagesPage& page);
DatabaseResult<std::uint64_t> count_open_run_lane_messages(SqliteConnection& conn,
                                                           const store_op::CountOpenRunLaneMessages& op);
// The messages of one namespace and inbox whose status is one of
// `statuses`, counted up to `limit` without reading them, in one statement
// (idx_lane_messages_claim covers the conditions; a status list of n
// entries is n ranges of it).
DatabaseResult<std::uint64_t> count_projected_lane_messages(SqliteConnection& conn, std::string_view namespace_name,
                                                           std::string_view inbox_id,
                                                           const std::vector<std::string>& statuses,
                                                           std::uint64_t limit);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_LANES_MESSAGES_H_

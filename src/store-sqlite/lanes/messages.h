// Lane messages of the SQLite store (table projected_lane_messages): the
// idempotent projection, reads, listing, updates, claims, settlements and
// orphan repair, over one connection.
//
// Projection: an empty namespace is refused first; seq and conversation_seq
// are MAX+1 of (namespace, inbox) and (namespace, conversation); prev is the
// newest message of the inbox (seq DESC, created_at DESC); an empty purpose
// is stored as "user_visible"; INSERT OR IGNORE, so a taken message_id
// leaves the stored row as it is; no other row is touched.
//
// Listing and claims select in SQL with the same filters and the same total
// order the lane rules describe in memory (listing: created_at, seq,
// message_id, all reversed for newest_first, then the limit; claims: seq,
// created_at, message_id); a claim walks the open messages of its inbox in
// that order (idx_lane_messages_open) and stops at its limit, so its cost
// grows neither with the settled history nor with the open messages behind
// the ones it takes. Claimable at now: "pending" with
// available_at <= now, or "claimed" with a lease and lease_until < now.
// Orphan repair releases "claimed" messages whose lease is NULL or <= now.
// Settlements act on a message that is not final and is unclaimed or
// claimed by the caller; they report nothing.
//
// Times are whole Unix seconds from the store clock, read once per
// operation; now + lease_seconds and now + delay_seconds saturate at the
// i64 bounds (a negative delay counts as 0; a non-positive lease is kept).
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

namespace marnivole {

// a + b, held at the i64 bounds instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;

DatabaseResult<void> project_lane_message(SqliteConnection& conn, const NewProjectedLaneMessage& message);
DatabaseResult<std::optional<ProjectedLaneMessage>> projected_lane_message(SqliteConnection& conn,
                                                                           std::string_view message_id);
// run_id, when given, is one more equality condition.
DatabaseResult<std::vector<ProjectedLaneMessage>> list_projected_lane_messages(
    SqliteConnection& conn, const LaneMessageFilter& filter, const std::optional<std::string>& run_id = std::nullopt);
// The messages of one namespace, inbox and status, counted up to `limit`
// without reading them (idx_lane_messages_claim covers the conditions).
DatabaseResult<std::uint64_t> count_projected_lane_messages(SqliteConnection& conn, std::string_view namespace_name,
                                                           std::string_view inbox_id, std::string_view status,
                                                           std::uint64_t limit);
DatabaseResult<void> update_projected_lane_message_status(SqliteConnection& conn, std::string_view message_id,
                                                          std::string_view status,
                                                          const std::optional<std::string>& error_json);
// Exactly one row must change: RecordedRuntimeConflict "lane message {:?}
// payload update matched {} rows" otherwise.
DatabaseResult<void> update_projected_lane_message_payload(SqliteConnection& conn, std::string_view message_id,
                                                           std::string_view payload_json);
DatabaseResult<std::vector<ProjectedLaneMessage>> claim_projected_lane_messages_filtered(
    SqliteConnection& conn, const StoreClock& clock, const LaneMessageClaimFilter& filter);
// The SELECT of a claim with this filter's optional conditions at time now
// (Unix seconds), its parameters bound on prepare.
SqliteQuery lane_claim_query(const LaneMessageClaimFilter& filter, std::int64_t now);
DatabaseResult<std::vector<std::string>> repair_orphaned_claimed_lane_messages(
    SqliteConnection& conn, const StoreClock& clock, std::string_view namespace_name,
    const std::optional<std::string>& inbox_id, std::uint64_t limit);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_LANES_MESSAGES_H_

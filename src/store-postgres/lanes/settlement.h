// Single-row updates of lane messages on PostgreSQL, each one UPDATE found
// by message_id alone (no namespace is given or tested) on the transaction
// given, never committed here.
//
// Settlements end a claim. They act only on a message whose status is open
// (anything but "completed", "failed", "cancelled", "dead-letter") and whose
// claimed_by is NULL or equals the caller's; the lease is not looked at, so a
// claimer whose lease ran out settles as long as nobody claimed the message
// since. A message that does not pass (or does not exist) is left alone and
// the call still succeeds: the affected-row count is not reported.
//
//   ack          status "completed", claim cleared
//   requeue      status "pending", claim cleared, retry_count + 1,
//                available_at = Unix seconds of NOW() + delay (the delay
//                clamped at 0, the sum rounded by the database), error_json
//                replaced when given
//   dead-letter  status "dead-letter", claim cleared, error_json replaced
//                when given
//
// Unguarded updates:
//   links        all four link columns written, an absent one as NULL
//   status       any status word; the claim cleared for exactly
//                "completed", "failed", "cancelled" and kept otherwise;
//                error_json replaced when given; the count is not reported
//   payload      payload_json replaced; anything but exactly one changed row
//                is RecordedRuntimeConflict "lane message {:?} payload
//                update matched {} rows" (the statement itself succeeded,
//                so the transaction stays usable)
//
// An error text given is stored as it is (an empty text replaces too); JSON
// texts are never parsed here. A failed statement is Backend.
//
// Thread-safety: the functions use the transaction they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_LANES_SETTLEMENT_H_
#define MARNIVOLE_STORE_POSTGRES_LANES_SETTLEMENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"

namespace marnivole {

DatabaseResult<void> ack_projected_lane_message(PgConnection& tx, const Tables& tables, std::string_view message_id,
                                                std::string_view claimed_by);

DatabaseResult<void> requeue_projected_lane_message(PgConnection& tx, const Tables& tables,
                                                    std::string_view message_id, std::string_view claimed_by,
                                                    const std::optional<std::string>& error_json,
                                                    std::int64_t delay_seconds);

DatabaseResult<void> dead_letter_projected_lane_message(PgConnection& tx, const Tables& tables,
                                                        std::string_view message_id, std::string_view claimed_by,
                                                        const std::optional<std::string>& error_json);

DatabaseResult<void> update_projected_lane_message_links(
    PgConnection& tx, const Tables& tables, std::string_view message_id,
    const std::optional<std::string>& prev_message_id, const std::optional<std::string>& next_message_id,
    const std::optional<std::string>& inbox_tail_message_id,
    const std::optional<std::string>& conversation_tail_message_id);

DatabaseResult<void> update_projected_lane_message_status(PgConnection& tx, const Tables& tables,
                                                          std::string_view message_id, std::string_view status,
                                                          const std::optional<std::string>& error_json);

DatabaseResult<void> update_projected_lane_message_payload(PgConnection& tx, const Tables& tables,
                                                           std::string_view message_id, std::string_view payload_json);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_LANES_SETTLEMENT_H_

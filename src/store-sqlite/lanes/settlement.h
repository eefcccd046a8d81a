// Settling and updating lane messages on the SQLite store: ack, requeue and
// dead-letter (unit-of-work operations), and the status, link and payload
// updates.
//
// Settlements act on a message that is not final and is unclaimed or
// claimed by the caller; they report nothing. A requeue makes the message
// available at now + delay_seconds (whole Unix seconds from the store clock;
// a negative delay counts as 0; the sum saturates at the i64 bounds).
//
// Thread-safety: runs on the caller's connection inside its write
// transaction.
#ifndef MARNIVOLE_STORE_SQLITE_LANES_SETTLEMENT_H_
#define MARNIVOLE_STORE_SQLITE_LANES_SETTLEMENT_H_

#include <optional>
#include <string>
#include <string_view>

#include "store-sqlite/core/connection.h"
#include "store/run_records.h"

namespace marnivole {

DatabaseResult<void> update_projected_lane_message_status(SqliteConnection& conn, std::string_view message_id,
                                                          std::string_view status,
                                                          const std::optional<std::string>& error_json);
// Exactly one row must change: RecordedRuntimeConflict "lane message {:?}
// payload update matched {} rows" otherwise.
DatabaseResult<void> update_projected_lane_message_payload(SqliteConnection& conn, std::string_view message_id,
                                                           std::string_view payload_json);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_LANES_SETTLEMENT_H_

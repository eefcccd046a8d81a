// Large event payloads read in slices, so that libpq never holds one whole.
//
// libpq holds a row twice while it receives it (its input buffer takes the
// whole message, then the row is copied into the result) and never shrinks
// its input buffer afterwards. So a statement that reads whole events
// selects sliced_event_columns(): a payload of at most `whole_bytes` bytes
// comes in the row as usual, a larger one is left out (NULL in its place,
// its stored size in a sixth column), and read_left_out_payloads() then
// reads each one left out with one statement that decompresses it once on
// the server and answers it as consecutive bytea slices of `slice_bytes`
// (the payload in the client encoding: the bytes its text column would
// bring), received one row at a time (PgConnection::query_rows) and
// appended to the event's payload, reserved to its size first. Beside the
// payload, libpq holds one slice at a time. The usual payloads, below
// kWholePayloadBytes, keep the one statement.
//
// The slices are checked as they come: the stored size must be the one the
// event's row gave and each slice must start where the last one ended, and
// all of the payload must have come. The row and its slices are read by
// two statements (outside a transaction, in two snapshots); events are only
// appended, so the row is the one read before unless it went meanwhile,
// and a payload that went or changed fails the read (Backend): a payload is
// never answered short, nor pieced together from two.
//
// Thread-safety: the functions use the connection they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_RUNS_PAYLOAD_SLICES_H_
#define MARNIVOLE_STORE_POSTGRES_RUNS_PAYLOAD_SLICES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"
#include "store/run_records.h"

namespace marnivole {

// Payloads up to this size come in their event's row; the slices of a
// larger one are each below PgConnection::kKeptMessageBytes, so reading
// them leaves the connection fit for the pool.
inline constexpr std::int64_t kWholePayloadBytes = std::int64_t{4} << 20;
inline constexpr std::int32_t kPayloadSliceBytes = 512 << 10;

struct PayloadSlicing {
  std::int64_t whole_bytes = kWholePayloadBytes;
  std::int32_t slice_bytes = kPayloadSliceBytes;
};

// The columns seq, run_id, event_type, payload_json (NULL when left out),
// created_at_ms and the payload's stored size (BIGINT) of the rows of
// `table` (an alias, or empty for unqualified columns).
std::string sliced_event_columns(std::string_view table, const PayloadSlicing& slicing);

// A payload left out of the row of the event with that seq, and its size.
struct LeftOutPayload {
  std::int64_t seq = 0;
  std::int64_t bytes = 0;
};

// The event of a row of sliced_event_columns(); a payload left out is
// noted in `left_out`.
DatabaseResult<ServerRunEvent> read_sliced_event(const PgRow& row, std::vector<LeftOutPayload>& left_out);

// The events of `rows` (read_sliced_event), their payloads left out read
// after the rows are let go.
DatabaseResult<std::vector<ServerRunEvent>> read_sliced_events(PgConnection& client, const Tables& tables,
                                                               PgRows rows, const PayloadSlicing& slicing);

// Reads the payloads `left_out` names into the events of `events` with
// those seqs (read_sliced_event leaves them empty).
DatabaseResult<void> read_left_out_payloads(PgConnection& client, const Tables& tables,
                                            std::span<ServerRunEvent> events,
                                            std::span<const LeftOutPayload> left_out, const PayloadSlicing& slicing);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_RUNS_PAYLOAD_SLICES_H_

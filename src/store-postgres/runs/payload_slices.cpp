/*
 * Reads server run events without taking oversized payloads in with their rows. The select list
 * gives NULL in place of a payload above a byte limit, together with its stored size, and the row
 * reader notes the seq and size of each event left that way. Once the row result is released,
 * those payloads are fetched one statement at a time, in slices appended to the event. Since these
 * are later statements than the one that gave the rows, sizes and slice positions are checked
 * against what was noted, and a mismatch is an error.
 */
#include "store-postgres/runs/payload_slices.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "json/error_text.h"
#include "store-postgres/core/error.h"
#include "store-postgres/core/row_reader.h"
#include "store/server_run_event_row.h"

namespace marnivole {
namespace {

// One row per slice, in order: the function scan yields g ascending and
// the nested loop keeps its order (no ORDER BY, which would sort every
// slice before the first went out). OFFSET 0 keeps the subquery whole, so
// the payload is decompressed and converted once, not once per slice.
constexpr std::string_view kSlicesSql =
    "SELECT s.stored,octet_length(s.b)::int8,g,substring(s.b FROM g FOR $3) FROM (SELECT "
    "octet_length(payload_json)::int8 AS stored,convert_to(payload_json,pg_client_encoding()) AS b FROM {} "
    "WHERE run_id=$1 AND seq=$2 OFFSET 0) s CROSS JOIN LATERAL generate_series(1,octet_length(s.b),$3) AS g";

DatabaseError payload_changed(const ServerRunEvent& event) {
  return backend_error(error_text("the payload of event {} of run {} changed while it was read",
                                  {event.seq, Quoted{event.run_id}}));
}

// Reads the payload of `event`, whose row gave `stored` bytes, into it.
DatabaseResult<void> read_payload(PgConnection& client, const Tables& tables, ServerRunEvent& event,
                                  std::int64_t stored, std::int32_t slice_bytes) {
  std::string& payload = event.payload_json;
  payload.clear();
  std::optional<std::int64_t> total;
  // The slice size is both the step of the series and the length of each substring, so slices meet
  // without gap or overlap. It must be positive: generate_series fails on a step of zero.
  const PgParam params[] = {PgParam::text(event.run_id), PgParam::int8(event.seq), PgParam::int4(slice_bytes)};
  auto read = client.query_rows(compose_sql(kSlicesSql, {tables.server_run_events}), params,
                                [&](const PgRow& row) -> DatabaseResult<void> {
                                  auto stored_now = row.int8(0);
                                  if (!stored_now) return std::unexpected(std::move(stored_now.error()));
                                  auto bytes = row.int8(1);
                                  if (!bytes) return std::unexpected(std::move(bytes.error()));
                                  auto place = row.int4(2);
                                  if (!place) return std::unexpected(std::move(place.error()));
                                  auto slice = row.bytes(3);
                                  if (!slice) return std::unexpected(std::move(slice.error()));
                                  // The first slice fixes the total for the whole read and
                                  // reserves the string once, so appending does not regrow it.
                                  if (!total) {
                                    total = *bytes;
                                    payload.reserve(static_cast<std::size_t>(std::max<std::int64_t>(*bytes, 0)));
                                  }
                                  // Stored size is compared with stored size and converted size
                                  // with converted size, because the server and client encodings
                                  // may give different lengths. Places count from 1: with 10 bytes
                                  // in slices of 4 they are 1, 5 and 9, met when 0, 4 and 8 bytes
                                  // are held. The last test keeps the held size within the total,
                                  // so its subtraction cannot wrap.
                                  if (*stored_now != stored || *bytes != *total ||
                                      *place != static_cast<std::int64_t>(payload.size()) + 1 ||
                                      slice->size() > static_cast<std::size_t>(*total) - payload.size()) {
                                    return std::unexpected(payload_changed(event));
                                  }
                                  payload.append(*slice);
                                  return {};
                                });
  // A row that is gone yields no slices and leaves the total unset, which the checks per slice
  // cannot notice; a series that ends early is caught here too.
  if (read && (!total || static_cast<std::size_t>(*total) != payload.size())) {
    read = std::unexpected(payload_changed(event));
  }
  if (!read) {
    // Nothing half read is kept.
    payload.clear();
    payload.shrink_to_fit();
  }
  return read;
}

}  // namespace

// The order matters: the row reader takes the stored size from column 5. With a limit of 8, a
// payload of 9 bytes comes back as NULL with size 9.
std::string sliced_event_columns(std::string_view table, const PayloadSlicing& slicing) {
  const std::string p = table.empty() ? std::string() : std::string(table) + ".";
  return compose_sql("{}seq,{}run_id,{}event_type,CASE WHEN octet_length({}payload_json)<={} THEN {}payload_json END,"
                     "{}created_at_ms,octet_length({}payload_json)::int8",
                     {p, p, p, p, slicing.whole_bytes, p, p, p});
}

DatabaseResult<ServerRunEvent> read_sliced_event(const PgRow& row, std::vector<LeftOutPayload>& left_out) {
  bool left = false;
  auto event = read_server_run_event(row, left);
  if (!event || !left) return event;
  auto bytes = row.int8(5);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  left_out.push_back(LeftOutPayload{event->seq, *bytes});
  return event;
}

DatabaseResult<std::vector<ServerRunEvent>> read_sliced_events(PgConnection& client, const Tables& tables,
                                                               PgRows rows, const PayloadSlicing& slicing) {
  std::vector<ServerRunEvent> events;
  std::vector<LeftOutPayload> left_out;
  events.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto event = read_sliced_event(rows.row(i), left_out);
    if (!event) return std::unexpected(std::move(event.error()));
    events.push_back(std::move(*event));
  }
  // Frees the fetched rows before the large payloads are read, so both are not held at once.
  rows = PgRows();
  if (auto read = read_left_out_payloads(client, tables, events, left_out, slicing); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return events;
}

// Events are matched by seq alone, so those passed together must not share one. The first failure
// ends the loop, leaving earlier payloads filled and later ones unread.
DatabaseResult<void> read_left_out_payloads(PgConnection& client, const Tables& tables,
                                            std::span<ServerRunEvent> events,
                                            std::span<const LeftOutPayload> left_out, const PayloadSlicing& slicing) {
  if (left_out.empty()) return {};
  for (ServerRunEvent& event : events) {
    auto left = std::find_if(left_out.begin(), left_out.end(),
                             [&](const LeftOutPayload& payload) { return payload.seq == event.seq; });
    if (left == left_out.end()) continue;
    if (auto read = read_payload(client, tables, event, left->bytes, slicing.slice_bytes); !read) return read;
  }
  return {};
}

}  // namespace marnivole

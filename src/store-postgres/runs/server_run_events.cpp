/*
 * Appends events to a run's log and reads them back: by range, in batches bounded by bytes, as
 * chosen payload fields, or as the first events of many runs at once. Whole-event readers select
 * sliced columns, so that a large payload can be left out of the rows and fetched afterwards,
 * while field readers have the statement built around the fields asked for. Reads over many runs
 * get their rows in no set order and sort them here by the place of the run id and then by seq.
 * The unit-of-work operations at the end pass their fields on to these functions with the
 * transaction's connection.
 */
#include "store-postgres/runs/server_run_events.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "store-postgres/core/row_reader.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/lanes/claims.h"
#include "store-postgres/lanes/messages.h"
#include "store-postgres/runs/payload_field_sql.h"
#include "store-postgres/runs/payload_slices.h"
#include "store-postgres/runs/server_runs.h"
#include "store/json_text_check.h"
#include "store/narrow_record_rows.h"
#include "store/recorded_runtime_rules.h"

namespace marnivole {
namespace {

// The database assigns seq, and RETURNING brings it back without a second read.
constexpr std::string_view kAppendSql =
    "INSERT INTO {}(run_id,event_type,payload_json,created_at_ms) VALUES ($1,$2,$3,$4) RETURNING seq";

// $2 is exclusive: passing the seq of the last event read continues right after it, with none
// repeated.
constexpr std::string_view kListRunEventsSql = "SELECT {} FROM {} WHERE run_id=$1 AND seq>$2 ORDER BY seq ASC LIMIT $3";

// The running sum stops the batch after the event that reaches the bound;
// octet_length reads a stored text's size without decompressing it, so the
// rows past the bound cost no payload.
// The running maximum stops it before the first payload larger than $6.
constexpr std::string_view kRunEventBatchSql =
    "SELECT {} FROM (SELECT {},sum(octet_length(payload_json)) OVER w-octet_length(payload_json) AS bytes_before,"
    "max(octet_length(payload_json)) OVER w AS largest FROM {} WHERE run_id=$1 AND seq>$2 AND seq<=$5 "
    "WINDOW w AS (ORDER BY seq ROWS UNBOUNDED PRECEDING) ORDER BY seq ASC LIMIT $3) b "
    "WHERE bytes_before<$4 AND largest<=$6 ORDER BY seq ASC";

// The payloads of type $4 (every type when NULL) are those measured, and
// of those the ones of at most $5 bytes those held whole.
constexpr std::string_view kMeasureRunEventsSql =
    "SELECT count(*),COALESCE(max(seq),0),COALESCE(max(bytes) FILTER (WHERE typed),0)::int8,"
    "COALESCE(sum(bytes) FILTER (WHERE typed),0)::int8,COALESCE(max(bytes) FILTER (WHERE typed AND bytes<=$5),0)::int8,"
    "COALESCE(sum(bytes) FILTER (WHERE typed AND bytes<=$5),0)::int8 FROM (SELECT seq,$4::text IS NULL OR "
    "event_type=$4 AS typed,octet_length(payload_json) AS bytes FROM {} WHERE run_id=$1 AND seq>$2 ORDER BY seq ASC "
    "LIMIT $3) e";

// The batch above without the payloads: the bytes counted, and the largest
// payload bounded ($7), are those of the payloads of type $5, and of those
// only the events the batch keeps are read ({} the field columns and joins,
// payload_field_sql.h).
constexpr std::string_view kRunEventFieldBatchSql =
    "SELECT b.seq,b.run_id,b.event_type,b.created_at_ms{} FROM (SELECT seq,run_id,event_type,created_at_ms,"
    "payload_json,sum(CASE WHEN event_type=$5 THEN octet_length(payload_json) ELSE 0 END) OVER w-CASE WHEN "
    "event_type=$5 THEN octet_length(payload_json) ELSE 0 END AS bytes_before,max(CASE WHEN event_type=$5 THEN "
    "octet_length(payload_json) ELSE 0 END) OVER w AS largest FROM {} WHERE run_id=$1 AND seq>$2 AND seq<=$6 "
    "WINDOW w AS (ORDER BY seq ROWS UNBOUNDED PRECEDING) ORDER BY seq ASC LIMIT $3) b{} "
    "WHERE b.bytes_before<$4 AND b.largest<=$7 ORDER BY b.seq ASC";

// The first {} is the event columns (payload_slices.h). The ordinality
// numbers the ids; every run's events come from its own index range scan
// under LIMIT, so only the rows answered are read. No ORDER BY: sorting
// every answered row would cost more than the round trips saved, and the
// rows are put in order after reading.
constexpr std::string_view kFirstEventsSql =
    "SELECT {},r.ord "
    "FROM unnest($1::text[]) WITH ORDINALITY AS r(run_id,ord) CROSS JOIN LATERAL "
    "(SELECT x.seq,x.run_id,x.event_type,x.payload_json,x.created_at_ms FROM {} x "
    "WHERE x.run_id=r.run_id AND x.seq>0 ORDER BY x.seq ASC LIMIT $2) e";

// The last $3 of those events: their places are chosen on the (run_id, seq)
// index alone, then only the chosen rows are read.
constexpr std::string_view kLastEventsSql =
    "SELECT {},k.ord "
    "FROM (SELECT r.ord,w.seq FROM unnest($1::text[]) WITH ORDINALITY AS r(run_id,ord) CROSS JOIN LATERAL "
    "(SELECT y.seq FROM {} y WHERE y.run_id=r.run_id AND y.seq>0 ORDER BY y.seq ASC LIMIT $2) w "
    "ORDER BY r.ord DESC,w.seq DESC LIMIT $3) k JOIN {} x ON x.seq=k.seq";

// The type filter stands outside the LIMIT, so $2 counts events of every type. For a run whose
// first events have the types a, b, a, a limit of 2 and the type list {a} count 1, not 2.
constexpr std::string_view kCountFirstEventsSql =
    "SELECT COUNT(*) FROM unnest($1::text[]) AS r(run_id) CROSS JOIN LATERAL "
    "(SELECT x.event_type FROM {} x WHERE x.run_id=r.run_id AND x.seq>0 ORDER BY x.seq ASC LIMIT $2) e "
    "WHERE e.event_type=ANY($3::text[])";

// The last $4 events of type $3 (chosen without reading a payload), then
// their fields ({} columns and joins, payload_field_sql.h).
constexpr std::string_view kFirstEventFieldsSql =
    "SELECT x.seq,x.run_id,x.event_type,x.created_at_ms{},k.ord "
    "FROM (SELECT r.ord,w.seq FROM unnest($1::text[]) WITH ORDINALITY AS r(run_id,ord) CROSS JOIN LATERAL "
    "(SELECT y.seq,y.event_type FROM {} y WHERE y.run_id=r.run_id AND y.seq>0 ORDER BY y.seq ASC LIMIT $2) w "
    "WHERE w.event_type=$3 ORDER BY r.ord DESC,w.seq DESC LIMIT $4) k JOIN {} x ON x.seq=k.seq{}";

// MAX over no rows is a single NULL, which COALESCE turns into 0, so the statement yields exactly
// one row even for a run without events.
constexpr std::string_view kLatestSql = "SELECT COALESCE(MAX(seq),0) FROM {} WHERE run_id=$1";

// The cast to jsonb raises an error on text that is not JSON, so the stored transition payloads
// have to be valid. LIMIT 1 has no ORDER BY: the statement counts on one event for each transition
// id, and with two of them it would be open which one is returned.
constexpr std::string_view kByTransitionIdSql =
    "SELECT {} FROM {} WHERE event_type='workflow.recorded_transition.v1' AND "
    "payload_json::jsonb->>'transition_id'=$1 LIMIT 1";

}  // namespace

// Checks that the payload is JSON text before anything is written, then inserts it. Use this entry
// for payloads that have not been checked yet.
DatabaseResult<ServerRunEvent> append_server_run_event(PgConnection& tx, const Tables& tables, std::string_view run_id,
                                                       std::string_view event_type, std::string payload_json) {
  if (auto valid = require_json_text(payload_json, DatabaseBackend::kPostgres); !valid) return std::unexpected(std::move(valid.error()));
  return insert_server_run_event(tx, tables, run_id, event_type, std::move(payload_json));
}

// Writes the event without looking at the payload. The event returned is put together from the
// arguments, the seq from the database and the same clock value that was stored, so it matches the
// row without being read back.
DatabaseResult<ServerRunEvent> insert_server_run_event(PgConnection& tx, const Tables& tables, std::string_view run_id,
                                                       std::string_view event_type, std::string payload_json) {
  auto now = unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  auto rows = tx.query_one(compose_sql(kAppendSql, {tables.server_run_events}),
                           {PgParam::text(run_id), PgParam::text(event_type), PgParam::text(payload_json),
                            PgParam::int8(*now)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto seq = rows->row(0).int8(0);
  if (!seq) return std::unexpected(std::move(seq.error()));
  // The payload is moved only here, after the statement that had to send it.
  return ServerRunEvent{*seq, std::string(run_id), std::string(event_type), std::move(payload_json), *now};
}

// Lists at most limit events after after_seq in ascending order. There is no bound on their total
// size; server_run_event_batch has one.
DatabaseResult<std::vector<ServerRunEvent>> server_run_events(PgConnection& client, const Tables& tables,
                                                              std::string_view run_id, std::int64_t after_seq,
                                                              std::uint64_t limit, const PayloadSlicing& slicing) {
  auto rows = client.query(
      compose_sql(kListRunEventsSql, {sliced_event_columns("", slicing), tables.server_run_events}),
      {PgParam::text(run_id), PgParam::int8(after_seq), PgParam::int8(bigint_limit(limit))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_sliced_events(client, tables, std::move(*rows), slicing);
}

// The event that reaches max_bytes is still included. With payloads of 40, 70 and 10 bytes and
// max_bytes 100, the bytes before each are 0, 40 and 110, so the first two are returned, 110 bytes
// in all. A payload larger than max_event_bytes ends the batch before it, and the result is empty
// when that is the first event.
DatabaseResult<std::vector<ServerRunEvent>> server_run_event_batch(PgConnection& client, const Tables& tables,
                                                                   const store_op::ListServerRunEventBatch& op,
                                                                   const PayloadSlicing& slicing) {
  const std::string sql = compose_sql(
      kRunEventBatchSql, {sliced_event_columns("", slicing), kServerRunEventColumns, tables.server_run_events});
  // max_bytes is raised to at least 1 because the first event has 0 bytes before it: with a bound
  // of 0 the test 0<0 would fail and no batch could ever move forward, while 0<1 lets one event
  // through.
  auto rows = client.query(sql, {PgParam::text(op.run_id), PgParam::int8(op.after_seq),
                                 PgParam::int8(bigint_limit(op.limit)),
                                 PgParam::int8(bigint_limit(std::max<std::uint64_t>(op.max_bytes, 1))),
                                 PgParam::int8(op.up_to_seq), PgParam::int8(bigint_limit(op.max_event_bytes))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_sliced_events(client, tables, std::move(*rows), slicing);
}

// Measures the events a read with the same after_seq and limit would cover. The count and last_seq
// take in events of every type, while the byte numbers cover only those of the type asked for.
// With payloads of 50 and 300 bytes of that type and a whole bound of 100, the largest is 300 and
// the sum 350, but the largest whole payload and the whole sum are both 50. No events give zeros
// throughout.
DatabaseResult<ServerRunEventMeasure> measure_server_run_events(PgConnection& client, const Tables& tables,
                                                               const store_op::MeasureServerRunEvents& op,
                                                               int server_version) {
  // A read of fields fetches whole the payloads it reads itself
  // (server_run_event_field_batch): all before 16, or when it is asked to.
  const std::uint64_t whole_bytes = op.event_type && !op.whole && server_version >= kPayloadFieldSqlServerVersion
                                        ? std::max<std::uint64_t>(op.max_bytes, 1)
                                        : std::numeric_limits<std::uint64_t>::max();
  // The bound for whole payloads is the same max(max_bytes, 1) that server_run_event_field_batch
  // uses in its whole_when condition. The two have to change together, or the measure would no
  // longer fit what that read fetches.
  auto rows = client.query_one(compose_sql(kMeasureRunEventsSql, {tables.server_run_events}),
                               {PgParam::text(op.run_id), PgParam::int8(op.after_seq),
                                PgParam::int8(bigint_limit(op.limit)), PgParam::optional_text(op.event_type),
                                PgParam::int8(bigint_limit(whole_bytes))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  const PgRow row = rows->row(0);
  // The numbers stand in the order of the statement's columns, and the result below picks them by
  // that position; a new column has to be added in both places.
  std::int64_t numbers[6] = {};
  for (int column = 0; column < 6; ++column) {
    auto number = row.int8(column);
    if (!number) return std::unexpected(std::move(number.error()));
    // Four of the byte numbers and the count are cast to unsigned below, where a negative value
    // would turn into a huge one, so it is raised to 0 first.
    numbers[column] = std::max<std::int64_t>(*number, 0);
  }
  return ServerRunEventMeasure{.events = static_cast<std::uint64_t>(numbers[0]),
                               .last_seq = numbers[1],
                               .largest_payload_bytes = static_cast<std::uint64_t>(numbers[2]),
                               .payload_bytes = static_cast<std::uint64_t>(numbers[3]),
                               .largest_whole_payload_bytes = static_cast<std::uint64_t>(numbers[4]),
                               .whole_payload_bytes = static_cast<std::uint64_t>(numbers[5])};
}

// Reads chosen fields in place of whole payloads, with the byte bounds applied to events of
// op.event_type only. Take payloads of 60, 500, 50 and 10 bytes, the 500 of another type, and
// max_bytes 100: the bytes before each are 0, 60, 60 and 110, so the first three events are
// returned. The event of the other type adds nothing to the sum and is not held against
// max_event_bytes.
DatabaseResult<std::vector<RunEventFields>> server_run_event_field_batch(
    PgConnection& client, const Tables& tables, const store_op::ListServerRunEventFieldBatch& op, int server_version) {
  // Field keys that are not plain are refused before a statement is built or sent.
  if (!payload_field_keys_plain(op.fields)) {
    return std::unexpected(backend_error(std::string(kPayloadFieldKeysNotPlain)));
  }
  // The order of the bind calls gives the placeholders their numbers, $1 to $7. It differs from
  // kRunEventBatchSql: the type is $5 here, which moves up_to_seq to $6 and max_event_bytes to $7.
  PgQuery query;
  query.bind(op.run_id);
  query.bind(op.after_seq);
  query.bind(bigint_limit(op.limit));
  query.bind(bigint_limit(std::max<std::uint64_t>(op.max_bytes, 1)));
  query.bind(op.event_type);
  query.bind(op.up_to_seq);
  query.bind(bigint_limit(op.max_event_bytes));
  // Both conditions are SQL text that refers to values bound above: only payloads of type $5 are
  // read, and they are taken whole up to $4 bytes, or at any size when op.whole is set.
  const PayloadFieldRead read{
      .payload = "b.payload_json",
      .fields = &op.fields,
      .server_version = server_version,
      .rows = {.read_when = "b.event_type=$5", .whole_when = op.whole ? "TRUE" : "octet_length(b.payload_json)<=$4"}};
  // The columns and joins go into the statement as a pair, since the columns read from what the
  // joins supply; the table name fills the gap between them.
  auto rows = query_payload_fields(client, query, read, [&](const PayloadFieldSql& fields) {
    return compose_sql(kRunEventFieldBatchSql, {fields.columns, tables.server_run_events, fields.joins});
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The type is passed along because the batch also holds events of other types, whose payloads
  // were not read. first_server_run_event_fields needs no such argument, as its statement keeps
  // one type only.
  return read_rows(*rows, [&](const PgRow& row) { return read_run_event_fields(row, op.fields, op.event_type); });
}

namespace {

// The rows read with read_event, put in the order of the ids' places
// (column ord_column), then of seq: the statements leave the order to the
// reader.
template <class Event, class ReadEvent>
DatabaseResult<std::vector<Event>> in_run_order(const PgRows& rows, int ord_column, ReadEvent read_event) {
  // ord is the place of the run id in the caller's list, counted from 1, so events follow that
  // list and not the order of the ids themselves. A run id listed twice has two places, and its
  // events appear once for each.
  struct Ranked {
    std::int64_t ord;
    Event event;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    const PgRow row = rows.row(i);
    auto event = read_event(row);
    if (!event) return std::unexpected(std::move(event.error()));
    std::int64_t ord = 0;
    RowReader read(row, ord_column);
    read.int64(ord);
    if (read.failed()) return std::unexpected(read.take_error());
    ranked.push_back(Ranked{ord, std::move(*event)});
  }
  // (ord, seq) is unique: the id's place, then the event.
  auto before = [](const Ranked& a, const Ranked& b) {
    return std::tie(a.ord, a.event.seq) < std::tie(b.ord, b.event.seq);
  };
  // Rows may well arrive in order already, and then one pass over them replaces the sort.
  if (!std::is_sorted(ranked.begin(), ranked.end(), before)) std::sort(ranked.begin(), ranked.end(), before);
  std::vector<Event> events;
  events.reserve(ranked.size());
  // The events are moved out, so that their payloads are not copied.
  for (Ranked& row : ranked) events.push_back(std::move(row.event));
  return events;
}

}  // namespace

// Takes the first limit events of each run and, when last is given, keeps only the last that many
// of them over all runs. With events 1, 4, 6 in the first run and 2, 3 in the second, limit 2
// picks 1, 4, 2, 3, and last 3 leaves 4, 2, 3.
DatabaseResult<std::vector<ServerRunEvent>> first_server_run_events(PgConnection& client, const Tables& tables,
                                                                    const std::vector<std::string>& run_ids,
                                                                    std::uint64_t limit,
                                                                    std::optional<std::uint64_t> last,
                                                                    const PayloadSlicing& slicing) {
  // Comparing the optional with 0 is true only when it holds a 0. Without a value the function
  // goes on and returns the first events unshortened.
  if (run_ids.empty() || limit == 0 || last == 0) return std::vector<ServerRunEvent>();
  // The ids travel as one array parameter, so the text of the statement is the same for any number
  // of runs.
  const std::string ids = text_array_literal(run_ids);
  const std::string& t = tables.server_run_events;
  // The prefix given to sliced_event_columns has to be the alias the statement uses for the rows
  // it returns: x in kLastEventsSql, e in kFirstEventsSql.
  auto rows = last ? client.query(compose_sql(kLastEventsSql, {sliced_event_columns("x", slicing), t, t}),
                                  {PgParam::text(ids), PgParam::int8(bigint_limit(limit)),
                                   PgParam::int8(bigint_limit(*last))})
                   : client.query(compose_sql(kFirstEventsSql, {sliced_event_columns("e", slicing), t}),
                                  {PgParam::text(ids), PgParam::int8(bigint_limit(limit))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<LeftOutPayload> left_out;
  // Both statements put ord right after the sliced event columns, which take the places 0 to 5, so
  // it is column 6. A change in the number of sliced columns has to be followed here.
  auto events =
      in_run_order<ServerRunEvent>(*rows, 6, [&](const PgRow& row) { return read_sliced_event(row, left_out); });
  *rows = PgRows();
  if (!events) return events;
  // The result rows have been released by now, so the payloads left out are not loaded while those
  // rows still take up memory.
  if (auto read = read_left_out_payloads(client, tables, *events, left_out, slicing); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return events;
}

// Counts the events of the given types among the first limit events of each run. An empty list of
// runs or types, or a limit of 0, gives 0 without a statement.
DatabaseResult<std::uint64_t> count_first_server_run_events(PgConnection& client, const Tables& tables,
                                                            const std::vector<std::string>& run_ids,
                                                            std::uint64_t limit,
                                                            const std::vector<std::string>& event_types) {
  if (run_ids.empty() || limit == 0 || event_types.empty()) return 0;
  auto rows = client.query_one(compose_sql(kCountFirstEventsSql, {tables.server_run_events}),
                               {PgParam::text(text_array_literal(run_ids)), PgParam::int8(bigint_limit(limit)),
                                PgParam::text(text_array_literal(event_types))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto count = rows->row(0).int8(0);
  if (!count) return std::unexpected(std::move(count.error()));
  return static_cast<std::uint64_t>(*count);
}

// Narrows in three steps: the first limit events of each run, then those of op.event_type, then
// the last op.last of these over all runs. Take a run whose events 1 and 3 have the type and event
// 2 has not: limit 3 with last 1 returns event 3, but limit 2 with last 1 returns event 1.
DatabaseResult<std::vector<RunEventFields>> first_server_run_event_fields(
    PgConnection& client, const Tables& tables, const store_op::ListFirstServerRunEventFields& op,
    int server_version) {
  // This check comes before the one for empty input, so bad keys are reported even when there is
  // nothing to read.
  if (!payload_field_keys_plain(op.fields)) {
    return std::unexpected(backend_error(std::string(kPayloadFieldKeysNotPlain)));
  }
  if (op.run_ids.empty() || op.limit == 0 || op.last == 0) return std::vector<RunEventFields>();
  // Bound in the order of $1 to $4 in kFirstEventFieldsSql.
  PgQuery query;
  query.bind(text_array_literal(op.run_ids));
  query.bind(bigint_limit(op.limit));
  query.bind(op.event_type);
  query.bind(bigint_limit(op.last));
  const std::string& t = tables.server_run_events;
  const PayloadFieldRead read{
      .payload = "x.payload_json", .fields = &op.fields, .server_version = server_version, .rows = {}};
  auto rows = query_payload_fields(client, query, read, [&](const PayloadFieldSql& fields) {
    return compose_sql(kFirstEventFieldsSql, {fields.columns, t, t, fields.joins});
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  // ord is the last column. Four fixed columns come first, and the field columns have to take one
  // place more than there are fields: with 3 fields they fill 4 to 7 and ord is column 8.
  return in_run_order<RunEventFields>(*rows, 5 + static_cast<int>(op.fields.size()),
                                      [&](const PgRow& row) { return read_run_event_fields(row, op.fields); });
}

DatabaseResult<std::int64_t> latest_server_run_event_seq(PgConnection& client, const Tables& tables,
                                                         std::string_view run_id) {
  auto rows = client.query_one(compose_sql(kLatestSql, {tables.server_run_events}), {PgParam::text(run_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->row(0).int8(0);
}

// Finds the event that recorded a transition and parses it back, returning it with its seq. An
// unknown id is an empty result, not an error.
DatabaseResult<std::optional<StoredTransition>> recorded_transition_by_id(PgConnection& client, const Tables& tables,
                                                                          std::string_view transition_id,
                                                                          const PayloadSlicing& slicing) {
  // The statement spells the event type out as a literal. If the constant changed alone, lookups
  // would quietly find nothing; this stops the build instead.
  static_assert(kRecordedTransitionEventType == "workflow.recorded_transition.v1");
  auto rows = client.query_opt(
      compose_sql(kByTransitionIdSql, {sliced_event_columns("", slicing), tables.server_run_events}),
      {PgParam::text(transition_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<StoredTransition>();
  auto events = read_sliced_events(client, tables, std::move(*rows), slicing);
  if (!events) return std::unexpected(std::move(events.error()));
  // The statement returned a row, as tested above, and LIMIT 1 allows no second one, so the first
  // event is the one looked for.
  const ServerRunEvent& event = events->front();
  auto persisted = persisted_transition_from_text(event.payload_json);
  // A stored payload that does not parse as a transition is reported as an invalid payload, so
  // that it cannot be mistaken for an id that was never recorded.
  if (!persisted) return std::unexpected(postgres_error(DatabaseError::InvalidPayload{persisted.error().to_string()}));
  return std::optional<StoredTransition>(std::in_place, std::move(*persisted), event.seq);
}

// ---- PostgresUnitOfWork ----

DatabaseResult<ServerRunEvent> PostgresUnitOfWork::run(const store_op::AppendServerRunEvent& op) {
  // Goes through the checking entry, so a payload that is not JSON is refused before the insert.
  return append_server_run_event(tx_, *tables_, op.run_id, op.event_type, op.payload_json);
}

DatabaseResult<std::vector<ServerRunEvent>> PostgresUnitOfWork::run(const store_op::ListServerRunEvents& op) {
  return server_run_events(tx_, *tables_, op.run_id, op.after_seq, op.limit);
}

DatabaseResult<std::vector<ServerRunEvent>> PostgresUnitOfWork::run(const store_op::ListServerRunEventBatch& op) {
  return server_run_event_batch(tx_, *tables_, op);
}

DatabaseResult<ServerRunEventMeasure> PostgresUnitOfWork::run(const store_op::MeasureServerRunEvents& op) {
  // The version is taken from the connection in use, because it decides whether payloads above the
  // byte bound count as whole. The field batch below is given the same number, so the two agree.
  return measure_server_run_events(tx_, *tables_, op, tx_.server_version());
}

DatabaseResult<std::vector<RunEventFields>> PostgresUnitOfWork::run(
    const store_op::ListServerRunEventFieldBatch& op) {
  return server_run_event_field_batch(tx_, *tables_, op, tx_.server_version());
}

DatabaseResult<std::vector<ServerRunEvent>> PostgresUnitOfWork::run(const store_op::ListFirstServerRunEvents& op) {
  // op.last is passed as it is: leaving it unset and setting it to 0 mean different things to
  // first_server_run_events.
  return first_server_run_events(tx_, *tables_, op.run_ids, op.limit, op.last);
}

DatabaseResult<std::uint64_t> PostgresUnitOfWork::run(const store_op::CountFirstServerRunEvents& op) {
  return count_first_server_run_events(tx_, *tables_, op.run_ids, op.limit, op.event_types);
}

DatabaseResult<std::vector<RunEventFields>> PostgresUnitOfWork::run(
    const store_op::ListFirstServerRunEventFields& op) {
  return first_server_run_event_fields(tx_, *tables_, op, tx_.server_version());
}

}  // namespace marnivole

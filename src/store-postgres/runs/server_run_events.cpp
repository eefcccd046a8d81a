#include "store-postgres/runs/server_run_events.h"

#include <algorithm>
#include <tuple>

#include "store-postgres/core/row_reader.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/lanes/claims.h"
#include "store-postgres/lanes/messages.h"
#include "store-postgres/runs/server_runs.h"
#include "store/json_text_check.h"
#include "store/recorded_runtime_rules.h"
#include "store/server_run_event_row.h"

namespace marnivole {
namespace {

constexpr std::string_view kAppendSql =
    "INSERT INTO {}(run_id,event_type,payload_json,created_at_ms) VALUES ($1,$2,$3,$4) RETURNING seq";

constexpr std::string_view kListRunEventsSql = "SELECT {} FROM {} WHERE run_id=$1 AND seq>$2 ORDER BY seq ASC LIMIT $3";

// The ordinality numbers the ids; every run's events come from its own
// index range scan under LIMIT, so only the rows answered are read. No
// ORDER BY: sorting every answered row would cost more than the round trips
// saved, and the rows are put in order after reading.
constexpr std::string_view kFirstEventsSql =
    "SELECT e.seq,e.run_id,e.event_type,e.payload_json,e.created_at_ms,r.ord "
    "FROM unnest($1::text[]) WITH ORDINALITY AS r(run_id,ord) CROSS JOIN LATERAL "
    "(SELECT x.seq,x.run_id,x.event_type,x.payload_json,x.created_at_ms FROM {} x "
    "WHERE x.run_id=r.run_id AND x.seq>0 ORDER BY x.seq ASC LIMIT $2) e";

// The rows of a visit come through a cursor, kVisitFetch at a time: a run's
// payloads may be large, and the whole answer of one query would sit in the
// client's memory at once.
constexpr std::string_view kVisitDeclareSql = "DECLARE marnivole_run_event_visit NO SCROLL CURSOR FOR ";
constexpr const char* kVisitFetchSql = "FETCH 8 FROM marnivole_run_event_visit";
constexpr const char* kVisitCloseSql = "CLOSE marnivole_run_event_visit";

// The bound is the seq of the run's limit-th event (none: every event). The
// type test comes first, in a CASE, so that no other event's payload is cast
// to jsonb (a recorded transition's always casts: the unique index on its
// transition id casts it when it is written). jsonb compares numbers by
// value and keeps the last of repeated keys, as the views' reader does.
constexpr std::string_view kRecordedStepSeqsSql =
    "SELECT seq FROM {} WHERE run_id=$1 AND seq>0 AND seq<=COALESCE((SELECT seq FROM {} WHERE run_id=$1 AND "
    "seq>0 ORDER BY seq ASC LIMIT 1 OFFSET $3),9223372036854775807) AND CASE WHEN "
    "event_type='workflow.recorded_transition.v1' THEN payload_json::jsonb->'reduced'->'state'->'last_step_seq'="
    "to_jsonb($2::bigint) ELSE false END ORDER BY seq ASC";

constexpr std::string_view kEventsBeforeSql = "SELECT count(*) FROM {} WHERE run_id=$1 AND seq>0 AND seq<$2";

constexpr std::string_view kLatestSql = "SELECT COALESCE(MAX(seq),0) FROM {} WHERE run_id=$1";

constexpr std::string_view kByTransitionIdSql =
    "SELECT payload_json, seq FROM {} WHERE event_type='workflow.recorded_transition.v1' AND "
    "payload_json::jsonb->>'transition_id'=$1 LIMIT 1";

}  // namespace

DatabaseResult<ServerRunEvent> server_run_event_from_row(const PgRow& row) { return read_server_run_event(row); }

DatabaseResult<ServerRunEvent> append_server_run_event(PgConnection& tx, const Tables& tables, std::string_view run_id,
                                                       std::string_view event_type, std::string payload_json) {
  if (auto valid = require_json_text(payload_json, DatabaseBackend::kPostgres); !valid) return std::unexpected(std::move(valid.error()));
  return insert_server_run_event(tx, tables, run_id, event_type, std::move(payload_json));
}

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
  return ServerRunEvent{*seq, std::string(run_id), std::string(event_type), std::move(payload_json), *now};
}

DatabaseResult<std::vector<ServerRunEvent>> server_run_events(PgConnection& client, const Tables& tables,
                                                              std::string_view run_id, std::int64_t after_seq,
                                                              std::uint64_t limit) {
  auto rows = client.query(compose_sql(kListRunEventsSql, {kServerRunEventColumns, tables.server_run_events}),
                           {PgParam::text(run_id), PgParam::int8(after_seq), PgParam::int8(bigint_limit(limit))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_rows(*rows, server_run_event_from_row);
}

DatabaseResult<std::vector<ServerRunEvent>> first_server_run_events(PgConnection& client, const Tables& tables,
                                                                    const std::vector<std::string>& run_ids,
                                                                    std::uint64_t limit) {
  if (run_ids.empty() || limit == 0) return std::vector<ServerRunEvent>();
  const std::string ids = text_array_literal(run_ids);
  auto rows = client.query(compose_sql(kFirstEventsSql, {tables.server_run_events}),
                           {PgParam::text(ids), PgParam::int8(bigint_limit(limit))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  struct Ranked {
    std::int64_t ord;
    ServerRunEvent event;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    const PgRow row = rows->row(i);
    auto event = server_run_event_from_row(row);
    if (!event) return std::unexpected(std::move(event.error()));
    std::int64_t ord = 0;
    RowReader read(row, 5);
    read.int64(ord);
    if (read.failed()) return std::unexpected(read.take_error());
    ranked.push_back(Ranked{ord, std::move(*event)});
  }
  // (ord, seq) is unique: the id's place, then the event.
  auto before = [](const Ranked& a, const Ranked& b) {
    return std::tie(a.ord, a.event.seq) < std::tie(b.ord, b.event.seq);
  };
  if (!std::is_sorted(ranked.begin(), ranked.end(), before)) std::sort(ranked.begin(), ranked.end(), before);
  std::vector<ServerRunEvent> events;
  events.reserve(ranked.size());
  for (Ranked& row : ranked) events.push_back(std::move(row.event));
  return events;
}

DatabaseResult<std::int64_t> latest_server_run_event_seq(PgConnection& client, const Tables& tables,
                                                         std::string_view run_id) {
  auto rows = client.query_one(compose_sql(kLatestSql, {tables.server_run_events}), {PgParam::text(run_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->row(0).int8(0);
}

DatabaseResult<std::optional<StoredTransition>> recorded_transition_by_id(PgConnection& client, const Tables& tables,
                                                                          std::string_view transition_id) {
  static_assert(kRecordedTransitionEventType == "workflow.recorded_transition.v1");
  auto rows = client.query_opt(compose_sql(kByTransitionIdSql, {tables.server_run_events}),
                               {PgParam::text(transition_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<StoredTransition>();
  const PgRow row = rows->row(0);
  std::string_view payload;
  std::int64_t seq = 0;
  RowReader read(row);
  read.text(payload);
  read.int64(seq);
  if (read.failed()) return std::unexpected(read.take_error());
  auto persisted = persisted_transition_from_text(payload);
  if (!persisted) return std::unexpected(postgres_error(DatabaseError::InvalidPayload{persisted.error().to_string()}));
  return std::optional<StoredTransition>(std::in_place, std::move(*persisted), seq);
}

// ---- PostgresUnitOfWork ----

DatabaseResult<ServerRunEvent> PostgresUnitOfWork::run(const store_op::AppendServerRunEvent& op) {
  return append_server_run_event(tx_, *tables_, op.run_id, op.event_type, op.payload_json);
}

DatabaseResult<std::vector<ServerRunEvent>> PostgresUnitOfWork::run(const store_op::ListServerRunEvents& op) {
  return server_run_events(tx_, *tables_, op.run_id, op.after_seq, op.limit);
}

DatabaseResult<std::vector<ServerRunEvent>> PostgresUnitOfWork::run(const store_op::ListFirstServerRunEvents& op) {
  return first_server_run_events(tx_, *tables_, op.run_ids, op.limit);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::VisitServerRunEvents& op) {
  // A cursor lives in a transaction: the caller's, else one of its own
  // (plain BEGIN, read only in effect), ended here.
  const bool own = !tx_.in_transaction();
  if (own) {
    if (auto begun = tx_.begin(); !begun) return std::unexpected(marnivole::backend(begun.error()));
  }
  auto visit = [&]() -> DatabaseResult<void> {
    const std::string declare =
        std::string(kVisitDeclareSql) + compose_sql(kListRunEventsSql, {kServerRunEventColumns, tables_->server_run_events});
    auto declared = tx_.execute(declare,
                                {PgParam::text(op.run_id), PgParam::int8(op.after_seq),
                                 PgParam::int8(bigint_limit(op.limit))});
    if (!declared) return std::unexpected(std::move(declared.error()));
    for (bool more = true; more;) {
      auto rows = tx_.query(kVisitFetchSql);
      if (!rows) return std::unexpected(std::move(rows.error()));
      more = rows->size() > 0;
      for (int i = 0; more && i < rows->size(); ++i) {
        auto event = server_run_event_from_row(rows->row(i));
        if (!event) return std::unexpected(std::move(event.error()));
        more = op.visit(*event);
      }
    }
    auto closed = tx_.execute(kVisitCloseSql);
    if (!closed) return std::unexpected(std::move(closed.error()));
    return {};
  };
  DatabaseResult<void> visited = visit();
  if (!own) return visited;
  if (!visited) {
    (void)tx_.rollback();
    return visited;
  }
  if (auto committed = tx_.commit(); !committed) return std::unexpected(marnivole::backend(committed.error()));
  return {};
}

DatabaseResult<store_op::RecordedStepEventSeqs> PostgresUnitOfWork::run(const store_op::ListRecordedStepEventSeqs& op) {
  static_assert(kRecordedTransitionEventType == "workflow.recorded_transition.v1");
  store_op::RecordedStepEventSeqs found;
  if (op.limit == 0) return found;
  auto rows = tx_.query(compose_sql(kRecordedStepSeqsSql, {tables_->server_run_events, tables_->server_run_events}),
                        {PgParam::text(op.run_id), PgParam::int8(op.step_seq),
                         PgParam::int8(bigint_limit(op.limit - 1))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  found.seqs.reserve(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    auto seq = rows->row(i).int8(0);
    if (!seq) return std::unexpected(std::move(seq.error()));
    found.seqs.push_back(*seq);
  }
  if (found.seqs.empty()) return found;
  auto before = tx_.query_one(compose_sql(kEventsBeforeSql, {tables_->server_run_events}),
                              {PgParam::text(op.run_id), PgParam::int8(found.seqs.front())});
  if (!before) return std::unexpected(std::move(before.error()));
  auto count = before->row(0).int8(0);
  if (!count) return std::unexpected(std::move(count.error()));
  found.events_before = static_cast<std::uint64_t>(*count);
  return found;
}

}  // namespace marnivole

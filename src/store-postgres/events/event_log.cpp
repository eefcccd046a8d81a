/*
 * Runs the event log's statements on PostgreSQL and turns the returned rows into RawEntityEvent
 * values. Appends and locked lookups go through a small row adapter that supplies the shared
 * append logic with its lock, lookup, numbering and insert, while replay, latest and prune each
 * issue one statement directly. The unit-of-work methods at the end refuse an empty namespace and
 * then pass their open transaction to the free functions. Errors travel back in the result and are
 * not retried here.
 */
#include "store-postgres/events/event_log.h"

#include <limits>

#include "store-postgres/core/advisory_lock.h"
#include "store-postgres/core/row_reader.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/events/event_sequence.h"
#include "store/raw_event_row.h"

namespace marnivole {
namespace {

// Shared by both SELECTs and the INSERT's RETURNING, so one row reader serves all three; adding or
// moving a column here means changing that reader in step.
constexpr std::string_view kEventColumns =
    "namespace, seq, event_id, entity_kind, entity_id, op, payload_json, created_at::TEXT";

}  // namespace

DatabaseResult<RawEntityEvent> raw_event_from_row(const PgRow& row) { return read_raw_event(row); }

DatabaseResult<std::optional<RawEntityEvent>> event_by_id(PgConnection& tx, const Tables& tables,
                                                          std::string_view event_id) {
  // The namespace is left out of the condition so that an id held elsewhere is still found; the
  // conflict check needs that row.
  auto rows = tx.query_opt(compose_sql("SELECT {} FROM {} WHERE event_id = $1", {kEventColumns, tables.entity_events}),
                           {PgParam::text(event_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // An unknown id is a success holding an empty optional, distinct from a failed query.
  if (rows->empty()) return std::optional<RawEntityEvent>();
  auto event = raw_event_from_row(rows->row(0));
  if (!event) return std::unexpected(std::move(event.error()));
  return std::optional<RawEntityEvent>(std::move(*event));
}

namespace {

// The event log rows of a transaction; appends of one event id take the
// class-0 advisory lock on it.
class PostgresEventLogRows final : public EventLogRows {
 public:
  PostgresEventLogRows(PgConnection& tx, const Tables& tables) noexcept : tx_(tx), tables_(tables) {}

  DatabaseBackend backend() const noexcept override { return DatabaseBackend::kPostgres; }
  // Has to run before the lookup: looking first would let two transactions both find nothing and
  // both go on to insert.
  DatabaseResult<void> lock_event_id(std::string_view event_id) override {
    return advisory_lock(tx_, event_id, lock_class::kEventId);
  }
  DatabaseResult<std::optional<RawEntityEvent>> event_by_id(std::string_view event_id) override {
    // Qualified because the member of the same name hides the free function here.
    return marnivole::event_by_id(tx_, tables_, event_id);
  }
  DatabaseResult<std::int64_t> allocate_seq(std::string_view namespace_name) override {
    return allocate_event_seq(tx_, tables_, namespace_name);
  }
  DatabaseResult<RawEntityEvent> insert_event(std::string_view namespace_name, std::int64_t seq,
                                              const NewRawEntityEvent& event) override {
    // RETURNING hands back the row as stored, so the created_at filled in by the database reaches
    // the caller without a second read.
    auto rows = tx_.query_one(
        compose_sql("INSERT INTO {}(namespace, seq, event_id, entity_kind, entity_id, op, payload_json) VALUES ($1, "
                    "$2, $3, $4, $5, $6, $7) RETURNING {}",
                    {tables_.entity_events, kEventColumns}),
        {PgParam::text(namespace_name), PgParam::int8(seq), PgParam::text(event.event_id),
         PgParam::text(event.entity_kind), PgParam::text(event.entity_id), PgParam::text(event.op),
         PgParam::text(event.payload_json)});
    if (!rows) return std::unexpected(std::move(rows.error()));
    return raw_event_from_row(rows->row(0));
  }

 private:
  // References only: the connection and the tables must outlive the adapter, which the functions
  // below build for a single call.
  PgConnection& tx_;
  const Tables& tables_;
};

}  // namespace

DatabaseResult<std::optional<RawEntityEvent>> lock_recorded_event(PgConnection& tx, const Tables& tables,
                                                                  std::string_view namespace_name,
                                                                  std::string_view event_id) {
  // The lock outlasts this call, so until the transaction ends the caller can act on the answer
  // while no other transaction appends that id.
  PostgresEventLogRows rows(tx, tables);
  return recorded_event_in_namespace(rows, namespace_name, event_id);
}

DatabaseResult<AppendedRawEvent> append_raw_entity_event(PgConnection& tx, const Tables& tables,
                                                         std::string_view namespace_name,
                                                         const NewRawEntityEvent& event) {
  PostgresEventLogRows rows(tx, tables);
  return append_raw_event(rows, namespace_name, event);
}

DatabaseResult<std::vector<RawEntityEvent>> replay_raw_events(PgConnection& conn, const Tables& tables,
                                                              std::string_view namespace_name,
                                                              std::int64_t after_seq, std::uint64_t limit) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // LIMIT binds as a signed bigint, so an unclamped 2^63 would turn negative and PostgreSQL would
  // reject it. A limit of 0 stays 0 and gives an empty page.
  const auto bound = static_cast<std::int64_t>(limit > kMax ? kMax : limit);
  // A reader passes the last seq it handled to get the next page: after 8 with limit 5, a log of
  // ten gives 9 and 10. Without ORDER BY the LIMIT could cut off arbitrary rows.
  auto rows = conn.query(compose_sql("SELECT {} FROM {} WHERE namespace = $1 AND seq > $2 ORDER BY seq ASC LIMIT $3",
                                     {kEventColumns, tables.entity_events}),
                         {PgParam::text(namespace_name), PgParam::int8(after_seq), PgParam::int8(bound)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_rows(*rows, raw_event_from_row);
}

DatabaseResult<std::int64_t> latest_retained_event_seq(PgConnection& conn, const Tables& tables,
                                                       std::string_view namespace_name) {
  // MAX over no rows is NULL, hence the COALESCE; 0 lies below the first number drawn. The result
  // is no guide to the next number: ten events pruned after 5 give 5 here, yet the next append
  // gets 11.
  auto rows = conn.query_one(compose_sql("SELECT COALESCE(MAX(seq), 0) FROM {} WHERE namespace = $1",
                                         {tables.entity_events}),
                             {PgParam::text(namespace_name)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->row(0).int8(0);
}

DatabaseResult<std::uint64_t> prune_entity_events_after(PgConnection& tx, const Tables& tables,
                                                        std::string_view namespace_name, std::int64_t to_seq) {
  // The event at to_seq itself is kept.
  return tx.execute(compose_sql("DELETE FROM {} WHERE namespace = $1 AND seq > $2", {tables.entity_events}),
                    {PgParam::text(namespace_name), PgParam::int8(to_seq)});
}

// ---- unit-of-work forms ----

DatabaseResult<AppendedRawEvent> PostgresUnitOfWork::run(const store_op::RawAppend& op) {
  // Refusing before any statement keeps the transaction usable; a statement that fails in
  // PostgreSQL blocks the later ones until a rollback.
  if (op.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  return append_raw_entity_event(
      tx_, *tables_, op.namespace_name,
      NewRawEntityEvent{op.event_id, op.entity_kind, op.entity_id, op.op, op.payload_json});
}

DatabaseResult<std::vector<RawEntityEvent>> PostgresUnitOfWork::run(const store_op::ExclusiveRawReplay& op) {
  if (op.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  return replay_raw_events(tx_, *tables_, op.namespace_name, op.after_seq, op.limit);
}

DatabaseResult<std::int64_t> PostgresUnitOfWork::run(const store_op::LatestRetainedEventSeq& op) {
  if (op.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  return latest_retained_event_seq(tx_, *tables_, op.namespace_name);
}

DatabaseResult<std::uint64_t> PostgresUnitOfWork::run(const store_op::PruneEntityEventsAfter& op) {
  if (op.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  return prune_entity_events_after(tx_, *tables_, op.namespace_name, op.to_seq);
}

}  // namespace marnivole

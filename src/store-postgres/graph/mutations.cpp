// Graph writes that record an entity event in the same transaction, so the
// event and the row change commit or roll back together. Idempotent by
// event id: an id already recorded in the namespace answers the recorded
// event with inserted = mutated = false and writes nothing (whatever the
// rest of the request says); one recorded in another namespace is
// EventNamespaceConflict. The event's payload_json is the payload's compact
// JSON, members in the order received; the answer's event is read back from
// the stored row.
//
// GraphMutation (op "ADD", "REPLACE" or "TOMBSTONE", byte for byte; a
// tombstone upserts the row like the others): checks (namespace, record id,
// "graph mutation event id must not be empty", "graph mutation op must be
// ADD, REPLACE, or TOMBSTONE", graph_row_values, graph_table), then the
// append, then only for a new event the scoped row write of graph/upsert.h.
// Locks: event id, namespace sequence row, graph row.
//
// GraphDeleteMutation (op "DELETE"): checks (namespace, entity id, "graph
// delete event id must not be empty"), the event lock and lookup (a recorded
// id answers before the table name is looked at), graph_table, the locked
// row (none: no answer, nothing recorded), its scope, the append, then
// DELETE ("graph projection delete failed: " + the detailed rendering).
// Locks: event id, graph row, namespace sequence row.
//
// GraphMetadataPatchMutation (op "REPLACE" or "TOMBSTONE"): checks
// (namespace, entity id, "graph metadata patch event id must not be empty",
// "graph metadata patch op must be REPLACE or TOMBSTONE", graph_table), the
// locked row (none: no answer, no event), its scope, the append, then for a
// new event the patch of graph/metadata_patch.h with the document's own
// "metadata" always patched ("graph metadata patch failed: " + the detailed
// rendering). Locks: graph row, event id, namespace sequence row.
//
// A failure after the append leaves the event in the caller's transaction;
// the store forms roll back. Lock orders differ between the three, so two
// of them on one row and namespace can deadlock; the server then fails one,
// which answers Backend.
#include <string>

#include "json/json_writer.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/events/event_log.h"
#include "store-postgres/graph/metadata_patch.h"
#include "store-postgres/graph/rows.h"
#include "store-postgres/graph/tables.h"
#include "store-postgres/graph/upsert.h"

namespace marnivole {
namespace {

// The checks every mutation starts with.
DatabaseResult<void> check_ids(const GraphScope& scope, std::string_view entity_id, std::string_view event_id,
                               std::string_view empty_event_id_text) {
  if (scope.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  if (entity_id.empty()) return std::unexpected(store_error(StoreError::EmptyGraphRecordId()));
  if (event_id.empty()) return std::unexpected(backend_error(std::string(empty_event_id_text)));
  return {};
}

// Appends the event and reads it back as an envelope.
DatabaseResult<AppliedGraphMutation> append_event(PgConnection& tx, const Tables& tables, const GraphScope& scope,
                                                  std::string_view event_id, std::string_view entity_kind,
                                                  std::string_view entity_id, std::string_view op,
                                                  const JsonValue& payload) {
  const std::string payload_json = compact_json(payload);
  auto appended = append_raw_entity_event(tx, tables, scope.namespace_name,
                                          NewRawEntityEvent{event_id, entity_kind, entity_id, op, payload_json});
  if (!appended) return std::unexpected(std::move(appended.error()));
  auto event = raw_to_entity_event(std::move(appended->event), DatabaseBackend::kPostgres);
  if (!event) return std::unexpected(std::move(event.error()));
  return AppliedGraphMutation{std::move(*event), appended->inserted, appended->inserted};
}

}  // namespace

DatabaseResult<AppliedGraphMutation> PostgresUnitOfWork::run(const store_op::GraphMutation& op) {
  const GraphMutation& m = op.mutation;
  if (auto checked = check_ids(m.scope, m.record.id, m.event_id, "graph mutation event id must not be empty");
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (m.op != "ADD" && m.op != "REPLACE" && m.op != "TOMBSTONE") {
    return std::unexpected(backend_error("graph mutation op must be ADD, REPLACE, or TOMBSTONE"));
  }
  auto values = graph_row_values(m.scope, m.record, m.embedding_dim);
  if (!values) return std::unexpected(std::move(values.error()));
  auto table = graph_table(*tables_, m.table);
  if (!table) return std::unexpected(std::move(table.error()));
  auto applied = append_event(tx_, *tables_, m.scope, m.event_id, m.entity_kind, m.record.id, m.op, m.payload);
  if (!applied || !applied->inserted) return applied;
  if (auto written = write_graph_row(tx_, *table, m.scope, m.record, *values); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return applied;
}

DatabaseResult<std::optional<AppliedGraphMutation>> PostgresUnitOfWork::run(const store_op::GraphDeleteMutation& op) {
  const GraphDeleteMutation& m = op.mutation;
  if (auto checked = check_ids(m.scope, m.entity_id, m.event_id, "graph delete event id must not be empty");
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto recorded = lock_recorded_event(tx_, *tables_, m.scope.namespace_name, m.event_id);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (*recorded) {
    auto event = raw_to_entity_event(std::move(**recorded), DatabaseBackend::kPostgres);
    if (!event) return std::unexpected(std::move(event.error()));
    return AppliedGraphMutation{std::move(*event), false, false};
  }
  auto table = graph_table(*tables_, m.table);
  if (!table) return std::unexpected(std::move(table.error()));
  auto stored = locked_graph_metadata(tx_, *table, m.entity_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<AppliedGraphMutation>();
  if (auto owned = require_graph_scope(m.scope, **stored); !owned) return std::unexpected(std::move(owned.error()));
  auto applied = append_event(tx_, *tables_, m.scope, m.event_id, m.entity_kind, m.entity_id, "DELETE", m.payload);
  if (!applied) return std::unexpected(std::move(applied.error()));
  const PgParam params[] = {PgParam::text(m.entity_id)};
  auto deleted = tx_.exec(compose_sql("DELETE FROM {} WHERE id = $1", {*table}), params);
  if (!deleted) {
    return std::unexpected(backend_error("graph projection delete failed: " + debug_rendering(deleted.error())));
  }
  return std::move(*applied);
}

DatabaseResult<std::optional<AppliedGraphMutation>> PostgresUnitOfWork::run(
    const store_op::GraphMetadataPatchMutation& op) {
  const GraphMetadataPatchMutation& m = op.mutation;
  if (auto checked = check_ids(m.scope, m.entity_id, m.event_id, "graph metadata patch event id must not be empty");
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (m.op != "REPLACE" && m.op != "TOMBSTONE") {
    return std::unexpected(backend_error("graph metadata patch op must be REPLACE or TOMBSTONE"));
  }
  auto table = graph_table(*tables_, m.table);
  if (!table) return std::unexpected(std::move(table.error()));
  auto row = locked_graph_row(tx_, *table, m.entity_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<AppliedGraphMutation>();
  if (auto owned = require_graph_scope(m.scope, (*row)->metadata); !owned) {
    return std::unexpected(std::move(owned.error()));
  }
  auto applied = append_event(tx_, *tables_, m.scope, m.event_id, m.entity_kind, m.entity_id, m.op, m.payload);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!applied->inserted) return std::move(*applied);
  auto patched = patched_graph_row(m.scope, **row, m.metadata_patch, m.document, /*patch_document_metadata=*/true);
  if (!patched) return std::unexpected(std::move(patched.error()));
  if (auto updated = update_graph_row(tx_, *table, m.entity_id, *patched, "graph metadata patch failed: ");
      !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  return std::move(*applied);
}

}  // namespace marnivole

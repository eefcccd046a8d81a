/*
 * Builds the SQL names of one schema. The schema is quoted first, and a name that fails ends the
 * call there; each fixed name then passes through one of two local helpers, which either fill a
 * field or record an error. The calls need no check of their own, because the recorded error is
 * looked at once, before the value is returned.
 */
#include "store-postgres/core/tables.h"

#include <optional>

#include "store-postgres/core/schema_identifier.h"

namespace marnivole {

DatabaseResult<Tables> Tables::create(std::string_view schema) {
  auto quoted_schema = quote_identifier(schema);
  if (!quoted_schema) return std::unexpected(std::move(quoted_schema.error()));
  Tables t;
  t.schema = std::string(schema);
  t.quoted_schema = std::move(*quoted_schema);

  // The fixed names all pass the rule; an error would still be passed on.
  std::optional<DatabaseError> failure;
  // Builds on t.quoted_schema, so that field must be set before the first call. With schema app,
  // the name global_seq becomes "app"."global_seq".
  auto table = [&](std::string& field, std::string_view name) {
    auto value = qualified(t.quoted_schema, name);
    if (value) {
      field = std::move(*value);
    } else if (!failure) {
      // Only the first error is kept. Later calls still run, but the partly filled t is never
      // returned.
      failure = std::move(value.error());
    }
  };
  // Leaves the schema out because CREATE INDEX in PostgreSQL accepts no schema before the index
  // name.
  auto index = [&](std::string& field, std::string_view name) {
    auto value = quote_identifier(name);
    if (value) {
      field = std::move(*value);
    } else if (!failure) {
      failure = std::move(value.error());
    }
  };
  // The helper must match the kind of field: a table passed to index() would lose its schema and
  // be looked up through the connection's search_path.
  table(t.global_seq, "global_seq");
  table(t.user_seq, "user_seq");
  table(t.index_applied_state, "index_applied_state");
  index(t.idx_index_applied_state_key, "idx_index_applied_state_key");
  table(t.namespace_seq, "namespace_seq");
  table(t.entity_events, "entity_events");
  table(t.replay_cursors, "replay_cursors");
  index(t.idx_entity_events_aggregate, "idx_entity_events_aggregate");
  table(t.named_projections, "named_projections");
  index(t.idx_named_projections_namespace, "idx_named_projections_namespace");
  table(t.workflow_design_snapshots, "workflow_design_snapshots");
  table(t.workflow_design_version_deltas, "workflow_design_version_deltas");
  table(t.server_runs, "server_runs");
  table(t.server_run_events, "server_run_events");
  index(t.idx_server_runs_status, "idx_server_runs_status");
  index(t.idx_server_run_events_run_seq, "idx_server_run_events_run_seq");
  index(t.idx_server_run_events_recorded_transition_id, "idx_server_run_events_recorded_transition_id");
  table(t.index_jobs, "index_jobs");
  index(t.idx_index_jobs_status_lease, "idx_index_jobs_status_lease");
  index(t.idx_index_jobs_status_next_run, "idx_index_jobs_status_next_run");
  index(t.idx_index_jobs_entity, "idx_index_jobs_entity");
  index(t.idx_index_jobs_namespace, "idx_index_jobs_namespace");
  index(t.uq_index_jobs_pending_ns_ck, "uq_index_jobs_pending_ns_ck");
  table(t.projected_lane_messages, "projected_lane_messages");
  index(t.idx_lane_messages_namespace_inbox_seq, "idx_lane_messages_namespace_inbox_seq");
  index(t.idx_lane_messages_claim, "idx_lane_messages_claim");
  index(t.idx_lane_messages_conversation_seq, "idx_lane_messages_conversation_seq");
  index(t.idx_lane_messages_open, "idx_lane_messages_open");
  index(t.idx_lane_messages_open_run, "idx_lane_messages_open_run");
  if (failure) return std::unexpected(std::move(*failure));
  return t;
}

}  // namespace marnivole

// Tables: the names of one store schema as they are written into SQL.
//
// Built once when a store is opened (Tables::create), from a schema name
// that must pass the identifier rule (core/schema_identifier.h); never changed
// afterwards. Table fields hold the schema-qualified name ("s"."table"),
// index fields only the quoted index name ("idx"): an index lives in its
// table's schema. `schema` is the name as given (unquoted; no SQL reads it).
//
// Statements are composed on each call by putting these names in place of
// "{}" (compose_sql); no table name is spelled in a statement, and values
// never are: they travel as parameters.
//
// Thread-safety: immutable value; safe to share.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_TABLES_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_TABLES_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "json/error_text.h"
#include "store/database_error.h"

namespace marnivole {

struct Tables {
  std::string schema;
  std::string quoted_schema;
  std::string global_seq;
  std::string user_seq;
  std::string index_applied_state;
  std::string idx_index_applied_state_key;
  std::string namespace_seq;
  std::string entity_events;
  std::string replay_cursors;
  std::string idx_entity_events_aggregate;
  std::string named_projections;
  std::string idx_named_projections_namespace;
  std::string workflow_design_snapshots;
  std::string workflow_design_version_deltas;
  std::string server_runs;
  std::string server_run_events;
  std::string idx_server_runs_status;
  std::string idx_server_run_events_run_seq;
  std::string idx_server_run_events_recorded_transition_id;
  std::string index_jobs;
  std::string idx_index_jobs_status_lease;
  std::string idx_index_jobs_status_next_run;
  std::string idx_index_jobs_entity;
  std::string idx_index_jobs_namespace;
  std::string uq_index_jobs_pending_ns_ck;
  std::string projected_lane_messages;
  std::string idx_lane_messages_namespace_inbox_seq;
  std::string idx_lane_messages_claim;
  std::string idx_lane_messages_conversation_seq;
  std::string idx_lane_messages_open;
  std::string idx_lane_messages_open_run;

  // The names of schema; InvalidIdentifier when it fails the rule.
  static DatabaseResult<Tables> create(std::string_view schema);

  friend bool operator==(const Tables&, const Tables&) = default;
};

// pattern with each "{}" replaced by the next name, in order.
inline std::string compose_sql(std::string_view pattern, std::initializer_list<ErrorTextArg> names) {
  return error_text(pattern, names);
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_TABLES_H_

// Test support for the store request readers: a minimal valid operation
// object of every kind of both protocols, with the operation written back
// (every field in declaration order, defaults filled in). Header-only; for
// tests and the fuzz target.
#ifndef MARNIVOLE_PYTHON_BRIDGE_STORE_REQUEST_CORPUS_H_
#define MARNIVOLE_PYTHON_BRIDGE_STORE_REQUEST_CORPUS_H_

#include <string>
#include <vector>

namespace marnivole::testing {

// Supplies a table of 83 rows, one per distinct operation kind, pairing the members a caller must
// send with the text expected back once the reader has filled in defaults. The shared JSON strings
// below are spliced into the transition rows, and minimal_rows() builds the table once and hands
// out a reference. These tags say which protocol knows a row's kind: 64 rows are kBoth, 10 kSqlite
// and 9 kPostgres, which gives the 74 and 73 kinds of the two variants. The enumerators are not
// bit flags, so a SQLite run selects rows whose tag is not kPostgres, and a PostgreSQL run those
// whose tag is not kSqlite.
enum class Protocols { kBoth, kSqlite, kPostgres };

// The shortest transition used here: eight members, with everything that has a default left out.
// It is a complete JSON value including its braces, so a row puts it directly after a member name
// and colon. Being a std::string rather than a literal is what lets the rows join it with +, since
// two string literals cannot be added. The "kind" inside it belongs to the transition and is
// separate from the operation's own "kind".
inline const std::string kTransition =
    R"({"contract_version":1,"transition_id":"t","expected_event_seq":0,"kind":"start","run_id":"r",)"
    R"("workflow_id":"w","conversation_id":"c","step_seq":0})";
// The same transition after reading and writing back: 22 members, the eight given ones plus
// fourteen filled in. Eleven of those become null, while state_update and errors become [] and
// state_schema becomes {}. The order is that of declaration, so user_id and user_turn_node_id land
// between conversation_id and step_seq instead of at the end. A new field or changed default in
// the transition record must be entered here at its declared place, and both transition rows then
// pick it up.
inline const std::string kTransitionWritten =
    R"({"contract_version":1,"transition_id":"t","expected_event_seq":0,"kind":"start","run_id":"r",)"
    R"("workflow_id":"w","conversation_id":"c","user_id":null,"user_turn_node_id":null,"step_seq":0,)"
    R"("node_id":null,"token_id":null,"parent_token_id":null,"initial_state":null,"state_update":[],)"
    R"("update":null,"state_schema":{},"frontier":null,"result":null,"wait_reason":null,)"
    R"("resume_payload":null,"errors":[]})";
// One string serves as both input and expected output, because its five members are all given and
// already stand in written order. If the handoff record gained a defaulted field, the two uses
// would differ and a second, written form would be needed, as for the transition.
inline const std::string kHandoff =
    R"({"message_id":"m","claimed_by":"w","run_id":"r","step_id":"s","correlation_id":"c"})";

// An aggregate filled by position, so the order of these members is part of how the table is
// written. The first three are all strings, which means that swapping `fields` and `written` in a
// row still compiles and shows up only when the texts are compared.
struct MinimalRow {
  // The exact name as it appears in the JSON, equal to the kKind of the matching operation. It
  // occurs once in the table, so it can serve as a lookup key.
  std::string kind;
  // Has no enclosing braces and no leading comma, so whoever assembles the object adds a comma
  // after the kind only when this is not empty: open_init gives {"kind":"open_init"},
  // get_server_run gives {"kind":"get_server_run","run_id":"r"}. Empty does not mean that the kind
  // has no fields; list_server_runs is empty here because its four fields all have defaults. Some
  // rows leave declaration order on purpose of coverage, such as set_user_seq with value before
  // user_id, since the object form takes members in any order.
  std::string fields;    // the object's members besides "kind"
  // Also without braces, comma or kind, and compared as text, so member order and number spelling
  // count. Values may change form on the way: the vector query's embedding [1] comes back as
  // [1.0], and the record ["r"] of upsert_graph_projection comes back as an object with id,
  // document, metadata and embedding. Free-form payloads keep their key order, as {"b":1,"a":2}
  // shows. For a kBoth row this one text must hold for both protocols, which works because shared
  // kinds have the same fields.
  std::string written;   // every field, defaults filled in
  // Rows that give only three values get kBoth from this initializer, so a kind known to one
  // protocol must name it. Without the tag the row would also be sent to the other reader, which
  // refuses the name as an unknown variant.
  Protocols protocols = Protocols::kBoth;
};

// Rows are grouped by subject and do not follow either protocol's kind order, so a row's index is
// not a variant index: batch is row 74 counting from 0, but position 73 in SQLite and 72 in
// PostgreSQL. Go from a row to its position by name, with find_store_operation_kind. A new kind
// needs a row here with its tag, or code that walks this table will not exercise it.
inline const std::vector<MinimalRow>& minimal_rows() {
  // Built on the first call, once for the whole program even when several source files include
  // this header, and initialization is thread-safe. The rows copy the transition and handoff
  // strings while being built, so those must already be constructed by then. Several values probe
  // limits: projection_schema_version 2147483648 is one more than a signed 32-bit integer holds,
  // so a narrower field would fail, and inverse_json "not json" is accepted because the reader
  // checks only that it is a string.
  static const std::vector<MinimalRow> rows = {
      {"open_init", "", "", Protocols::kSqlite},
      {"close", "", "", Protocols::kSqlite},
      {"begin_transaction", "", ""},
      {"commit_transaction", "", ""},
      {"rollback_transaction", "", ""},
      {"ensure_schema", "", "", Protocols::kPostgres},
      {"current_global_seq", "", ""},
      {"next_global_seq", "", ""},
      {"current_user_seq", R"("user_id":"")", R"("user_id":"")"},
      {"next_user_seq", R"("user_id":"u")", R"("user_id":"u")"},
      {"set_user_seq", R"("value":-1,"user_id":"u")", R"("user_id":"u","value":-1)"},
      {"current_scoped_seq", R"("scope_id":"s")", R"("scope_id":"s")", Protocols::kSqlite},
      {"next_scoped_seq", R"("scope_id":"s")", R"("scope_id":"s")", Protocols::kSqlite},
      {"set_scoped_seq", R"("scope_id":"s","value":3)", R"("scope_id":"s","value":3)", Protocols::kSqlite},
      {"alloc_event_seq", R"("namespace":"n")", R"("namespace":"n")"},
      {"raw_append", R"("namespace":"n","event_id":"e","entity_kind":"k","entity_id":"i","op":"ADD","payload_json":"{}")",
       R"("namespace":"n","event_id":"e","entity_kind":"k","entity_id":"i","op":"ADD","payload_json":"{}")"},
      {"raw_restore",
       R"("created_at":9,"namespace":"n","seq":4,"event_id":"e","entity_kind":"k","entity_id":"i","op":"ADD","payload_json":"{}")",
       R"("namespace":"n","seq":4,"event_id":"e","entity_kind":"k","entity_id":"i","op":"ADD","payload_json":"{}","created_at":9)",
       Protocols::kSqlite},
      {"exclusive_raw_replay", R"("namespace":"n","after_seq":-5,"limit":0)",
       R"("namespace":"n","after_seq":-5,"limit":0)"},
      {"latest_retained_event_seq", R"("namespace":"n")", R"("namespace":"n")"},
      {"prune_entity_events_after", R"("namespace":"n","to_seq":-5)", R"("namespace":"n","to_seq":-5)"},
      {"cursor_get", R"("consumer":"c","namespace":"n")", R"("namespace":"n","consumer":"c")"},
      {"legacy_cursor_set", R"("namespace":"n","consumer":"c","last_seq":-5)",
       R"("namespace":"n","consumer":"c","last_seq":-5)"},
      {"strict_cursor_advance", R"("namespace":"n","consumer":"c","last_seq":5)",
       R"("namespace":"n","consumer":"c","last_seq":5)"},
      {"recover_entity_projection",
       R"("namespace":"n","consumer":"c","projection_namespace":"pn","projection_key":"pk","batch_limit":0)",
       R"("namespace":"n","consumer":"c","projection_namespace":"pn","projection_key":"pk","batch_limit":0,)"
       R"("abort_after_projection":false)"},
      {"rebuild_entity_projection", R"("namespace":"n","consumer":"c","projection_namespace":"pn","projection_key":"pk")",
       R"("namespace":"n","consumer":"c","projection_namespace":"pn","projection_key":"pk",)"
       R"("abort_after_projection":false)"},
      {"get_named_projection", R"("namespace":"","key":"")", R"("namespace":"","key":"")"},
      {"list_named_projections", R"("namespace":"n")", R"("namespace":"n")"},
      {"replace_named_projection",
       R"("namespace":"n","key":"k","payload":{},"last_authoritative_seq":-1,"last_materialized_seq":0,)"
       R"("projection_schema_version":0,"materialization_status":"")",
       R"("namespace":"n","key":"k","payload":{},"last_authoritative_seq":-1,"last_materialized_seq":0,)"
       R"("projection_schema_version":0,"materialization_status":"")"},
      {"compare_and_swap_named_projection",
       R"("namespace":"n","key":"k","payload":{"b":1,"a":2},"last_authoritative_seq":4,"last_materialized_seq":4,)"
       R"("projection_schema_version":2147483648,"materialization_status":"ready")",
       R"("namespace":"n","key":"k","payload":{"b":1,"a":2},"expected_last_authoritative_seq":null,)"
       R"("expected_last_materialized_seq":null,"last_authoritative_seq":4,"last_materialized_seq":4,)"
       R"("projection_schema_version":2147483648,"materialization_status":"ready")"},
      {"compare_and_swap_named_projections", R"("updates":[])", R"("updates":[])"},
      {"clear_named_projection", R"("namespace":"n","key":"k")", R"("namespace":"n","key":"k")"},
      {"clear_projection_namespace", R"("namespace":"n")", R"("namespace":"n")"},
      {"get_stage1_node_projection", R"("namespace":"n","key":"k")", R"("namespace":"n","key":"k")",
       Protocols::kSqlite},
      {"list_stage1_node_projections", R"("namespace":"n")", R"("namespace":"n")", Protocols::kSqlite},
      {"replace_stage1_node_projection",
       R"("namespace":"n","key":"k","payload":{"x":[]},"last_authoritative_seq":1,"last_materialized_seq":1,)"
       R"("projection_schema_version":1,"materialization_status":"s")",
       R"("namespace":"n","key":"k","payload":{"x":[]},"last_authoritative_seq":1,"last_materialized_seq":1,)"
       R"("projection_schema_version":1,"materialization_status":"s")",
       Protocols::kSqlite},
      {"clear_stage1_node_projection", R"("namespace":"n","key":"k")", R"("namespace":"n","key":"k")",
       Protocols::kSqlite},
      {"put_workflow_design_snapshot", R"("workflow_id":"w","version":1,"seq":2,"payload_json":"{}","schema_version":3)",
       R"("workflow_id":"w","version":1,"seq":2,"payload_json":"{}","schema_version":3)"},
      {"get_workflow_design_snapshot", R"("workflow_id":"w","max_version":1,"schema_version":3)",
       R"("workflow_id":"w","max_version":1,"schema_version":3)"},
      {"clear_workflow_design_snapshots", R"("workflow_id":"")", R"("workflow_id":"")"},
      {"put_workflow_design_delta",
       R"("workflow_id":"w","version":2,"prev_version":1,"target_seq":9,"forward_json":"[]","inverse_json":"not json","schema_version":1)",
       R"("workflow_id":"w","version":2,"prev_version":1,"target_seq":9,"forward_json":"[]","inverse_json":"not json","schema_version":1)"},
      {"get_workflow_design_delta", R"("workflow_id":"w","version":2,"schema_version":1)",
       R"("workflow_id":"w","version":2,"schema_version":1)"},
      {"clear_workflow_design_deltas", R"("workflow_id":"w")", R"("workflow_id":"w")"},
      {"create_server_run", R"("run_id":"r","conversation_id":"c","workflow_id":"w","user_turn_node_id":"u")",
       R"("run_id":"r","conversation_id":"c","workflow_id":"w","user_id":null,"user_turn_node_id":"u","status":"queued")"},
      {"get_server_run", R"("run_id":"r")", R"("run_id":"r")"},
      {"list_server_runs", "", R"("status":null,"workflow_id":null,"conversation_id":null,"limit":100)"},
      {"append_server_run_event", R"("run_id":"r","event_type":"run.created","payload_json":"{}")",
       R"("run_id":"r","event_type":"run.created","payload_json":"{}")"},
      {"list_server_run_events", R"("run_id":"r")", R"("run_id":"r","after_seq":0,"limit":500)"},
      {"update_server_run", R"("run_id":"r","status":"")",
       R"("run_id":"r","status":"","assistant_turn_node_id":null,"result_json":null,"error_json":null,)"
       R"("started_at_ms":null,"finished_at_ms":null,"cancel_requested":null)"},
      {"request_server_run_cancel", R"("run_id":"r")", R"("run_id":"r")"},
      {"apply_recorded_runtime_transition", R"("transition":)" + kTransition,
       R"("transition":)" + kTransitionWritten + R"(,"abort_after_writes":false)"},
      {"apply_claimed_recorded_runtime_transition", R"("transition":)" + kTransition + R"(,"handoff":)" + kHandoff,
       R"("handoff":)" + kHandoff + R"(,"transition":)" + kTransitionWritten + R"(,"abort_after_writes":false)"},
      {"read_recorded_runtime_state", R"("run_id":"r","workflow_id":"w","conversation_id":"c")",
       R"("run_id":"r","workflow_id":"w","conversation_id":"c")"},
      {"get_index_applied_fingerprint", R"("coalesce_key":"k")", R"("namespace":"default","coalesce_key":"k")"},
      {"set_index_applied_fingerprint", R"("coalesce_key":"k")",
       R"("namespace":"default","coalesce_key":"k","applied_fingerprint":null,"last_job_id":null)"},
      {"enqueue_index_job", R"("job_id":"j","entity_kind":"doc","entity_id":"1","index_kind":"vec","op":"UPSERT")",
       R"("job_id":"j","namespace":"default","entity_kind":"doc","entity_id":"1","index_kind":"vec","op":"UPSERT",)"
       R"("payload_json":null,"max_retries":10)"},
      {"claim_index_jobs", "", R"("limit":50,"lease_seconds":60,"namespace":"default")"},
      {"mark_index_job_done", R"("job_id":"j")", R"("job_id":"j","claim_token":null)"},
      {"accept_index_job_result", R"("job_id":"j","claim_token":"t","result_json":"{}","result_sha256":"x")",
       R"("job_id":"j","claim_token":"t","result_json":"{}","result_sha256":"x")"},
      {"get_index_job_result", R"("job_id":"j")", R"("job_id":"j")"},
      {"mark_index_job_failed", R"("job_id":"j","error":"e")",
       R"("job_id":"j","error":"e","final":true,"claim_token":null)"},
      {"bump_retry_and_requeue", R"("job_id":"j","error":"e","next_run_at_seconds":0)",
       R"("job_id":"j","error":"e","next_run_at_seconds":0,"claim_token":null)"},
      {"renew_index_job_lease", R"("job_id":"j","claim_token":"t","lease_seconds":-5)",
       R"("job_id":"j","claim_token":"t","lease_seconds":-5)"},
      {"requeue_index_job_at_tail", R"("job_id":"j","payload_json":"")",
       R"("job_id":"j","payload_json":"","delay_seconds":0,"claim_token":null)"},
      {"list_index_jobs", "",
       R"("namespace":"default","status":null,"entity_kind":null,"entity_id":null,"index_kind":null,"limit":1000)"},
      {"project_lane_message",
       R"("message_id":"m","inbox_id":"i","conversation_id":"c","recipient_id":"r","sender_id":"s",)"
       R"("msg_type":"t","status":"pending","created_at":-1,"available_at":0)",
       R"("message_id":"m","namespace":"default","purpose":"user_visible","inbox_id":"i","conversation_id":"c",)"
       R"("recipient_id":"r","sender_id":"s","msg_type":"t","status":"pending","created_at":-1,"available_at":0,)"
       R"("run_id":null,"step_id":null,"correlation_id":null,"payload_json":null,"error_json":null)"},
      {"get_projected_lane_message", R"("message_id":"m")", R"("message_id":"m")"},
      {"update_projected_lane_message_status", R"("message_id":"m","status":"done")",
       R"("message_id":"m","status":"done","error_json":null)"},
      {"update_projected_lane_message_links", R"("message_id":"m")",
       R"("message_id":"m","prev_message_id":null,"next_message_id":null,"inbox_tail_message_id":null,)"
       R"("conversation_tail_message_id":null)"},
      {"list_projected_lane_messages", "",
       R"("namespace":"default","purpose":null,"inbox_id":null,"conversation_id":null,"run_id":null,"status":null,)"
       R"("msg_type":null,"sender_id":null,"recipient_id":null,"correlation_id":null,"reply_to_message_id":null,)"
       R"("created_at_gte":null,"created_at_lte":null,"available_at_gte":null,"available_at_lte":null,)"
       R"("limit":1000,"newest_first":false)"},
      {"clear_projected_lane_messages", R"("namespace":"n")", R"("namespace":"n")"},
      {"claim_projected_lane_messages", R"("inbox_id":"i","claimed_by":"w")",
       R"("namespace":"default","inbox_id":"i","claimed_by":"w","limit":50,"lease_seconds":60,"message_ids":null,)"
       R"("run_id":null,"msg_type":null,"recipient_id":null)"},
      {"ack_projected_lane_message", R"("message_id":"m","claimed_by":"w")", R"("message_id":"m","claimed_by":"w")"},
      {"requeue_projected_lane_message", R"("message_id":"m","claimed_by":"w")",
       R"("message_id":"m","claimed_by":"w","error_json":null,"delay_seconds":0)"},
      {"dead_letter_projected_lane_message", R"("message_id":"m","claimed_by":"w")",
       R"("message_id":"m","claimed_by":"w","error_json":null)"},
      {"batch", R"("operations":[])", R"("operations":[],"abort":false)"},
      {"create_graph_schema", R"("embedding_dim":3)",
       R"("embedding_dim":3,"nodes_table":null,"edges_table":null,"documents_table":null,"domains_table":null)",
       Protocols::kPostgres},
      {"graph_mutation",
       R"("namespace":"n","table":"t","entity_kind":"k","event_id":"e","op":"ADD","record":{"id":"r"},)"
       R"("payload":null,"embedding_dim":3)",
       R"("namespace":"n","workspace_id":null,"graph_space":null,"table":"t","entity_kind":"k","event_id":"e",)"
       R"("op":"ADD","record":{"id":"r","document":null,"metadata":{},"embedding":null},"payload":null,)"
       R"("embedding_dim":3)",
       Protocols::kPostgres},
      {"graph_metadata_patch_mutation",
       R"("namespace":"n","table":"t","entity_kind":"k","event_id":"e","op":"REPLACE","entity_id":"r","payload":[])",
       R"("namespace":"n","workspace_id":null,"graph_space":null,"table":"t","entity_kind":"k","event_id":"e",)"
       R"("op":"REPLACE","entity_id":"r","document":null,"metadata_patch":{},"payload":[])",
       Protocols::kPostgres},
      {"graph_delete_mutation",
       R"("namespace":"n","table":"t","entity_kind":"k","event_id":"e","entity_id":"r","payload":{})",
       R"("namespace":"n","workspace_id":null,"graph_space":null,"table":"t","entity_kind":"k","event_id":"e",)"
       R"("entity_id":"r","payload":{})",
       Protocols::kPostgres},
      {"upsert_graph_projection", R"("namespace":"n","table":"t","record":["r"],"embedding_dim":0)",
       R"("namespace":"n","workspace_id":null,"graph_space":null,"table":"t",)"
       R"("record":{"id":"r","document":null,"metadata":{},"embedding":null},"embedding_dim":0)",
       Protocols::kPostgres},
      {"patch_graph_projection_metadata", R"("namespace":"n","table":"t","entity_id":"r")",
       R"("namespace":"n","workspace_id":null,"graph_space":null,"table":"t","entity_id":"r","document":null,)"
       R"("metadata_patch":{},"patch_document_metadata":true)",
       Protocols::kPostgres},
      {"graph_projection_records", R"("namespace":"n","table":"t")",
       R"("namespace":"n","workspace_id":null,"graph_space":null,"table":"t","ids":null,"metadata":{},"limit":1000)",
       Protocols::kPostgres},
      {"graph_projection_vector_query", R"("namespace":"n","table":"t","embedding":[1],"embedding_dim":1)",
       R"("namespace":"n","workspace_id":null,"graph_space":null,"table":"t","embedding":[1.0],"limit":1000,)"
       R"("metadata":{},"metric":"cosine","embedding_dim":1)",
       Protocols::kPostgres},
  };
  // The reference stays valid until static destruction at program exit, so callers may keep
  // references to rows or their strings without copying. The vector is const and never changes
  // after construction, which lets several threads read it at once.
  return rows;
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_PYTHON_BRIDGE_STORE_REQUEST_CORPUS_H_

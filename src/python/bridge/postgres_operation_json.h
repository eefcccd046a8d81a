// The operation dispatch of the PostgreSQL bridge: one operation of the
// PostgreSQL store request protocol run on a store handle (a request without
// transaction_id) or on an open unit of work (a batch item, a session
// operation), its answer appended to `out` as compact JSON text
// (store_answer_json.h; on failure `out` holds a partial text to be
// dropped).
//
// STORE ROAD (postgres_store_operation_json)
//   begin/commit/rollback_transaction   TransactionAborted "PostgreSQL
//                                       transaction control cannot be nested
//                                       as an operation", nothing called
//   batch                               the items in order on one
//                                       transaction (PostgresStore::
//                                       transaction), each through the unit-
//                                       of-work road; the first failing
//                                       item's error is the answer and
//                                       everything rolls back; with `abort`,
//                                       items that all succeeded end in
//                                       TransactionAborted "requested by
//                                       PostgreSQL JSON ABI abort flag" and
//                                       roll back; [] for no items
//   ensure_schema, create_graph_schema  {"initialized":true}
//   every other kind                    the store's operation (its own
//                                       transaction or a pooled read)
//
// UNIT-OF-WORK ROAD (postgres_uow_operation_json), before any statement:
//   TransactionAborted "unsupported PostgreSQL batch operation" (which the
//   bridge reports as MARNIVOLE_STORE_OPERATION_INVALID) for transaction
//   control, batch, ensure_schema, create_graph_schema and the reads that do
//   not run on a caller's transaction: graph_projection_records,
//   graph_projection_vector_query, latest_retained_event_seq, cursor_get,
//   recover_entity_projection, rebuild_entity_projection,
//   get_named_projection, list_named_projections,
//   get_workflow_design_snapshot, get_workflow_design_delta, get_server_run,
//   list_server_runs, list_server_run_events, read_recorded_runtime_state,
//   list_index_jobs, get_projected_lane_message, list_projected_lane_messages;
//   TransactionAborted "get_index_job_result is not available inside a
//   transaction" for get_index_job_result. The other 49 kinds run on the
//   caller's transaction (current_global_seq, current_user_seq and
//   get_index_applied_fingerprint read it directly and see its writes);
//   the caller commits or rolls back.
//
// The PostgreSQL-only graph kinds run through PostgresUnitOfWork::run
// overloads of their operation structs; while the unit of work has none for
// a kind, that kind answers Backend "store operation {kind:?} is not
// available on PostgreSQL yet", like the shared kinds not built yet.
//
// Store errors pass through unchanged (same variant, same text); a stored
// run or run event text that is not JSON fails after the store call with
// InvalidPayload (the write of append_server_run_event has committed by
// then on the store road).
//
// Thread-safety: reentrant; a unit of work is used by one caller at a time.
#ifndef MARNIVOLE_PYTHON_BRIDGE_POSTGRES_OPERATION_JSON_H_
#define MARNIVOLE_PYTHON_BRIDGE_POSTGRES_OPERATION_JSON_H_

#include <string>

#include "python/bridge/store_request.h"
#include "store-postgres/core/store.h"
#include "store-postgres/core/unit_of_work.h"

namespace marnivole {

// Runs one operation (taken over) on the store and appends its answer.
DatabaseResult<void> postgres_store_operation_json(PostgresStore& store, PostgresStoreOperation&& operation,
                                                   std::string& out);

// Runs one operation (taken over) on an open unit of work and appends its
// answer; refused kinds fail without a statement.
DatabaseResult<void> postgres_uow_operation_json(PostgresUnitOfWork& uow, PostgresStoreOperation&& operation,
                                                 std::string& out);

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_POSTGRES_OPERATION_JSON_H_

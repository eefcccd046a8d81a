// A design change (node or edge upsert or delete, undo, redo) written once
// over the store operation set; each backend supplies its transaction driver
// (DatabaseStore::transaction), its error texts (DatabaseError::display by
// backend) and the point where the roads differ (DesignStoreRules).
//
// run_design_change runs one write transaction. Inside it, in this order:
//   0. the design's store lock (kWorkflowDesign, exclusive, store_lock.h:
//      it holds other changes of the design off until the commit; changes
//      of different designs never wait for each other; on SQLite the write
//      transaction already excludes every other writer and it takes
//      nothing); then any event appended after the
//      pre-read's "latest_seq" (one is enough to tell) makes the body replay
//      the whole stream and fold the history again, so that changes that
//      overlap in time take distinct versions (a history error then aborts);
//   node/edge change:
//   1. graph before = graph_at_version(events, current); mutate a copy;
//      a refusal aborts with "transaction aborted: " + its compact body;
//   2. current < tip: "BRANCH_DROPPED" {designer_id, source "rest", ts_ms,
//      drop_from_version, drop_to_version, drop_from_seq, drop_to_seq};
//   3. the entity event (design_entity_event), its stored seq S;
//   4. "MUTATION_COMMITTED" {designer_id, source, ts_ms, action, entity_id,
//      version = allocated_max_version + 1, prev_version = current,
//      target_seq = S};
//   5. the delta row (forward and inverse visible_delta, schema 1);
//   6. the snapshot row of the graph after, when version % 50 == 0;
//   7. replay, new history, projection "workflow_design"/{wf};
//   answer {workflow_id, namespace, node_id|edge_id, designer_id, deleted,
//   version, seq, can_undo, can_redo};
//   undo/redo: target = prev_version of the selected entry of current (undo)
//   or the active-lineage version after current (redo); no move (or an
//   undo at 0) answers the history with "status" "noop" and writes nothing;
//   otherwise "UNDO_APPLIED"/"REDO_APPLIED" {designer_id, source, ts_ms,
//   from_version, to_version, target_seq of the target's commit}, step 7,
//   and the new history with "status" "ok".
// Every record of one change carries the same ts_ms. Errors: a refusal whose
// code is "MARNIVOLE_NODE_NOT_FOUND" or "MARNIVOLE_EDGE_NOT_FOUND" answers 404
// "MARNIVOLE_DESIGN_ENTITY_NOT_FOUND"; every other failure of the
// transaction 409 "MARNIVOLE_WORKFLOW_DESIGN_CONFLICT"; the message is the
// error's display text. The status is chosen from the refusal's code, not
// from the text.
//
// Thread-safety: any number of changes may run at once on one store; the
// rules' lock (or the store's write transaction) orders those of one design.
#ifndef MARNIVOLE_WORKFLOW_DESIGN_DESIGN_CHANGE_H_
#define MARNIVOLE_WORKFLOW_DESIGN_DESIGN_CHANGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "store/entity_event_envelope.h"
#include "store/store_operations.h"
#include "workflow/design/design_answer.h"
#include "workflow/design/design_mutation.h"
#include "workflow/design/design_route.h"

namespace marnivole {

// Snapshots are written at every version that is a multiple of this.
inline constexpr std::int64_t kDesignSnapshotInterval = 50;

// The values of a "BRANCH_DROPPED" record.
enum class BranchDropRule : std::uint8_t {
  // SQLite: all four from the first and the last "versions" entry above the
  // current version (drop_from_version current + 1, drop_to_version the tip,
  // seqs 0 when there is none).
  kListedAboveCurrent,
  // PostgreSQL: versions current + 1 to the tip; drop_from_seq the seq of
  // the first entry above the current version, drop_to_seq that of the last
  // entry of "versions".
  kCurrentToTip,
};

struct DesignStoreRules {
  BranchDropRule branch_drop = BranchDropRule::kListedAboveCurrent;
};

DesignStoreRules sqlite_design_store_rules();

// PostgreSQL: kCurrentToTip.
DesignStoreRules postgres_design_store_rules();

// The rules of the store a service holds.
DesignStoreRules design_store_rules(DatabaseBackend backend);

// What a change is decided from, read before its transaction.
struct DesignChangeRequest {
  std::string workflow_id;
  DesignRoute route;  // kNodes, kNode, kEdges, kEdge, kUndo or kRedo
  JsonValue input;
  std::string designer_id;
  std::vector<EntityEventEnvelope> events;  // the stream as read
  JsonObject history;                       // its history value ("ready")
  std::int64_t ts_ms = 0;
};

DesignAnswer run_design_change(DatabaseStore& store, const DesignStoreRules& rules, DesignChangeRequest request,
                               UuidSource uuids);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_DESIGN_DESIGN_CHANGE_H_

// The version state of a workflow design, folded from the control records of
// its stream, and the two views built on it.
//
// FOLD (events in stream order; only entity_kind "design_control" counts):
//   every control record    appended to the timeline: a copy of its payload
//                           object ({} for a non-object) with "seq" and "op"
//                           set from the event (in place when present), then
//                           "designer_id" "" and "ts_ms" 0 when missing
//   "MUTATION_COMMITTED"    commit record {version, prev_version, target_seq
//                           (else the payload's "seq"), created_at_ms (from
//                           ts_ms), entity_id, action}; a later record of a
//                           version replaces the earlier; allocated maximum
//                           = max(itself, version); current = tip = version
//   "UNDO_APPLIED",         current = to_version when it is an i64 integer
//   "REDO_APPLIED"
//   "BRANCH_DROPPED"        counts when 0 <= drop_from_version <=
//                           drop_to_version (default -1) and 0 <=
//                           drop_from_seq <= drop_to_seq (default -1): adds
//                           the range, and a tip inside it becomes current
// Lineage of v: root {0,0,0,0} then the commit records of the chain from v
// down its prev_version links, oldest first; a version without a record
// fails "Workflow design history missing committed version={}", a repeated
// one "Workflow design lineage loop detected at version={}". The active
// lineage (of the tip) is checked before the selected one (of current).
//
// workflow_design_history_value(workflow_id, events, status): the history
// view {workflow_id, namespace, current_version, active_tip_version,
// max_version (= tip), allocated_max_version, current_seq, can_undo,
// can_redo, versions, selected_versions, dropped_ranges, latest_seq,
// timeline (last 500), commits (numeric order), materialization_status}, or
// the lineage error text.
// workflow_design_graph_value(workflow_id, events): {workflow_id,
// current_version, active_tip_version, can_undo, can_redo,
// materialization_status "ready", nodes, edges}: the graph of the current
// version (design_replay.h), or the same error text.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_WORKFLOW_DESIGN_DESIGN_HISTORY_H_
#define MARNIVOLE_WORKFLOW_DESIGN_DESIGN_HISTORY_H_

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "store/entity_event_envelope.h"

namespace marnivole {

// How many control records the history's timeline keeps (the latest).
inline constexpr std::size_t kDesignTimelineLimit = 500;

// "wf_design:{workflow_id}".
std::string design_namespace(std::string_view workflow_id);

std::expected<JsonObject, std::string> workflow_design_history_value(std::string_view workflow_id,
                                                                     std::span<const EntityEventEnvelope> events,
                                                                     std::string_view materialization_status);

std::expected<JsonObject, std::string> workflow_design_graph_value(std::string_view workflow_id,
                                                                   std::span<const EntityEventEnvelope> events);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_DESIGN_DESIGN_HISTORY_H_

// The design projection: the stored summary of a design's version state that
// run admission reads (namespace "workflow_design", key the workflow id).
//
// workflow_design_projection_write(history) builds the write from a history
// view (design_history.h):
//   payload {"current_version", "active_tip_version" (copied, null when
//            absent), "snapshot_schema_version": 1, "versions": the
//            "selected_versions" entries unchanged, then for each "versions"
//            entry whose version is not selected {"version", "prev_version"
//            (of its commit), "target_seq" (its "seq"), "created_at_ms"},
//            "dropped_ranges" (copied, null when absent)}
//   last_authoritative_seq "latest_seq", last_materialized_seq
//   "current_seq" (integers, else 0), projection_schema_version 1,
//   materialization_status "native_event_only".
// Cannot fail: a missing or mistyped input reads as null, empty or 0.
//
// Thread-safety: pure function.
#ifndef MARNIVOLE_WORKFLOW_DESIGN_DESIGN_PROJECTION_H_
#define MARNIVOLE_WORKFLOW_DESIGN_DESIGN_PROJECTION_H_

#include <string_view>

#include "json/json_value.h"
#include "store/event_records.h"

namespace marnivole {

inline constexpr std::string_view kDesignProjectionNamespace = "workflow_design";

NamedProjectionWrite workflow_design_projection_write(const JsonObject& history);
NamedProjectionWrite workflow_design_projection_write(const JsonValue& history);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_DESIGN_DESIGN_PROJECTION_H_

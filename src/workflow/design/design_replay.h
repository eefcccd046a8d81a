// Replay of a workflow design stream to one version, and the visible delta
// between two design graphs.
//
// VERSION MODEL. Each "MUTATION_COMMITTED" control record (entity_kind
// "design_control") with an object payload defines a version: `version`,
// `prev_version` (the version the change applied to; 0 is the empty design),
// `target_seq` (the seq of the design entity event carrying the change) and
// optionally `graph`, a whole graph used when no design entity event stands
// at target_seq. Integer members read as i64, else 0. Of several records of
// one version the latest in the stream wins. Undo, redo and branch-drop
// records never enter the replay.
//
// graph_at_version(events, version): events in stream order (ascending seq).
// Version <= 0 answers the empty graph {"nodes": [], "edges": []}. Otherwise
// the chain version, prev_version, ... (down to a value <= 0) is walked with
// a visited set: a repeated version cuts the chain there, a version without
// a record makes the answer the empty graph. The chain's steps are applied
// to the empty graph oldest first; a step applies the first "node"/"edge"
// event whose seq is its target_seq, else replaces the graph by its `graph`
// snapshot when that is an object (a snapshot that is not an object is
// passed over), else changes nothing.
// Applying an event: the list named by its kind ("nodes"/"edges") is taken
// out of the graph (the graph's last member moves into its place; a missing
// or non-list member counts as empty) and put back as the last member; op
// "ADD"/"REPLACE" replaces the first entity with that text "id" by the
// payload, or appends it; "DELETE"/"TOMBSTONE" removes every entity with
// that id, and for a node also every edge whose "source_ids" or
// "target_ids" list holds the id as text (when "edges" is a list); other ops
// (exact upper case only) change nothing. Never fails.
//
// Cost: O(events + chain + size of the answer); the seq of each step is
// looked up in an index built once per call, and the lists are held by
// reference with an id index until the answer is built.
//
// visible_delta(before, after): {"upsert_nodes", "delete_node_ids",
// "upsert_edges", "delete_edge_ids"}: the entities of `after` that are new or
// differ (JSON equality: member order ignored, 1 differs from 1.0) and the
// ids of `before` that are gone, each list in ascending byte order of the
// ids. Entities without a text "id" are left out; of one id the last entity
// of a list counts. A non-object graph or a non-list member counts as empty.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_WORKFLOW_DESIGN_DESIGN_REPLAY_H_
#define MARNIVOLE_WORKFLOW_DESIGN_DESIGN_REPLAY_H_

#include <cstdint>
#include <span>

#include "json/json_value.h"
#include "store/entity_event_envelope.h"

namespace marnivole {

JsonObject empty_design_graph();

JsonObject graph_at_version(std::span<const EntityEventEnvelope> events, std::int64_t version);

JsonObject visible_delta(const JsonValue& before, const JsonValue& after);
JsonObject visible_delta(const JsonObject& before, const JsonObject& after);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_DESIGN_DESIGN_REPLAY_H_

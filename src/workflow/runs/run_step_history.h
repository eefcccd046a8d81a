// What a run has recorded, folded step by step from the run's
// "workflow.recorded_transition.v1" events (the read-only inspection views
// of api/runs/run_step_history_effect.h show it), and the resume contract of a
// suspended run.
//
// SNAPSHOT REBUILD (recorded_inspection_snapshot), one event at a time; an
// event that fails a rule makes none, and the views skip it silently:
//   1. event_type is exactly "workflow.recorded_transition.v1";
//   2. the payload is JSON;
//   3. it has an object `reduced` holding a member `state`;
//   4. the top-level `transition_id` is a string;
//   5. reduced.state.last_step_seq is an integer within i64 (no float);
//   6. reduced.state.workflow_id is a string.
// The other fields default: last_node_id "" unless a string, errors [] unless
// an array, server_status "" unless a string, state {} when absent, result
// null when absent.
//
// A snapshot is made from the payload fields (store/payload_fields.h) of
// the members it reads (snapshot_fields), which the stores take out of the
// payloads (store_op::ListServerRunEventFieldBatch), so that a view reads
// of each event only what it shows; the rules above are rules of those
// fields (rules 2 and 3 hold exactly when rule 5 finds its integer, as a
// payload that is not JSON has no fields). The same from an event given
// whole: its payload is read for those fields alone.
//
// COLLAPSE (InspectionStepFold), over the snapshots of the events in order:
// snapshots with a negative step_seq are dropped; a snapshot with the
// step_seq and the (byte-equal) last_node_id of the one kept just before it
// replaces that one. Only neighbours collapse. The fold takes one snapshot
// at a time (its key, InspectionStepKey, and what the view makes of it: the
// snapshot, or its row written out) and holds only the one a later
// neighbour may still replace, so a view writes its rows as the events are
// read. (The whole-list forms, for the tests: run_step_history_testing.h.)
//
// LOOKUP (InspectionStepLookup): the first snapshot of the collapsed list
// whose step_seq is the one asked. That is the group of neighbours that
// starts at the first kept snapshot of the step, so the lookup is decided by
// the first snapshot of another group after it (or the end): snapshots
// before that first one of the step, and every snapshot after the deciding
// one, play no part. It takes the events' keys one at a time
// (SnapshotParts::kKeys) and answers the event of the group's last
// snapshot, whose state its caller then reads.
//
// ROWS of the inspection views, one snapshot each (the snapshot's members
// are moved out):
//   step_view_row        {node_id "wf_step|{run}|{step}" (step_node_id),
//                        step_seq, workflow_id, workflow_node_id, op (both
//                        last_node_id), status "success"/"failure" (errors
//                        empty or not), duration_ms 0, result, event_seq,
//                        created_at_ms, transition_id}
//   checkpoint_view_row  {node_id "wf_ckpt|{run}|{step}", step_seq,
//                        workflow_id, state, event_seq, created_at_ms, status
//                        (server_status)}
//
// RESUME CONTRACT (resume_contract_value), keys in order: run_id, status
// (the recorded status word), wait_reason (or null), resume_payload (or
// null), suspended (the frontier's suspended tokens as [node_id, join_mask,
// token_id, parent_token_id|null]), last_step_seq, runtime_routes (the
// static routes' object form), node_ops (the state's "_rt_node_ops" member
// whatever its type, {} when absent).
//
// Thread-safety: pure functions over the rows given; a fold or a lookup
// belongs to one thread at a time.
#ifndef MARNIVOLE_WORKFLOW_RUNS_RUN_STEP_HISTORY_H_
#define MARNIVOLE_WORKFLOW_RUNS_RUN_STEP_HISTORY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_value.h"
#include "runtime/run_state.h"
#include "store/narrow_records.h"
#include "store/payload_fields.h"
#include "store/recorded_runtime_rules.h"
#include "store/run_records.h"

namespace marnivole {

struct RecordedInspectionSnapshot {
  std::string transition_id;
  std::string workflow_id;
  std::string last_node_id;
  JsonArray errors;
  std::string server_status;
  JsonValue state;
  JsonValue result;
  std::int64_t event_seq = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t step_seq = 0;

  friend bool operator==(const RecordedInspectionSnapshot&, const RecordedInspectionSnapshot&) = default;
};

// What of a snapshot is read: its keys (the transition and workflow ids,
// the step and the node: what the rules check and the collapse compares),
// with the members of a step row (result, errors), of a checkpoint row
// (state, server_status) or all of them. A member left out keeps its
// default; every choice skips the same events (the whole payload is still
// checked where the store reads it whole, and by the database otherwise).
enum class SnapshotParts : std::uint8_t { kKeys, kStepRow, kCheckpointRow, kAll };

// The payload fields a snapshot of `parts` is made from, in the order of
// RunEventFields::values.
const std::vector<PayloadField>& snapshot_fields(SnapshotParts parts);

// The snapshot of one event read with snapshot_fields(parts), or none when
// a rebuild rule skips it.
std::optional<RecordedInspectionSnapshot> recorded_inspection_snapshot(RunEventFields event, SnapshotParts parts);
// The same of an event given whole.
std::optional<RecordedInspectionSnapshot> recorded_inspection_snapshot(const ServerRunEvent& event,
                                                                     SnapshotParts parts = SnapshotParts::kAll);

// What the collapse compares of a snapshot.
struct InspectionStepKey {
  std::int64_t step_seq = 0;
  std::string last_node_id;

  // Whether a snapshot of this key stays in no list (a negative step).
  bool dropped() const noexcept { return step_seq < 0; }
  friend bool operator==(const InspectionStepKey&, const InspectionStepKey&) = default;
};

inline InspectionStepKey inspection_step_key(const RecordedInspectionSnapshot& snapshot) {
  return InspectionStepKey{.step_seq = snapshot.step_seq, .last_node_id = snapshot.last_node_id};
}

template <class Row>
class InspectionStepFold {
 public:
  // Takes the next snapshot's key and row; answers the row that no later
  // snapshot can replace any more, if any.
  std::optional<Row> push(InspectionStepKey key, Row row) {
    if (key.dropped()) return std::nullopt;
    if (held_ && held_->key == key) {
      held_->row = std::move(row);
      return std::nullopt;
    }
    std::optional<Row> done;
    if (held_) done = std::move(held_->row);
    held_ = Held{std::move(key), std::move(row)};
    return done;
  }
  // The row a later snapshot may still replace, if any.
  const Row* held_row() const noexcept { return held_ ? &held_->row : nullptr; }
  Row* held_row() noexcept { return held_ ? &held_->row : nullptr; }
  // The row still held, once there are no more.
  std::optional<Row> finish() {
    std::optional<Row> done;
    if (held_) done = std::move(held_->row);
    held_.reset();
    return done;
  }

 private:
  struct Held {
    InspectionStepKey key;
    Row row;
  };
  std::optional<Held> held_;
};

class InspectionStepLookup {
 public:
  explicit InspectionStepLookup(std::int64_t step_seq) : step_seq_(step_seq), decided_(step_seq < 0) {}
  // Takes the next event, read with snapshot_fields(SnapshotParts::kKeys);
  // answers true once the answer is decided (no later event can change it).
  bool push(const RunEventFields& event);
  bool decided() const noexcept { return decided_; }
  // The answer: the seq of the event whose snapshot it is, or none when the
  // step has none.
  std::optional<std::int64_t> found_event_seq() const noexcept {
    return found_key_ ? std::optional<std::int64_t>(found_seq_) : std::nullopt;
  }

 private:
  std::int64_t step_seq_;
  std::optional<InspectionStepKey> found_key_;
  std::int64_t found_seq_ = 0;
  bool decided_;
};

// "wf_step|{run_id}|{step_seq}".
std::string step_node_id(std::string_view run_id, std::int64_t step_seq);

JsonValue step_view_row(std::string_view run_id, RecordedInspectionSnapshot& snapshot);
JsonValue checkpoint_view_row(std::string_view run_id, RecordedInspectionSnapshot& snapshot);

JsonValue resume_contract_value(const RecordedRuntimeState& state);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_RUNS_RUN_STEP_HISTORY_H_

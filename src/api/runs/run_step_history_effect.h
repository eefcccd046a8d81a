// The read-only inspection views of a run (GET /api/runs/{run_id}/...),
// rebuilt on every request from the run's recorded transitions
// (workflow/runs/run_step_history.h folds them into snapshots and rows).
//
// VIEWS (all over the collapsed list, 200 JSON):
//   [steps]            {run_id, steps: [{node_id "wf_step|{run}|{step}",
//                      step_seq, workflow_id, workflow_node_id, op (both
//                      last_node_id), status "success"/"failure" (errors
//                      empty or not), duration_ms 0, result, event_seq,
//                      created_at_ms, transition_id}]}
//   [checkpoints]      {run_id, checkpoints: [{node_id "wf_ckpt|{run}|{step}",
//                      step_seq, workflow_id, state, event_seq,
//                      created_at_ms, status (server_status)}]}
//   [checkpoints, x]   x a signed decimal i64 (parse_decimal_i64), else 422
//                      "step_seq must be an integer"; the first snapshot of
//                      that step: {run_id, step_seq, state}
//   [replay]           query target_step_seq (query_integer, i64 minimum
//                      standing for missing: 422 "target_step_seq is required
//                      and must be an integer"); {run_id, target_step_seq,
//                      state}
// No snapshot for the step: 404 MARNIVOLE_CHECKPOINT_NOT_FOUND "No
// checkpoint for {run_id} at step {n}". The run id is echoed, never looked
// up. Any other tail is the caller's defect and answers 501 (the
// unavailable effect).
//
// The views in parts, for the caller that reads the events (run_routes.h,
// a batch at a time): inspection_query reads the tail and the query (the
// 422 refusals); InspectionListText writes a list view's text one event at a
// time from the fields its rows show (field_read: a steps row reads no
// workflow state, so its fields count as small for the memory budget; a
// checkpoint row no result or errors, its state counting as the payload it
// is most of), holding only the row (as text) the collapse may still
// replace; inspection_state_answer answers
// a lookup from the snapshot of the event an InspectionStepLookup
// (workflow/runs/run_step_history.h) found.
//
// Thread-safety: pure functions over the rows given; an InspectionListText
// belongs to one thread at a time.
#ifndef MARNIVOLE_API_RUNS_RUN_STEP_HISTORY_EFFECT_H_
#define MARNIVOLE_API_RUNS_RUN_STEP_HISTORY_EFFECT_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/budget/answer_files.h"
#include "api/budget/kept_text.h"
#include "api/routes/api_effect.h"
#include "api/runs/run_event_batches.h"
#include "store/narrow_records.h"
#include "store/run_records.h"
#include "workflow/runs/run_step_history.h"

namespace marnivole {

// [steps], [replay], [checkpoints], and [checkpoints, anything].
bool is_runtime_inspection_tail(const std::vector<std::string>& tail) noexcept;

struct InspectionQuery {
  enum class View : std::uint8_t { kSteps, kCheckpoints, kCheckpoint, kReplay };
  View view = View::kSteps;
  std::int64_t step_seq = 0;  // kCheckpoint, kReplay
  bool is_lookup() const noexcept { return view == View::kCheckpoint || view == View::kReplay; }
};

// The query of an inspection tail, or its 422 refusal.
std::expected<InspectionQuery, ApiEffectResponse> inspection_query(const ApiEffectRequest& request,
                                                                   const std::vector<std::string>& tail);

// The answer of a lookup (kCheckpoint, kReplay): 200 with the snapshot's
// state, or 404 without a snapshot.
ApiEffectResponse inspection_state_answer(std::string_view run_id, const InspectionQuery& query,
                                          std::optional<RecordedInspectionSnapshot> snapshot);

// The text of a list view (kSteps, kCheckpoints), appended to `out` as the
// events come: the head at `begin`, a row as soon as the collapse lets its
// snapshot go, the rest at `finish`. The events are read with field_read().
class InspectionListText {
 public:
  InspectionListText(std::string_view run_id, InspectionQuery::View view)
      : run_id_(run_id),
        view_(view),
        parts_(view == InspectionQuery::View::kSteps ? SnapshotParts::kStepRow : SnapshotParts::kCheckpointRow) {}
  RunEventFieldRead field_read() const noexcept {
    return RunEventFieldRead{
        .event_type = kRecordedTransitionEventType,
        .fields = &snapshot_fields(parts_),
        .keep = view_ == InspectionQuery::View::kSteps ? RunEventKeep::kSmallFields : RunEventKeep::kStates};
  }
  void begin(std::string& out) const;
  void add(RunEventFields event, std::string& out);
  void finish(std::string& out);
  // What it holds in memory between two events: the row the collapse may
  // replace; `move_kept` moves that row to the answer files (kept_text.h).
  std::size_t resident_bytes() const noexcept {
    const KeptText* row = fold_.held_row();
    return row == nullptr ? 0 : row->memory_bytes();
  }
  void move_kept(AnswerFiles& files, std::string_view client) {
    if (KeptText* row = fold_.held_row()) row->move_to(files, client);
  }

 private:
  void put(KeptText row, std::string& out);

  std::string run_id_;
  InspectionQuery::View view_;
  SnapshotParts parts_;
  InspectionStepFold<KeptText> fold_;
  bool first_row_ = true;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUN_STEP_HISTORY_EFFECT_H_

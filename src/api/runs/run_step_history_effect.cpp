#include "api/runs/run_step_history_effect.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "workflow/runs/run_step_history.h"

namespace marnivole {

namespace {

// {run_id, list_key: [row of each snapshot]}.
template <class Row>
ApiEffectResponse list_view(std::string_view run_id, std::string_view list_key,
                            std::vector<RecordedInspectionSnapshot>& snapshots, Row row) {
  JsonArray rows;
  rows.reserve(snapshots.size());
  for (RecordedInspectionSnapshot& snapshot : snapshots) rows.push_back(row(run_id, snapshot));
  JsonObject view;
  view.insert_or_assign("run_id", JsonValue(run_id));
  view.insert_or_assign(std::string(list_key), JsonValue(std::move(rows)));
  return json_effect(200, JsonValue(std::move(view)));
}

// {run_id, step_key: step, state} of the first snapshot at `step`, or 404.
ApiEffectResponse state_at(std::string_view run_id, std::string_view step_key, std::int64_t step,
                           std::vector<RecordedInspectionSnapshot>& snapshots) {
  for (RecordedInspectionSnapshot& snapshot : snapshots) {
    if (snapshot.step_seq != step) continue;
    JsonObject view;
    view.insert_or_assign("run_id", JsonValue(run_id));
    view.insert_or_assign(std::string(step_key), JsonValue(step));
    view.insert_or_assign("state", std::move(snapshot.state));
    return json_effect(200, JsonValue(std::move(view)));
  }
  std::string message = "No checkpoint for ";
  message += run_id;
  message += " at step ";
  message += std::to_string(step);
  return effect_error(404, "MARNIVOLE_CHECKPOINT_NOT_FOUND", message);
}

ApiEffectResponse invalid(std::string_view message) {
  return effect_error(422, "MARNIVOLE_INVALID_REQUEST", message);
}

}  // namespace

bool is_runtime_inspection_tail(const std::vector<std::string>& tail) noexcept {
  if (tail.size() == 1) return tail[0] == "steps" || tail[0] == "replay" || tail[0] == "checkpoints";
  return tail.size() == 2 && tail[0] == "checkpoints";
}

ApiEffectResponse runtime_inspection_effect(const ApiEffectRequest& request, std::string_view run_id,
                                            const std::vector<std::string>& tail,
                                            const std::vector<ServerRunEvent>& events) {
  if (!is_runtime_inspection_tail(tail)) return unavailable_effect(request);
  // The segment and the query are read before the rebuild: a refused
  // request costs no parse of the events.
  std::optional<std::int64_t> step;
  if (tail.size() == 2) {
    step = parse_decimal_i64(tail[1]);
    if (!step) return invalid("step_seq must be an integer");
  } else if (tail[0] == "replay") {
    constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();
    const std::int64_t target = query_integer(request.path, "target_step_seq", kMissing);
    if (target == kMissing) return invalid("target_step_seq is required and must be an integer");
    step = target;
  }
  std::vector<RecordedInspectionSnapshot> snapshots = collapsed_inspection_steps(recorded_inspection_snapshots(events));
  if (tail.size() == 2) return state_at(run_id, "step_seq", *step, snapshots);
  if (tail[0] == "replay") return state_at(run_id, "target_step_seq", *step, snapshots);
  if (tail[0] == "steps") return list_view(run_id, "steps", snapshots, step_view_row);
  return list_view(run_id, "checkpoints", snapshots, checkpoint_view_row);
}

}  // namespace marnivole

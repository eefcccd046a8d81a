#include "api/runs/run_step_history_effect.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "json/json_writer.h"

namespace marnivole {

namespace {

ApiEffectResponse invalid(std::string_view message) {
  return effect_error(422, "MARNIVOLE_INVALID_REQUEST", message);
}

}  // namespace

bool is_runtime_inspection_tail(const std::vector<std::string>& tail) noexcept {
  if (tail.size() == 1) return tail[0] == "steps" || tail[0] == "replay" || tail[0] == "checkpoints";
  return tail.size() == 2 && tail[0] == "checkpoints";
}

std::expected<InspectionQuery, ApiEffectResponse> inspection_query(const ApiEffectRequest& request,
                                                                   const std::vector<std::string>& tail) {
  using View = InspectionQuery::View;
  if (tail.size() == 2) {
    const std::optional<std::int64_t> step = parse_decimal_i64(tail[1]);
    if (!step) return std::unexpected(invalid("step_seq must be an integer"));
    return InspectionQuery{.view = View::kCheckpoint, .step_seq = *step};
  }
  if (tail[0] == "replay") {
    constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();
    const std::int64_t target = query_integer(request.path, "target_step_seq", kMissing);
    if (target == kMissing) return std::unexpected(invalid("target_step_seq is required and must be an integer"));
    return InspectionQuery{.view = View::kReplay, .step_seq = target};
  }
  return InspectionQuery{.view = tail[0] == "steps" ? View::kSteps : View::kCheckpoints};
}

// {run_id, step_key: step, state} of the snapshot, or 404.
ApiEffectResponse inspection_state_answer(std::string_view run_id, const InspectionQuery& query,
                                          std::optional<RecordedInspectionSnapshot> snapshot) {
  if (snapshot) {
    JsonObject view;
    view.insert_or_assign("run_id", JsonValue(run_id));
    view.insert_or_assign(query.view == InspectionQuery::View::kReplay ? "target_step_seq" : "step_seq",
                          JsonValue(query.step_seq));
    view.insert_or_assign("state", std::move(snapshot->state));
    return json_effect(200, JsonValue(std::move(view)));
  }
  std::string message = "No checkpoint for ";
  message += run_id;
  message += " at step ";
  message += std::to_string(query.step_seq);
  return effect_error(404, "MARNIVOLE_CHECKPOINT_NOT_FOUND", message);
}

// {run_id, list_key: [row of each kept snapshot]}: the compact text of that
// object, written a row at a time.
void InspectionListText::begin(std::string& out) const {
  out += "{\"run_id\":";
  push_compact_json_string(out, run_id_);
  out += view_ == InspectionQuery::View::kSteps ? ",\"steps\":[" : ",\"checkpoints\":[";
}

// A snapshot's row is written out as soon as it is made, so that what the
// collapse holds is the row's text, not the snapshot's values.
void InspectionListText::add(RunEventFields event, std::string& out) {
  std::optional<RecordedInspectionSnapshot> snapshot = recorded_inspection_snapshot(std::move(event), parts_);
  if (!snapshot) return;
  InspectionStepKey key = inspection_step_key(*snapshot);
  if (key.dropped()) return;
  std::string row = compact_json(view_ == InspectionQuery::View::kSteps ? step_view_row(run_id_, *snapshot)
                                                                        : checkpoint_view_row(run_id_, *snapshot));
  snapshot.reset();
  if (std::optional<KeptText> done = fold_.push(std::move(key), KeptText(std::move(row)))) put(std::move(*done), out);
}

void InspectionListText::finish(std::string& out) {
  if (std::optional<KeptText> last = fold_.finish()) put(std::move(*last), out);
  out += "]}";
}

void InspectionListText::put(KeptText row, std::string& out) {
  // Room made first: a large row does not make `out` grow by doubling.
  out.reserve(out.size() + static_cast<std::size_t>(row.size()) + 1);
  if (!std::exchange(first_row_, false)) out += ',';
  // A row the answer files fail to give back ends the list unwritten (the
  // stream is reset), never as a list that seems whole.
  if (!row.take(out, static_cast<std::size_t>(row.size()))) throw std::runtime_error("a kept row could not be read back");
}

}  // namespace marnivole

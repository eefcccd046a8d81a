// Recorded-transition events for the tests of the step-history folds and
// of the inspection views over them, and the whole-list forms of the
// rebuild and the collapse (run_step_history.h) that the one-at-a-time
// forms are checked against: recorded_inspection_snapshots (the snapshots
// of the events that make one, in order) and collapsed_inspection_steps
// (the snapshots InspectionStepFold keeps, in order).
//
// Thread-safety: test helpers, pure functions.
#ifndef MARNIVOLE_WORKFLOW_RUNS_RUN_STEP_HISTORY_TESTING_H_
#define MARNIVOLE_WORKFLOW_RUNS_RUN_STEP_HISTORY_TESTING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/run_records.h"
#include "workflow/runs/run_step_history.h"

namespace marnivole::step_history_testing {

constexpr const char* kType = "workflow.recorded_transition.v1";

// A recorded-transition payload: the members the views read, each given as
// JSON text (nullptr leaves it out).
struct Payload {
  const char* transition_id = R"("t")";
  const char* step = "1";
  const char* workflow_id = R"("w1")";
  const char* node = R"("plan")";
  const char* state = R"({"a":1})";
  const char* result = nullptr;
  const char* errors = "[]";
  const char* server_status = R"("running")";
};

inline std::string payload_text(const Payload& p) {
  std::string state = "{";
  auto add = [](std::string& out, const char* key, const char* value) {
    if (value == nullptr) return;
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += value;
  };
  add(state, "last_step_seq", p.step);
  add(state, "workflow_id", p.workflow_id);
  add(state, "last_node_id", p.node);
  add(state, "state", p.state);
  state += '}';
  std::string reduced = "{";
  add(reduced, "state", state.c_str());
  add(reduced, "result", p.result);
  add(reduced, "errors", p.errors);
  add(reduced, "server_status", p.server_status);
  reduced += '}';
  std::string payload = "{";
  add(payload, "transition_id", p.transition_id);
  add(payload, "reduced", reduced.c_str());
  payload += '}';
  return payload;
}

inline ServerRunEvent event(std::int64_t seq, std::string payload, std::string type = kType) {
  return ServerRunEvent{.seq = seq, .run_id = "r1", .event_type = std::move(type), .payload_json = std::move(payload),
                        .created_at_ms = 1000 + seq};
}

inline std::vector<RecordedInspectionSnapshot> recorded_inspection_snapshots(
    const std::vector<ServerRunEvent>& events) {
  std::vector<RecordedInspectionSnapshot> snapshots;
  for (const ServerRunEvent& e : events) {
    if (std::optional<RecordedInspectionSnapshot> snapshot = recorded_inspection_snapshot(e)) {
      snapshots.push_back(std::move(*snapshot));
    }
  }
  return snapshots;
}

inline std::vector<RecordedInspectionSnapshot> collapsed_inspection_steps(
    std::vector<RecordedInspectionSnapshot> snapshots) {
  std::vector<RecordedInspectionSnapshot> kept;
  InspectionStepFold<RecordedInspectionSnapshot> fold;
  for (RecordedInspectionSnapshot& snapshot : snapshots) {
    InspectionStepKey key = inspection_step_key(snapshot);
    if (auto done = fold.push(std::move(key), std::move(snapshot))) kept.push_back(std::move(*done));
  }
  if (auto last = fold.finish()) kept.push_back(std::move(*last));
  return kept;
}

}  // namespace marnivole::step_history_testing

#endif  // MARNIVOLE_WORKFLOW_RUNS_RUN_STEP_HISTORY_TESTING_H_

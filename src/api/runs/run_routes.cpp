#include "api/runs/run_routes.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "api/routes/route_errors.h"
#include "api/runs/run_event_batches.h"
#include "api/runs/run_step_history_effect.h"
#include "api/runs/run_resume.h"
#include "api/runs/run_views.h"
#include "workflow/runs/run_step_history.h"

namespace marnivole {

namespace {

ApiEffectResponse run_not_found(std::string_view run_id) {
  return effect_error(404, "MARNIVOLE_RUN_NOT_FOUND", "Unknown run_id: " + std::string(run_id));
}

// The frames of the event stream (run_event_batches.h's Text).
struct EventStreamText {
  void begin(std::string&) const {}
  void add(const ServerRunEvent& event, std::string& out) const { out += run_event_frame(event); }
  void finish(std::string&) const {}
};

ApiEffectResponse event_stream(DatabaseStore& store, const ApiEffectRequest& request, std::string_view run_id) {
  const std::int64_t after_seq = query_integer(request.path, "after_seq", 0);
  return produced_effect(std::string(kEventStreamContentType),
                         run_events_body(store, RunEventBatches(std::string(run_id), after_seq, kRunStreamEventLimit),
                                         EventStreamText{}));
}

RunEventFieldRead snapshot_read(SnapshotParts parts) {
  return RunEventFieldRead{.event_type = kRecordedTransitionEventType, .fields = &snapshot_fields(parts)};
}

// The lookup fed from the run's first `event_limit` events until it is
// decided, a batch of the events' keys at a time (InspectionStepLookup);
// then the state of the one event it found.
DatabaseResult<std::optional<RecordedInspectionSnapshot>> read_recorded_step(DatabaseStore& store,
                                                                             std::string_view run_id,
                                                                             std::int64_t step_seq,
                                                                             std::uint64_t event_limit) {
  InspectionStepLookup lookup(step_seq);
  RunEventBatches batches(std::string(run_id), 0, event_limit);
  while (!lookup.decided()) {
    auto batch = batches.next_fields(store, snapshot_read(SnapshotParts::kKeys));
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->empty()) break;
    for (const RunEventFields& event : *batch) {
      if (lookup.push(event)) break;
    }
  }
  const std::optional<std::int64_t> seq = lookup.found_event_seq();
  if (!seq) return std::optional<RecordedInspectionSnapshot>();
  RunEventBatches found(std::string(run_id), *seq - 1, 1);
  auto read = found.next_fields(store, snapshot_read(SnapshotParts::kCheckpointRow));
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->empty()) return std::optional<RecordedInspectionSnapshot>();
  return recorded_inspection_snapshot(std::move(read->front()), SnapshotParts::kCheckpointRow);
}

ApiEffectResponse event_page(DatabaseStore& store, const ApiEffectRequest& request, std::string_view run_id) {
  const std::int64_t after_seq = query_integer(request.path, "after_seq", 0);
  const std::int64_t limit =
      std::clamp<std::int64_t>(query_integer(request.path, "limit", kRunPollDefaultLimit), 1, 10000);
  return produced_effect("application/json",
                         run_events_body(store, RunEventBatches(std::string(run_id), after_seq,
                                                                static_cast<std::uint64_t>(limit)),
                                         EventPageText(run_id)));
}

bool tail_is(const std::vector<std::string>& tail, std::initializer_list<std::string_view> segments) {
  return std::equal(tail.begin(), tail.end(), segments.begin(), segments.end());
}

}  // namespace

ApiEffectResponse run_route_effect(DatabaseStore& store, const ApiEffectRequest& request, const RunRoute& route) {
  const std::vector<std::string>& tail = route.tail;
  const bool get = request.method == "GET";
  // The run is looked up before the method and the tail are, so that every
  // route of a missing run answers 404; only the run view and the resume
  // contract read its row, the others whether it exists.
  if (get && (tail.empty() || tail_is(tail, {"resume-contract"}))) {
    auto run = store.run(store_op::GetServerRun{.run_id = route.run_id});
    if (!run) return store_error_effect(run.error());
    if (!*run) return run_not_found(route.run_id);
    return tail.empty() ? json_effect(200, server_run_value(**run)) : resume_contract_effect(store, **run);
  }
  auto run = store.run(store_op::GetServerRunStatus{.run_id = route.run_id});
  if (!run) return store_error_effect(run.error());
  if (!*run) return run_not_found(route.run_id);
  if (get) {
    if (is_runtime_inspection_tail(tail)) {
      return run_inspection_read_effect(store, request, route.run_id, tail, kRunInspectionEventLimit);
    }
    if (tail_is(tail, {"events"})) return event_stream(store, request, route.run_id);
    if (tail_is(tail, {"events", "poll"})) return event_page(store, request, route.run_id);
  } else if (request.method == "POST") {
    if (tail_is(tail, {"resume"})) return resume_runtime_run(store, route.run_id, request.body);
    if (tail_is(tail, {"cancel"})) return run_cancel_effect(store, route.run_id);
  }
  return unavailable_effect(request);
}

ApiEffectResponse run_cancel_effect(DatabaseStore& store, std::string_view run_id) {
  if (auto cancelled = store.run(store_op::RequestServerRunCancel{.run_id = std::string(run_id)}); !cancelled) {
    return store_error_effect(cancelled.error());
  }
  auto run = store.run(store_op::GetServerRun{.run_id = std::string(run_id)});
  if (!run) return store_error_effect(run.error());
  if (!*run) return run_not_found(run_id);
  return json_effect(202, server_run_value(**run));
}

ApiEffectResponse run_inspection_read_effect(DatabaseStore& store, const ApiEffectRequest& request,
                                             std::string_view run_id, const std::vector<std::string>& tail,
                                             std::uint64_t event_limit) {
  if (!is_runtime_inspection_tail(tail)) return unavailable_effect(request);
  auto query = inspection_query(request, tail);
  if (!query) return std::move(query.error());
  if (query->is_lookup()) {
    auto found = read_recorded_step(store, run_id, query->step_seq, event_limit);
    if (!found) return store_error_effect(found.error());
    return inspection_state_answer(run_id, *query, std::move(*found));
  }
  // The list is written as the events are read, a piece at a time.
  return produced_effect("application/json",
                         run_events_body(store, RunEventBatches(std::string(run_id), 0, event_limit),
                                         InspectionListText(run_id, query->view)));
}

ApiEffectResponse resume_contract_effect(DatabaseStore& store, const ServerRun& run) {
  auto state = store.run(store_op::ReadRecordedRuntimeState{
      .run_id = run.run_id, .workflow_id = run.workflow_id, .conversation_id = run.conversation_id});
  if (!state) return store_error_effect(state.error());
  if (!*state) {
    return effect_error(404, "MARNIVOLE_RUNTIME_STATE_NOT_FOUND", "No recorded runtime state for " + run.run_id);
  }
  if ((*state)->frontier.suspended.empty()) {
    return effect_error(409, "MARNIVOLE_RUNTIME_NOT_SUSPENDED", "run has no suspended token");
  }
  return json_effect(200, resume_contract_value(**state));
}

}  // namespace marnivole

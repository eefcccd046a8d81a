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
  void add(ServerRunEvent event, std::string& out) const { push_run_event_frame(out, std::move(event)); }
  void finish(std::string&) const {}
};

ApiEffectResponse event_stream(DatabaseStore& store, const ApiEffectRequest& request, std::string_view run_id) {
  const std::int64_t after_seq = query_integer(request.path, "after_seq", 0);
  return produced_effect(
      std::string(kEventStreamContentType),
      run_events_body(store, RunEventBatches(std::string(run_id), after_seq, kRunStreamEventLimit, request.memory),
                      EventStreamText{}));
}

// A producer's call whose piece is the whole `answer` (taken, not copied
// beside it): false, the end; an answer other than 200 is the producer's
// failure, sent as it is.
std::expected<bool, ApiEffectResponse> whole_piece(ApiEffectResponse answer, std::string& out) {
  if (answer.status != 200) return std::unexpected(std::move(answer));
  if (out.empty()) {
    out = std::move(answer.body);
  } else {
    out += answer.body;
  }
  return false;
}

// A lookup's reads: the keys of the events (small fields), then the state
// of the one found, their payloads read whole on every store (a database
// takes a few fields out of a large payload several times slower than the
// store reads it whole): the keys' share counts the largest payload whole,
// as the state's counts the one found.
RunEventFieldRead snapshot_read(SnapshotParts parts) {
  return RunEventFieldRead{.event_type = kRecordedTransitionEventType,
                           .fields = &snapshot_fields(parts),
                           .keep = parts == SnapshotParts::kKeys ? RunEventKeep::kSmallFields : RunEventKeep::kOneState,
                           .whole = true};
}

// The lookup fed from the batches until it is decided, a batch of the
// events' keys at a time (InspectionStepLookup): the seq of the event it
// found.
DatabaseResult<std::optional<std::int64_t>> find_recorded_step(DatabaseStore& store, RunEventBatches& batches,
                                                               std::int64_t step_seq) {
  InspectionStepLookup lookup(step_seq);
  while (!lookup.decided()) {
    auto batch = batches.next_fields(store, snapshot_read(SnapshotParts::kKeys));
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->empty()) break;
    for (const RunEventFields& event : *batch) {
      if (lookup.push(event)) break;
    }
  }
  return lookup.found_event_seq();
}

// The state of the event found (RunEventBatches::one).
DatabaseResult<std::optional<RecordedInspectionSnapshot>> read_found_step(DatabaseStore& store,
                                                                          RunEventBatches& found) {
  auto read = found.next_fields(store, snapshot_read(SnapshotParts::kCheckpointRow));
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->empty()) return std::optional<RecordedInspectionSnapshot>();
  return recorded_inspection_snapshot(std::move(read->front()), SnapshotParts::kCheckpointRow);
}

DatabaseResult<std::optional<RecordedInspectionSnapshot>> read_recorded_step(DatabaseStore& store,
                                                                             RunEventBatches& batches,
                                                                             std::int64_t step_seq) {
  auto seq = find_recorded_step(store, batches, step_seq);
  if (!seq) return std::unexpected(std::move(seq.error()));
  if (!*seq) return std::optional<RecordedInspectionSnapshot>();
  RunEventBatches found = batches.one(**seq);
  return read_found_step(store, found);
}

// A lookup under a share, answered by a body producer whose one piece is
// the whole answer (a 404 its failure): the events' keys read under the
// share of that read until the step's event is found; then that one event
// measured and its state read under the share of it alone (a wait between
// the two holds nothing), so that the share follows the state found, not
// the largest of the run.
ApiEffectResponse lookup_effect(DatabaseStore& store, RunEventBatches batches, std::string run_id,
                                InspectionQuery query) {
  return produced_effect(
      "application/json",
      [&store, keys = std::move(batches), run_id = std::move(run_id), query,
       found = std::optional<std::optional<RunEventBatches>>()](
          std::string& out) mutable -> std::expected<bool, ApiEffectResponse> {
        if (!found) {
          if (auto answer = keys.admit(store, snapshot_read(SnapshotParts::kKeys))) return std::move(*answer);
          auto seq = find_recorded_step(store, keys, query.step_seq);
          if (!seq) return std::unexpected(store_error_effect(seq.error()));
          found.emplace(*seq ? std::optional<RunEventBatches>(keys.one(**seq)) : std::nullopt);
        }
        std::optional<RecordedInspectionSnapshot> snapshot;
        if (*found) {
          if (auto answer = (*found)->admit(store, snapshot_read(SnapshotParts::kCheckpointRow))) {
            return std::move(*answer);
          }
          auto read = read_found_step(store, **found);
          if (!read) return std::unexpected(store_error_effect(read.error()));
          snapshot = std::move(*read);
        }
        return whole_piece(inspection_state_answer(run_id, query, std::move(snapshot)), out);
      });
}

ApiEffectResponse event_page(DatabaseStore& store, const ApiEffectRequest& request, std::string_view run_id) {
  const std::int64_t after_seq = query_integer(request.path, "after_seq", 0);
  const std::int64_t limit =
      std::clamp<std::int64_t>(query_integer(request.path, "limit", kRunPollDefaultLimit), 1, 10000);
  return produced_effect("application/json",
                         run_events_body(store, RunEventBatches(std::string(run_id), after_seq,
                                                                static_cast<std::uint64_t>(limit), request.memory),
                                         EventPageText(run_id)));
}

bool tail_is(const std::vector<std::string>& tail, std::initializer_list<std::string_view> segments) {
  return std::equal(tail.begin(), tail.end(), segments.begin(), segments.end());
}

// The resume contract reads the run's recorded state: the projection's
// payload, or the replay of the recorded transitions, a payload at a time.
// It is charged by the sizes of those transitions' payloads.
const RunEventFieldRead kResumeContractRead{.event_type = kRecordedTransitionEventType,
                                            .fields = nullptr,
                                            .keep = RunEventKeep::kReplayedState};

ApiEffectResponse resume_contract_answer(DatabaseStore& store, const ServerRun& run) {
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

// The resume contract's body: its one piece is the whole answer, made once
// the share of the recorded transitions (the state read is one of them, or
// their replay) is held.
ApiEffectResponse resume_contract_producer(DatabaseStore& store, RunEventBatches batches, const ServerRun& run) {
  return produced_effect("application/json", [&store, batches = std::move(batches), run](
                                                 std::string& out) mutable -> std::expected<bool, ApiEffectResponse> {
    if (auto answer = batches.admit(store, kResumeContractRead)) return std::move(*answer);
    return whole_piece(resume_contract_answer(store, run), out);
  });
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
    return tail.empty() ? json_effect(200, server_run_value(**run))
                        : resume_contract_effect(store, **run, request.memory);
  }
  auto run = store.run(store_op::GetServerRunStatus{.run_id = route.run_id});
  if (!run) return store_error_effect(run.error());
  if (!*run) return run_not_found(route.run_id);
  if (get) {
    if (is_runtime_inspection_tail(tail)) {
      return run_inspection_read_effect(store, request, route.run_id, tail, kRunInspectionEventLimit, request.memory);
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
                                             std::uint64_t event_limit, std::shared_ptr<MemoryShare> share) {
  if (!is_runtime_inspection_tail(tail)) return unavailable_effect(request);
  auto query = inspection_query(request, tail);
  if (!query) return std::move(query.error());
  RunEventBatches batches(std::string(run_id), 0, event_limit, share);
  if (query->is_lookup() && !share) {
    auto found = read_recorded_step(store, batches, query->step_seq);
    if (!found) return store_error_effect(found.error());
    return inspection_state_answer(run_id, *query, std::move(*found));
  }
  if (query->is_lookup()) return lookup_effect(store, std::move(batches), std::string(run_id), *query);
  // The list is written as the events are read, a piece at a time.
  return produced_effect("application/json",
                         run_events_body(store, std::move(batches), InspectionListText(run_id, query->view)));
}

ApiEffectResponse resume_contract_effect(DatabaseStore& store, const ServerRun& run,
                                         std::shared_ptr<MemoryShare> share) {
  if (!share) return resume_contract_answer(store, run);
  return resume_contract_producer(store, RunEventBatches(run.run_id, 0, kRunInspectionEventLimit, std::move(share)), run);
}

}  // namespace marnivole

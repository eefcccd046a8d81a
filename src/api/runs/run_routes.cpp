#include "api/runs/run_routes.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "api/routes/route_errors.h"
#include "api/runs/run_step_history_effect.h"
#include "api/runs/run_resume.h"
#include "api/runs/run_views.h"
#include "workflow/runs/run_step_history.h"

namespace marnivole {

namespace {

ApiEffectResponse run_not_found(std::string_view run_id) {
  return effect_error(404, "MARNIVOLE_RUN_NOT_FOUND", "Unknown run_id: " + std::string(run_id));
}

DatabaseResult<std::vector<ServerRunEvent>> run_events(DatabaseStore& store, std::string_view run_id,
                                                       std::int64_t after_seq, std::uint64_t limit) {
  return store.run(store_op::ListServerRunEvents{.run_id = std::string(run_id), .after_seq = after_seq, .limit = limit});
}

// The frames of the event stream, each written as its event is read.
struct EventStreamText {
  std::string& out;
  void add(const ServerRunEvent& event) { out += run_event_frame(event); }
  void finish() {}
};

// A writer of the text that `Text(out, ...)` makes of the run's events (seq
// > after_seq, at most limit), handed over as the events are read; a store
// failure answers 500.
template <class Text, class... Args>
BodyWriter events_writer(DatabaseStore& store, std::string run_id, std::int64_t after_seq, std::uint64_t limit,
                         Args... args) {
  return [&store, run_id = std::move(run_id), after_seq, limit,
          args = std::make_tuple(std::move(args)...)](BodySink& sink) -> std::optional<ApiEffectResponse> {
    BodyPieces pieces(sink);
    Text text = std::apply([&](const auto&... a) { return Text{pieces.text(), a...}; }, args);
    bool receiver_gone = false;
    auto read = store.run(store_op::VisitServerRunEvents{
        .run_id = run_id, .after_seq = after_seq, .limit = limit, .visit = [&](const ServerRunEvent& event) {
          text.add(event);
          receiver_gone = !pieces.flush_full();
          return !receiver_gone;
        }});
    if (!read) return store_error_effect(read.error());
    if (receiver_gone) return std::nullopt;
    text.finish();
    pieces.flush();
    return std::nullopt;
  };
}

// The frames are written as the events are read (run_views.h).
ApiEffectResponse event_stream(DatabaseStore& store, const ApiEffectRequest& request, std::string_view run_id) {
  const std::int64_t after_seq = query_integer(request.path, "after_seq", 0);
  return ApiEffectResponse{
      .content_type = std::string(kEventStreamContentType),
      .body = {},
      .status = 200,
      .refused_nul_text = false,
      .body_writer = events_writer<EventStreamText>(store, std::string(run_id), after_seq, kRunStreamEventLimit)};
}

ApiEffectResponse event_page(DatabaseStore& store, const ApiEffectRequest& request, std::string_view run_id) {
  const std::int64_t after_seq = query_integer(request.path, "after_seq", 0);
  const std::int64_t limit =
      std::clamp<std::int64_t>(query_integer(request.path, "limit", kRunPollDefaultLimit), 1, 10000);
  auto events = run_events(store, run_id, after_seq, static_cast<std::uint64_t>(limit));
  if (!events) return store_error_effect(events.error());
  return json_effect(200, run_event_page_value(run_id, *events));
}

bool tail_is(const std::vector<std::string>& tail, std::initializer_list<std::string_view> segments) {
  return std::equal(tail.begin(), tail.end(), segments.begin(), segments.end());
}

}  // namespace

ApiEffectResponse run_route_effect(DatabaseStore& store, const ApiEffectRequest& request, const RunRoute& route) {
  auto run = store.run(store_op::GetServerRun{.run_id = route.run_id});
  if (!run) return store_error_effect(run.error());
  if (!*run) return run_not_found(route.run_id);
  const std::vector<std::string>& tail = route.tail;
  if (request.method == "GET") {
    if (is_runtime_inspection_tail(tail)) {
      return run_inspection_read_effect(store, request, route.run_id, tail, kRunInspectionEventLimit);
    }
    if (tail.empty()) return json_effect(200, server_run_value(**run));
    if (tail_is(tail, {"resume-contract"})) return resume_contract_effect(store, **run);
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
    auto read = read_recorded_step(store, run_id, query->step_seq, event_limit);
    if (!read) return store_error_effect(read.error());
    return inspection_state_answer(run_id, *query, std::move(read->snapshot));
  }
  // The list is written as the events are read: the text not yet handed
  // over and the one snapshot the collapse may still replace are all it
  // holds.
  return ApiEffectResponse{
      .content_type = "application/json",
      .body = {},
      .status = 200,
      .refused_nul_text = false,
      .body_writer = events_writer<InspectionListText>(store, std::string(run_id), 0, event_limit,
                                                       std::string(run_id), query->view)};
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

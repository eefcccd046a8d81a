// The inspection views (run_step_history_effect.h) over events given whole,
// for the tests: the views' answers as rules of the events, and the
// reference that the route, which reads the events a batch at a time
// (run_routes.h), must answer alike.
//
// runtime_inspection_effect(request, run_id, tail, events): 501 (the
// unavailable effect) for a tail that is no inspection tail, the 422 of
// inspection_query, else the lookup's answer or the list view's text over
// `events`, each read for the fields its part reads (run_event_fields).
//
// Thread-safety: a pure function over the rows given.
#ifndef MARNIVOLE_API_RUNS_RUN_STEP_HISTORY_EFFECT_TESTING_H_
#define MARNIVOLE_API_RUNS_RUN_STEP_HISTORY_EFFECT_TESTING_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/routes/api_effect.h"
#include "api/runs/run_step_history_effect.h"
#include "store/payload_fields.h"
#include "store/run_records.h"
#include "workflow/runs/run_step_history.h"

namespace marnivole::testing {

inline ApiEffectResponse runtime_inspection_effect(const ApiEffectRequest& request, std::string_view run_id,
                                                   const std::vector<std::string>& tail,
                                                   const std::vector<ServerRunEvent>& events) {
  if (!is_runtime_inspection_tail(tail)) return unavailable_effect(request);
  auto query = inspection_query(request, tail);
  if (!query) return std::move(query.error());
  if (query->is_lookup()) {
    InspectionStepLookup lookup(query->step_seq);
    for (const ServerRunEvent& event : events) {
      if (lookup.push(run_event_fields(event, kRecordedTransitionEventType, snapshot_fields(SnapshotParts::kKeys)))) {
        break;
      }
    }
    std::optional<RecordedInspectionSnapshot> found;
    for (const ServerRunEvent& event : events) {
      if (event.seq == lookup.found_event_seq()) found = recorded_inspection_snapshot(event);
    }
    return inspection_state_answer(run_id, *query, std::move(found));
  }
  std::string text;
  InspectionListText list(run_id, query->view);
  const RunEventFieldRead read = list.field_read();
  list.begin(text);
  for (const ServerRunEvent& event : events) list.add(run_event_fields(event, read.event_type, *read.fields), text);
  list.finish(text);
  return json_text_effect(200, std::move(text));
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_API_RUNS_RUN_STEP_HISTORY_EFFECT_TESTING_H_

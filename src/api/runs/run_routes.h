// The run routes (the run family): everything a client does with
// one run after submitting it, the same on both database services. No
// capability is checked here; the HTTP frame's role gate alone applies.
//
// run_route_effect(store, request, route):
//   1. the run looked up first (500 MARNIVOLE_STORE_ERROR with the display
//      text on a store failure; 404 MARNIVOLE_RUN_NOT_FOUND "Unknown run_id:
//      {run_id}" when missing), so every method and tail on a missing run
//      answers 404; the run view and the resume contract read the run's
//      row, every other route only its id and status
//      (store_op::GetServerRunStatus);
//   2. GET: [] the run view; an inspection tail (run_step_history_effect.h) over
//      the run's first 200,000 events; [resume-contract]; [events] the
//      stream of up to 10,000 frames after `after_seq`; [events, poll] the
//      page of `limit` (default 500, clamped 1..10000) events after
//      `after_seq` (default 0, unbounded). The stream, the page and the
//      steps and checkpoints lists are answered with a body producer
//      (api_effect.h) that writes them as the events are read, a batch at a
//      time (run_event_batches.h, which says what the answer holds when
//      events are appended meanwhile): a store failure before anything went
//      out answers 500 MARNIVOLE_STORE_ERROR, after it the body ends
//      incomplete. The stream and the page read whole events; the lists
//      read only the payload fields their rows show. A lookup
//      ([checkpoints, x], [replay]) reads the events' keys a batch at a
//      time until the step's group is complete, then the state of the one
//      event it found, their payloads read whole by the store on both
//      databases (RunEventFieldRead::whole);
//      POST: [resume] (run_resume.h); [cancel] below;
//      anything else: the unavailable effect (501).
//
// Functions for other route families (the syscall gate calls these):
//   run_cancel_effect(store, run_id)  the store's request_server_run_cancel
//       (its own transaction; the request body is not read), then the run
//       read again: 202 with its run view, 404 MARNIVOLE_RUN_NOT_FOUND when
//       it is gone, 500 MARNIVOLE_STORE_ERROR on either store failure. The
//       cancel and the re-read are two store calls: the view shows the run
//       as read after the cancel.
//   run_inspection_read_effect(store, request, run_id, tail, event_limit,
//                              share)
//       the inspection view of the tail (run_step_history_effect.h; 501
//       for a tail that is none) over the run's first event_limit events
//       (seq > 0; 500 on a store failure), read as above; the run itself is
//       not looked up (a missing run has no events: 404 checkpoint not
//       found). With a share of the memory budget (run_event_batches.h)
//       the reads hold it, and a lookup is answered by a body producer too,
//       whose one piece is the whole answer (a 404 its failure): its keys
//       read under the share of that read, then the state it found under
//       the share of that one event.
//       The "checkpoint" syscall passes ["checkpoints", "{step_seq}"],
//       100,000 and a gathering share.
//   resume_contract_effect(store, run, share)  the recorded state read with
//       the run's own workflow and conversation ids: 500 on a failed read
//       (also a state of another identity), 404
//       MARNIVOLE_RUNTIME_STATE_NOT_FOUND "No recorded runtime state for
//       {run_id}", 409 MARNIVOLE_RUNTIME_NOT_SUSPENDED "run has no suspended
//       token" when no token is suspended, else 200 resume_contract_value.
//       With a share, answered by a body producer whose one piece is the
//       whole answer (another status its failure), read once the share of
//       the run's recorded transitions is held.
//
// Thread-safety: the functions take no lock; each batch is one store query,
// consistent in itself.
#ifndef MARNIVOLE_API_RUNS_RUN_ROUTES_H_
#define MARNIVOLE_API_RUNS_RUN_ROUTES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/budget/memory_budget.h"
#include "api/routes/api_effect.h"
#include "api/routes/route_values.h"
#include "store/store_operations.h"

namespace marnivole {

// The read limits of the routes.
inline constexpr std::uint64_t kRunInspectionEventLimit = 200000;
inline constexpr std::uint64_t kRunStreamEventLimit = 10000;
inline constexpr std::int64_t kRunPollDefaultLimit = 500;

ApiEffectResponse run_route_effect(DatabaseStore& store, const ApiEffectRequest& request, const RunRoute& route);

ApiEffectResponse run_cancel_effect(DatabaseStore& store, std::string_view run_id);
ApiEffectResponse run_inspection_read_effect(DatabaseStore& store, const ApiEffectRequest& request,
                                             std::string_view run_id, const std::vector<std::string>& tail,
                                             std::uint64_t event_limit, std::shared_ptr<MemoryShare> share = nullptr);
ApiEffectResponse resume_contract_effect(DatabaseStore& store, const ServerRun& run,
                                         std::shared_ptr<MemoryShare> share = nullptr);

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUN_ROUTES_H_

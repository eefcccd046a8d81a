// Run cancellation and token resume for every database store, over its
// RunRows (store/run_rows.h): both advance a run only through recorded
// transitions (store/recorded_transition_steps.h), with the rules of
// store/run_control_rules.h.
//
// cancel_run: the run's open lane rows are locked, then 41 on "start-{run}"
// (the id of a start it may have to record, so that it meets a concurrent
// start in the same order), then 42 on the run, and only then is anything
// read. No run row -> nothing. No recorded state -> the start transition
// "start-{run}" is rebuilt from the run's earliest "workflow.run.execute"
// payload (one that is not JSON fails with InvalidPayload; none, or NULL,
// records nothing) and recorded first. A start that is refused for what it
// holds or names (refuses_transition in store/recorded_runtime_rules.h: the
// reducer's refusal, e.g. for an "_rt_routes" entry that is no route list;
// its id already recorded with another payload; the database's refusal of
// its data, e.g. a text PostgreSQL cannot store) must not keep its run from
// being cancelled: it is undone (a savepoint) and recorded again from the
// run row alone (no user, the empty state), and when that is refused too
// no start is recorded. A running or suspended state gets "cancel-{run}-{seq}"
// (seq = the latest event seq, read just before), under a savepoint as well:
// refused in the same way (its id recorded already, by a store that let a
// worker report it as its own), it is undone and the run is treated as one
// without a state to cancel. Otherwise (no state after all, a final one, or
// a refused cancel) the row is flagged: cancel_requested 1 and "cancelling"
// unless it is 'cancelled', 'failed' or 'succeeded'. Every open lane message
// of the run is then cancelled and loses its claim. Any other failure (the
// database's own) fails the cancel.
//
// resume_token: "run {:?} has no recorded runtime state" without a state;
// the resume transition is built from the state and the latest event seq
// (read without a lock; its refusals answer first). Then 41 on its id and
// 42 on the run, and only then the run row: a suspended run whose cancel
// was requested (a cancel that could not record its transition flags the
// run and leaves its state live) is "run {:?} is cancel-requested and
// cannot be resumed", with nothing written - so it is never running again
// with no step to run. Any other state is left to the recording (a
// cancelled or finished one is the reducer's refusal, as before). The
// suspended token moves back to pending ("resume-{run}-{token}-{seq}"), and
// one pending "workflow.step.execute" message is projected for it
// (resume_step_message; created_at = available_at = now in whole seconds) -
// the same resumed step always gets the same message.
//
// Thread-safety: the steps use the rows they are given, on one thread.
#ifndef MARNIVOLE_STORE_RUN_CONTROL_STEPS_H_
#define MARNIVOLE_STORE_RUN_CONTROL_STEPS_H_

#include <optional>
#include <string_view>

#include "json/json_value.h"
#include "runtime/recorded_transition.h"
#include "store/run_rows.h"

namespace marnivole {

DatabaseResult<void> cancel_run(RunRows& rows, std::string_view run_id);

DatabaseResult<RecordedTransitionResult> resume_token(RunRows& rows, std::string_view run_id,
                                                      std::string_view workflow_id, std::string_view conversation_id,
                                                      std::string_view node_id, std::string_view token_id,
                                                      const std::optional<JsonValue>& resume_payload);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_RUN_CONTROL_STEPS_H_

// Module functions of the runtime decisions: route selection, successor
// planning, join arrival, retry, nested invocation, dispatch, budget
// suspension and the scheduler tick. Each hands the argument text unchanged
// to the decision's JSON entry point and returns the answer text; a request
// that cannot be read raises NativeContractValueError with the reader's
// message and no `code`. Interpreter lock held throughout.
#include "functions.h"

#include "runtime/dispatch_decisions.h"
#include "runtime/join_arrival.h"
#include "runtime/nested_invocation.h"
#include "runtime/route_selection.h"
#include "runtime/scheduler_tick.h"
#include "runtime/successor_planning.h"

namespace marnivole::py {

MARNIVOLE_PY_FUNCTION(runtime_select_route) {
  return json_text_call("runtime_select_route", args, nargs, kwnames, &select_runtime_route_from_str);
}

MARNIVOLE_PY_FUNCTION(runtime_plan_successors) {
  return json_text_call("runtime_plan_successors", args, nargs, kwnames, &plan_runtime_successors_from_str);
}

MARNIVOLE_PY_FUNCTION(runtime_apply_join_arrival) {
  return json_text_call("runtime_apply_join_arrival", args, nargs, kwnames, &apply_runtime_join_arrival_from_str);
}

MARNIVOLE_PY_FUNCTION(runtime_decide_retry) {
  return json_text_call("runtime_decide_retry", args, nargs, kwnames, &decide_runtime_retry_from_str);
}

MARNIVOLE_PY_FUNCTION(runtime_plan_nested_invocation) {
  return json_text_call("runtime_plan_nested_invocation", args, nargs, kwnames,
                       &plan_runtime_nested_invocation_from_str);
}

MARNIVOLE_PY_FUNCTION(runtime_decide_dispatch) {
  return json_text_call("runtime_decide_dispatch", args, nargs, kwnames, &decide_runtime_dispatch_from_str);
}

MARNIVOLE_PY_FUNCTION(runtime_decide_budget_suspend) {
  return json_text_call("runtime_decide_budget_suspend", args, nargs, kwnames,
                       &decide_runtime_budget_suspend_from_str);
}

MARNIVOLE_PY_FUNCTION(runtime_scheduler_tick) {
  return json_text_call("runtime_scheduler_tick", args, nargs, kwnames, &tick_runtime_scheduler_from_str);
}

}  // namespace marnivole::py

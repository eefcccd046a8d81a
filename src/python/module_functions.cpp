// The method table of the module, in the order in which the module adds the
// functions. A row's doc text starts with the text signature ("name(params)"
// then a line "--" and an empty line), which Python exposes as
// `__text_signature__`; only a text after that becomes `__doc__`.
#include "functions.h"

namespace marnivole::py {

// Contract functions (contract_functions.cpp).
MARNIVOLE_PY_FUNCTION(stable_id);
// Takes the single payload_json parameter, where stable_id takes kind and parts. These
// declarations must keep the parameter list of their definitions: a different list would declare
// another overload, and the table's reference to it would not link.
MARNIVOLE_PY_FUNCTION(stable_id_json);
MARNIVOLE_PY_FUNCTION(canonical_json);
MARNIVOLE_PY_FUNCTION(evidence_pack_digest_hash);
MARNIVOLE_PY_FUNCTION(metadata_filter_matches);
MARNIVOLE_PY_FUNCTION(normalize_metadata_filter);
MARNIVOLE_PY_FUNCTION(short_id_transform);
MARNIVOLE_PY_FUNCTION(apply_state_update);
MARNIVOLE_PY_FUNCTION(canonical_entity_event);
MARNIVOLE_PY_FUNCTION(replay_entity_events);
MARNIVOLE_PY_FUNCTION(workflow_may_reach_join);
MARNIVOLE_PY_FUNCTION(workflow_terminal_reachable);

// Runtime decisions (runtime_functions.cpp).
MARNIVOLE_PY_FUNCTION(runtime_select_route);
// The definitions of this group pass their own name as a literal to json_text_call, which hands it
// on to argument binding. Renaming one therefore means changing the declaration, the definition,
// that literal, the table row and the signature in the row's doc text.
MARNIVOLE_PY_FUNCTION(runtime_plan_successors);
MARNIVOLE_PY_FUNCTION(runtime_apply_join_arrival);
MARNIVOLE_PY_FUNCTION(runtime_decide_retry);
MARNIVOLE_PY_FUNCTION(runtime_plan_nested_invocation);
MARNIVOLE_PY_FUNCTION(runtime_decide_dispatch);
MARNIVOLE_PY_FUNCTION(runtime_decide_budget_suspend);
MARNIVOLE_PY_FUNCTION(runtime_scheduler_tick);

// API helpers and the server (api_functions.cpp).
MARNIVOLE_PY_FUNCTION(api_health);
MARNIVOLE_PY_FUNCTION(api_authorize);
MARNIVOLE_PY_FUNCTION(api_sse_frame);
MARNIVOLE_PY_FUNCTION(api_mcp_result);
MARNIVOLE_PY_FUNCTION(api_cli_health);
// Declared without the macro because a METH_NOARGS function has the plain two-parameter
// PyCFunction form. The interpreter rejects any argument before the body runs and passes null as
// the second parameter.
PyObject* api_run_server(PyObject* module, PyObject* unused);

// Store functions (store_functions.cpp).
MARNIVOLE_PY_FUNCTION(store_memory_read_json);
MARNIVOLE_PY_FUNCTION(store_sqlite_json);
MARNIVOLE_PY_FUNCTION(store_postgres_json);

namespace {

// Converts a four-parameter fast-call function to the two-parameter pointer type that PyMethodDef
// stores. The function is a template argument, so each row names its target at compile time.
template <auto Function>
PyCFunction fast_call() {
  // The step through void (*)() avoids the compiler warning about casting between incompatible
  // function types. The result must not be called as a PyCFunction; the interpreter casts it back
  // to the fast-call form, guided by the row's flags.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

// These flags must accompany every pointer made by fast_call, since they tell the interpreter
// which signature to call. Keyword values follow the positional ones in args, and kwnames holds
// only their names: stable_id("a", parts=p) arrives with nargs 1, kwnames ("parts",) and p in
// args[1].
constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

// The rows need static storage because each function object created from one keeps a pointer to
// it. The first field becomes the function's __name__, which add_function reads back as the
// attribute name and the __all__ entry. The doc text must begin with that same name, directly
// followed by the parenthesis, or Python does not recognise the signature and leaves the whole
// text in __doc__. Moving a row changes the order of __all__.
PyMethodDef kFunctions[] = {
    {"stable_id", fast_call<stable_id>(), kFastKeywords, "stable_id(kind, parts)\n--\n\n"},
    {"stable_id_json", fast_call<stable_id_json>(), kFastKeywords, "stable_id_json(payload_json)\n--\n\n"},
    {"canonical_json", fast_call<canonical_json>(), kFastKeywords, "canonical_json(payload_json)\n--\n\n"},
    {"evidence_pack_digest_hash", fast_call<evidence_pack_digest_hash>(), kFastKeywords, "evidence_pack_digest_hash(payload_json)\n--\n\n"},
    {"metadata_filter_matches", fast_call<metadata_filter_matches>(), kFastKeywords, "metadata_filter_matches(payload_json)\n--\n\n"},
    {"normalize_metadata_filter", fast_call<normalize_metadata_filter>(), kFastKeywords, "normalize_metadata_filter(payload_json)\n--\n\n"},
    {"short_id_transform", fast_call<short_id_transform>(), kFastKeywords, "short_id_transform(payload_json)\n--\n\n"},
    {"apply_state_update", fast_call<apply_state_update>(), kFastKeywords, "apply_state_update(payload_json)\n--\n\n"},
    {"canonical_entity_event", fast_call<canonical_entity_event>(), kFastKeywords, "canonical_entity_event(payload_json)\n--\n\n"},
    {"replay_entity_events", fast_call<replay_entity_events>(), kFastKeywords, "replay_entity_events(payload_json)\n--\n\n"},
    {"workflow_may_reach_join", fast_call<workflow_may_reach_join>(), kFastKeywords, "workflow_may_reach_join(payload_json)\n--\n\n"},
    {"workflow_terminal_reachable", fast_call<workflow_terminal_reachable>(), kFastKeywords, "workflow_terminal_reachable(payload_json)\n--\n\n"},
    {"runtime_select_route", fast_call<runtime_select_route>(), kFastKeywords, "runtime_select_route(payload_json)\n--\n\n"},
    {"runtime_plan_successors", fast_call<runtime_plan_successors>(), kFastKeywords, "runtime_plan_successors(payload_json)\n--\n\n"},
    {"runtime_apply_join_arrival", fast_call<runtime_apply_join_arrival>(), kFastKeywords, "runtime_apply_join_arrival(payload_json)\n--\n\n"},
    {"runtime_decide_retry", fast_call<runtime_decide_retry>(), kFastKeywords, "runtime_decide_retry(payload_json)\n--\n\n"},
    {"runtime_plan_nested_invocation", fast_call<runtime_plan_nested_invocation>(), kFastKeywords, "runtime_plan_nested_invocation(payload_json)\n--\n\n"},
    {"runtime_decide_dispatch", fast_call<runtime_decide_dispatch>(), kFastKeywords, "runtime_decide_dispatch(payload_json)\n--\n\n"},
    {"runtime_decide_budget_suspend", fast_call<runtime_decide_budget_suspend>(), kFastKeywords, "runtime_decide_budget_suspend(payload_json)\n--\n\n"},
    {"runtime_scheduler_tick", fast_call<runtime_scheduler_tick>(), kFastKeywords, "runtime_scheduler_tick(payload_json)\n--\n\n"},
    {"api_health", fast_call<api_health>(), kFastKeywords, "api_health(payload_json)\n--\n\n"},
    {"api_authorize", fast_call<api_authorize>(), kFastKeywords, "api_authorize(payload_json)\n--\n\n"},
    {"api_sse_frame", fast_call<api_sse_frame>(), kFastKeywords, "api_sse_frame(payload_json)\n--\n\n"},
    {"api_mcp_result", fast_call<api_mcp_result>(), kFastKeywords, "api_mcp_result(payload_json)\n--\n\n"},
    {"api_cli_health", fast_call<api_cli_health>(), kFastKeywords, "api_cli_health(payload_json)\n--\n\n"},
    {"api_run_server", api_run_server, METH_NOARGS, "api_run_server()\n--\n\n"},
    {"store_memory_read_json", fast_call<store_memory_read_json>(), kFastKeywords,
     "store_memory_read_json(payload_json)\n--\n\n"
     "Build an isolated Native in-memory store from a JSON snapshot, then inspect it.\n"
     "This boundary has no handle to Python-owned backend or meta-store state."},
    {"store_sqlite_json", fast_call<store_sqlite_json>(), kFastKeywords, "store_sqlite_json(payload_json)\n--\n\n"},
    {"store_postgres_json", fast_call<store_postgres_json>(), kFastKeywords, "store_postgres_json(payload_json)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Hands out a view of the table itself, not a copy, so the definition pointers that module_body
// passes on stay valid for the life of the process.
std::span<PyMethodDef> module_functions() {
  // Drops the closing null row, which ends a table for C code that scans it. module_body loops by
  // count instead and would otherwise try to build a function from a row with no name: 30 rows
  // give a span of 29.
  return std::span<PyMethodDef>(kFunctions, std::size(kFunctions) - 1);
}

}  // namespace marnivole::py

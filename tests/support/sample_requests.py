"""Sample requests for every module function built so far, and the rule that
every failure of a module function must follow.

Shared by the property, leak and thread suites. `VALID[name]` holds request
texts that the function answers; `INVALID[name]` holds texts that it refuses
with one of the module's exceptions. `outcome(name, text)` calls a function
and reduces the result or the failure to a comparable value, checking on the
way that a failure is one the function may raise.
"""

import atexit
import json
import os
import shutil
import tempfile

import marnivole._native as native

# Rows of the function table built so far, by their error mapping.
CONTRACT_FUNCTIONS = [
    "stable_id_json", "canonical_json", "evidence_pack_digest_hash", "metadata_filter_matches",
    "normalize_metadata_filter", "short_id_transform", "apply_state_update", "canonical_entity_event",
    "replay_entity_events", "workflow_may_reach_join", "workflow_terminal_reachable",
]
RUNTIME_FUNCTIONS = [
    "runtime_select_route", "runtime_plan_successors", "runtime_apply_join_arrival", "runtime_decide_retry",
    "runtime_plan_nested_invocation", "runtime_decide_dispatch", "runtime_decide_budget_suspend",
    "runtime_scheduler_tick",
]
API_FUNCTIONS = ["api_health", "api_authorize", "api_sse_frame", "api_mcp_result", "api_cli_health"]
# Functions under the JSON error mapping: NativeContractValueError, no `code`.
JSON_FUNCTIONS = RUNTIME_FUNCTIONS + API_FUNCTIONS
STORE_FUNCTIONS = ["store_memory_read_json", "store_sqlite_json"]
TEXT_FUNCTIONS = CONTRACT_FUNCTIONS + RUNTIME_FUNCTIONS + API_FUNCTIONS + STORE_FUNCTIONS
BOOL_FUNCTIONS = {"metadata_filter_matches", "workflow_terminal_reachable"}

# Contract error codes (without the common prefix) by the class they raise.
CONTRACT_TYPE_CODES = {
    "METADATA_FILTER_WHERE_TYPE", "METADATA_FILTER_LOGICAL_CLAUSES_TYPE", "STATE_UPDATE_STATE_TYPE",
    "STATE_UPDATE_ITEM_TYPE", "STATE_UPDATE_PAYLOAD_TYPE",
}
CONTRACT_ATTRIBUTE_CODES = {"STATE_UPDATE_TARGET_TYPE"}
CONTRACT_VALUE_CODES = {
    "INVALID_JSON", "EVIDENCE_DIGEST_OBJECT", "METADATA_FILTER_REQUEST_TYPE", "METADATA_FILTER_METADATA_MISSING",
    "METADATA_FILTER_METADATA_TYPE", "METADATA_FILTER_UNSUPPORTED_OPERATOR", "SHORT_ID_REQUEST_TYPE",
    "SHORT_ID_STATE_INVALID", "SHORT_ID_INVALID", "SHORT_ID_UNKNOWN", "STATE_UPDATE_REQUEST_TYPE",
    "STATE_UPDATE_CONFLICT", "EVENT_ENVELOPE_TYPE", "EVENT_TYPE_MISSING", "EVENT_TYPE_UNSUPPORTED",
    "EVENT_ENTITY_TYPE", "EVENT_ENTITY_ID_MISSING", "EVENT_SEQ_INVALID", "EVENT_SEQUENCE_ORDER",
    "EVENT_REPLAY_EVENTS_MISSING", "WORKFLOW_TOPOLOGY_REQUEST_TYPE", "WORKFLOW_TOPOLOGY_STRING_ARRAY",
    "WORKFLOW_TOPOLOGY_EDGES_TYPE", "WORKFLOW_TOPOLOGY_STRING_TYPE",
}
MEMORY_STORE_CODES = {
    "MARNIVOLE_STORE_INVALID_JSON", "MARNIVOLE_STORE_INVALID_PAYLOAD", "MARNIVOLE_STORE_OPERATION_FAILED",
    "MARNIVOLE_STORE_OPERATION_INVALID",
}
SQLITE_STORE_CODES = {
    "MARNIVOLE_STORE_INVALID_JSON", "MARNIVOLE_STORE_INVALID_PAYLOAD", "MARNIVOLE_STORE_EVENT_ID_NAMESPACE_COLLISION",
    "MARNIVOLE_STORE_INVALID_SEQUENCE_VALUE", "MARNIVOLE_STORE_OPERATION_INVALID",
    "MARNIVOLE_STORE_TRANSACTION_ABORTED", "MARNIVOLE_SQLITE_ENGINE_MISMATCH", "MARNIVOLE_STORE_CURSOR_OUT_OF_RANGE",
    "MARNIVOLE_STORE_CURSOR_REGRESSES", "MARNIVOLE_STORE_INVALID_ENTITY_EVENT", "MARNIVOLE_STORE_PERSISTENCE_FAILED",
}
STORE_CODES = {"store_memory_read_json": MEMORY_STORE_CODES, "store_sqlite_json": SQLITE_STORE_CODES}


def contract_class(code):
    """The class the contract mapping raises for `code`."""
    suffix = code.removeprefix("MARNIVOLE_CONTRACT_")
    if suffix in CONTRACT_TYPE_CODES:
        return native.NativeContractTypeError
    if suffix in CONTRACT_ATTRIBUTE_CODES:
        return AttributeError
    assert suffix in CONTRACT_VALUE_CODES, code
    return native.NativeContractValueError


def check_failure(name, error):
    """Asserts that `error`, raised by the module function `name` for a text
    argument, is one of the failures that function documents."""
    assert type(error.args) is tuple and len(error.args) == 1, (name, error.args)
    message = error.args[0]
    assert type(message) is str and str(error) == message
    if name in CONTRACT_FUNCTIONS:
        code = error.code
        assert type(code) is str and code.startswith("MARNIVOLE_CONTRACT_"), (name, code)
        assert type(error) is contract_class(code), (name, type(error), code)
        if code == "MARNIVOLE_CONTRACT_INVALID_JSON":
            assert message.startswith("invalid JSON contract payload: ")
    elif name in JSON_FUNCTIONS:
        assert type(error) is native.NativeContractValueError, (name, type(error))
        assert not hasattr(error, "code")
    else:
        assert type(error) is native.NativeStoreValueError, (name, type(error))
        assert error.code in STORE_CODES[name], (name, error.code)


def positional(function, text):
    return function(text)


def outcome(name, text, call=positional):
    """("ok", answer) or ("error", class name, code, message) for one call
    `call(function, text)` of the function `name` (by default with `text` as
    its one positional argument); an undocumented failure fails the caller."""
    function = getattr(native, name)
    try:
        answer = call(function, text)
    except (native.NativeContractTypeError, native.NativeContractValueError, native.NativeStoreValueError,
            AttributeError) as error:
        check_failure(name, error)
        return ("error", type(error).__name__, getattr(error, "code", None), str(error))
    if name in BOOL_FUNCTIONS:
        assert answer is True or answer is False, (name, answer)
    else:
        assert type(answer) is str, (name, type(answer))
    return ("ok", answer)


# The SQLite samples work on one database of their own, which lives as long
# as the process; they only read it (on the cached store of each calling
# thread), so every call answers the same.
_SQLITE_DIR = tempfile.mkdtemp(prefix="marnivole-samples-")
atexit.register(shutil.rmtree, _SQLITE_DIR, ignore_errors=True)
_SQLITE_PATH = os.path.join(_SQLITE_DIR, "samples.db")


def _sqlite(operation, **envelope):
    return json.dumps({"path": _SQLITE_PATH, "reuse_session": True, **envelope, "operation": operation})


def _texts(*bodies):
    return [body if isinstance(body, str) else json.dumps(body) for body in bodies]


_SHORT_ID_STATE = {"l2s": {"x": "<sid>0"}, "s2l": {"<sid>0": "x"}, "next": 1}
_GRAPH = {
    "node_ids": ["start", "a", "b", "join", "end"], "join_ids": ["join"],
    "edges": [["start", "a"], ["start", "b"], ["a", "join"], ["b", "join"], ["join", "end"]],
}
_EDGES = [
    {"edge_id": "e1", "target_ids": ["b"], "predicate": "p1", "predicate_result": False},
    {"edge_id": "e2", "target_ids": ["c"], "predicate": "p2", "predicate_result": True, "priority": 50},
    {"edge_id": "e3", "target_ids": ["d"], "predicate": "p3", "predicate_result": True, "multiplicity": "many",
     "priority": 200},
    {"edge_id": "e4", "target_ids": ["z"], "is_default": True, "aliases": ["zz"]},
]
_TOKENS = [
    {"node_id": "n", "join_mask": 1, "token_id": "A", "parent_token_id": None},
    {"node_id": "m", "join_mask": 2, "token_id": "B", "parent_token_id": "A"},
]
_BUDGET = {key: 0 for key in [
    "token_budget", "token_used", "time_budget_ms", "time_used_ms", "rate_limit", "rate_used",
    "step_budget", "step_used", "call_budget", "call_used", "cost_budget", "cost_used"]}
_NESTED = {"parent_run_id": "run-1", "workflow_id": "wf", "parent_conversation_id": "conv-1",
           "parent_turn_node_id": "turn-1"}
_SNAPSHOT = {
    "records": [
        {"namespace": "n", "id": "b", "document": "doc", "metadata": {"k": 1}, "embedding": [0.5, 1.0]},
        ["n", "a", None, {"k": 2}, [1, 0]],
    ],
    "events": [["n", 1, "e1", "doc", "d1", "upsert", {"b": 1, "a": 2}], ["n", 4, "e2", "doc", "d1", "patch", [1]]],
    "cursors": [["n", "c", 1]],
    "projections": [["n", "b", {"z": 0}, 4, 4, 1, "ready", 1000]],
}


def _memory(operation, snapshot=_SNAPSHOT):
    return {"snapshot": snapshot, "operation": operation}


_HEALTH = {"backend": "pg", "persist_directory": "a", "conversation_persist_directory": "b",
           "workflow_persist_directory": "c", "wisdom_persist_directory": "d"}
_HEALTH_SAMPLES = _texts(_HEALTH, {**_HEALTH, "pg_schema_base": "s"}, list(_HEALTH.values()),
                         {**_HEALTH, "backend": "\u00e9\"\\\n"})
_HEALTH_REFUSED = _texts({**_HEALTH, "x": 1}, '{"backend":"a","backend":"b"}', list(_HEALTH.values())[:4],
                         {**_HEALTH, "backend": 1}, "", "[]x")

VALID = {
    "stable_id_json": _texts([], ["token", "run-1", "step-a"], [1, 1.0, None, True, {"b": 1, "a": [2]}, "\u00e9"]),
    "canonical_json": _texts('{"b":1,"a":[true,null]}', '[1.5e-7, -0, 18446744073709551615, "\\ud83d\\ude00"]',
                             '"\\u000b\\/x"', "123.456", '{"a":{"c":[],"b":{}}}'),
    "evidence_pack_digest_hash": _texts({}, {"node_ids": ["b", "a", ""], "edge_ids": [1e16, -0.0]},
                                        {"node_ids": "abc", "title": "\u00e9\U0001f600"}),
    "metadata_filter_matches": _texts(
        {"metadata": {"a": 1}, "where": {"a": {"$in": [0, 1.0]}}},
        {"metadata": {"a": "abc5"}, "where": {"$or": [{"a": {"$contains": 5}}, {"b": None}]}},
        {"metadata": {"a": [1, 2]}, "where": {"$and": [{"a": {"$nin": [3]}}, {"a": {"$gt": [0]}}]}},
        {"metadata": {}}),
    "normalize_metadata_filter": _texts({"where": {"$bad": 1}, "metadata": {"b": 1, "a": 2}},
                                        {"metadata": {}, "x": [True, 1.0]}),
    "short_id_transform": _texts(
        {"state": {"l2s": {}, "s2l": {}, "next": 0}, "input": {"id": "x", "child": {"id": "y"}}, "direction": "l2s",
         "depth": 1, "scalar_keys": ["id"], "list_keys": []},
        {"state": _SHORT_ID_STATE, "input": {"refs": ["<sid>0", ["<sid>0"]]}, "direction": "s2l", "depth": 0,
         "scalar_keys": [], "list_keys": ["refs"]},
        {"state": _SHORT_ID_STATE, "input": "abc", "direction": "l2s", "depth": 0, "scalar_keys": [],
         "list_keys": [], "primitive": True}),
    "apply_state_update": _texts(
        {"state": {"n": [1]}, "state_update": [["a", {"n": [2, 3]}], ["e", {"m": "ab"}], ["u", {"k": {"y": 1}}]]},
        {"state": {"tags": ["x"]}, "state_update": [], "state_schema": {"tags": "a"},
         "update": {"tags": ["y"], "name": "n"}}),
    "canonical_entity_event": _texts(
        {"type": "entity.remove", "entity": {"id": "x"}, "event_seq": 1, "extra": True},
        {"type": "entity.upsert", "entity": {"id": "", "z": 1.0}, "event_seq": 9223372036854775807}),
    "replay_entity_events": _texts(
        {"events": []},
        {"events": [{"type": "entity.upsert", "entity": {"id": "a"}, "event_seq": 1},
                    {"type": "entity.tombstone", "entity": {"id": "b"}, "event_seq": 2},
                    {"type": "entity.delete", "entity": {"id": "a"}, "event_seq": 5}]}),
    "workflow_may_reach_join": _texts(
        _GRAPH,
        {"node_ids": ["j1", "m", "j2", "t"], "join_ids": ["j1", "j2"],
         "edges": [["j1", "m"], ["m", "j2"], ["j2", "j1"], ["m", "t"]]}),
    "workflow_terminal_reachable": _texts(
        {**_GRAPH, "start_node_id": "start", "terminal_ids": ["end"]},
        {**_GRAPH, "start_node_id": "end", "terminal_ids": ["start"]}),
    "runtime_select_route": _texts({"edges": _EDGES, "explicit_next": ["later"]},
                                   {"edges": _EDGES, "explicit_next": ["zz"], "fanout": True}, "{}"),
    "runtime_plan_successors": _texts(
        {"token_id": "root", "parent_token_id": "origin", "step_seq": 7, "current_join_mask": 1,
         "join_outstanding": [1, 2], "successors": [{"node_id": "a", "join_mask": 1}, {"node_id": "b", "join_mask": 3}]},
        '["root",null,7,0,[],[["a",0]]]'),
    "runtime_apply_join_arrival": _texts(
        '{"join_index":0,"join_outstanding":[2,2],"arrival":{"join_mask":3,"token_id":"A"},"merge":true}',
        {"join_index": 0, "join_outstanding": [1, 2], "merge": True, "arrival": {"join_mask": 3, "token_id": "B"},
         "waiters": [{"join_mask": 2, "token_id": "A", "parent_token_id": None}]}),
    "runtime_decide_retry": _texts({"retry_budget": 3, "attempt_number": 2}, "[2, 1]"),
    "runtime_plan_nested_invocation": _texts(_NESTED, {**_NESTED, "invocation_key": "k2", "run_id": None}),
    "runtime_decide_dispatch": _texts({"max_workers": 4, "inflight": 1, "pending": 10},
                                      {"max_workers": 4, "inflight": 2, "pending": 3, "cancelling": True}),
    "runtime_decide_budget_suspend": _texts(_BUDGET, {**_BUDGET, "cost_budget": 0.5, "cost_used": 0.5}),
    "runtime_scheduler_tick": _texts({"pending": _TOKENS, "inflight": 0, "max_workers": 1},
                                     {"inflight": 0, "max_workers": 10, "cancelling": True}),
    "api_health": _HEALTH_SAMPLES,
    "api_authorize": _texts({}, {"roles": ["rw"], "required_roles": ["ro"]}, {"roles": [], "required_roles": ["x"]}),
    "api_sse_frame": _texts({"event": "e", "data": None}, ["e", {"b": 1, "a": [1, 2]}, "9"],
                            {"event": "a\r\nb", "data": "x\ny", "id": "\n"}),
    "api_mcp_result": _texts({"id": 7, "result": {"ok": True}}, [None, [1, {"b": 2, "a": 1}]], '{"result":"\u00e9","id":"x"}'),
    "api_cli_health": _HEALTH_SAMPLES,
    "store_memory_read_json": _texts(
        _memory(["graph_records", "n"]),
        _memory({"kind": "vector_query", "namespace": "n", "embedding": [1, 0], "limit": 5, "metric": "l2"}),
        _memory(["vector_query", "n", [1, 0], 2, {"k": 2}, "cosine"]),
        _memory(["replay_events", "n", 0, 10]),
        _memory(["named_projection", "n", "b"]),
        _memory(["replay_cursor", "n", "c"]),
        '[{}, ["latest_event_seq", "n"]]'),
    "store_sqlite_json": _texts(
        _sqlite({"kind": "open_init"}),
        _sqlite({"kind": "current_global_seq"}),
        _sqlite({"kind": "get_server_run", "run_id": "r-\u00e9"}),
        _sqlite({"kind": "list_projected_lane_messages", "run_id": "r", "limit": 2})),
}

INVALID = {
    "stable_id_json": _texts("{}", "[1,]", ""),
    "canonical_json": _texts("[1,]", '"\\ud800"', "1e309", "[" * 200),
    "evidence_pack_digest_hash": _texts("[]", "{"),
    "metadata_filter_matches": _texts({"metadata": {}, "where": 2}, {"metadata": {"a": 1}, "where": {"a": {"$x": 1}}},
                                      {"metadata": {}, "where": {"$or": 5}}, {"where": {}}),
    "normalize_metadata_filter": _texts({"metadata": None}, "5"),
    "short_id_transform": _texts({"state": _SHORT_ID_STATE, "input": {"id": "<sid>9"}, "direction": "s2l",
                                  "depth": 0, "scalar_keys": ["id"], "list_keys": []}, "[]"),
    "apply_state_update": _texts({"state": {"k": 3}, "state_update": [["a", {"k": 1}]]},
                                 {"state": [], "state_update": []}, {"state": {}, "state_update": [["x", 5]]}),
    "canonical_entity_event": _texts({"type": "entity.bogus", "entity": {"id": "x"}, "event_seq": 1}, "[]"),
    "replay_entity_events": _texts({"events": [{"type": "entity.upsert", "entity": {"id": "a"}, "event_seq": 2},
                                               {"type": "entity.upsert", "entity": {"id": "a"}, "event_seq": 1}]}),
    "workflow_may_reach_join": _texts({"node_ids": [], "join_ids": [], "edges": [["a", 1]]}),
    "workflow_terminal_reachable": _texts({**_GRAPH, "start_node_id": 1, "terminal_ids": []}),
    "runtime_select_route": _texts('{"edges":[{"edge_id":"a","bogus":1}]}', ""),
    "runtime_plan_successors": _texts('["t"]'),
    "runtime_apply_join_arrival": _texts('{"join_index":-1,"join_outstanding":[],"arrival":[0,"t"]}'),
    "runtime_decide_retry": _texts("nope", "[1,2,3]"),
    "runtime_plan_nested_invocation": _texts('{"parent_run_id":null}'),
    "runtime_decide_dispatch": _texts('{"max_workers":1,"inflight":-1,"pending":0}'),
    "runtime_decide_budget_suspend": _texts('{"token_budget":0}'),
    "runtime_scheduler_tick": _texts('{"max_workers":1}'),
    "api_health": _HEALTH_REFUSED,
    "api_authorize": _texts({"roles": [None]}, {"role": []}, "[[], [], []]"),
    "api_sse_frame": _texts({"data": 1}, ["e"], {"event": "e", "data": 1, "x": 2}, "true"),
    "api_mcp_result": _texts({"id": 7}, [7], {"id": 7, "result": 1, "x": 0}, "5"),
    "api_cli_health": _HEALTH_REFUSED,
    "store_memory_read_json": _texts("{", _memory(["graph_record", "", "r"]), _memory(["latest_event_seq", "n", "x"]),
                                     _memory(["vector_query", "n", [1, 0, 0], 2, {}, "l2"])),
    "store_sqlite_json": _texts(
        "{", '{"path": 1}', _sqlite({"kind": "get_server_run"}), _sqlite({"kind": "current_global_seq"}, extra=1),
        _sqlite({"kind": "batch", "operations": [{"kind": "get_server_run", "run_id": "r"}]}),
        _sqlite({"kind": "current_global_seq"}, transaction_id="stale"),
        _sqlite({"kind": "set_user_seq", "user_id": "u", "value": -1})),
}

assert set(VALID) == set(TEXT_FUNCTIONS) == set(INVALID)

"""The eight runtime decisions through the module functions: answers,
reading rules and reader errors."""

import json
import uuid

import pytest

import marnivole._native as native

STABLE_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "vantelmoor")
I64_MIN = -(2**63)
I64_MAX = 2**63 - 1
U64_MAX = 2**64 - 1


def stable_id(kind, *parts):
    """Independent stable id: uuid5 of the canonical JSON list in our namespace."""
    name = json.dumps([kind, *parts], ensure_ascii=False, separators=(",", ":"))
    return uuid.uuid5(STABLE_NAMESPACE, name)


def call(function, request):
    text = request if isinstance(request, str) else json.dumps(request)
    answer = function(text)
    assert isinstance(answer, str)
    return json.loads(answer)


def at(text, fragment, message):
    """`message` with the position suffix of the point just after the last
    occurrence of `fragment` in the one-line `text`."""
    return f"{message} at line 1 column {text.rindex(fragment) + len(fragment)}"


def reader_error(function, text):
    with pytest.raises(native.NativeContractValueError) as caught:
        function(text)
    assert not hasattr(caught.value, "code")
    assert caught.value.args == (str(caught.value),)
    return str(caught.value)


# ---------------------------------------------------------------------------
# Route selection


def edge(edge_id, *targets, **fields):
    return {"edge_id": edge_id, "target_ids": list(targets), **fields}


def route(edges=(), explicit=(), fanout=False, failure_only=False):
    return call(native.runtime_select_route, {
        "edges": list(edges), "explicit_next": list(explicit),
        "fanout": fanout, "failure_only": failure_only,
    })


def test_route_worked_example_byte_for_byte():
    request = {
        "edges": [
            edge("e1", "b", predicate="p1", predicate_result=False),
            edge("e2", "c", predicate="p2", predicate_result=True, priority=50),
            edge("e3", "d", predicate="p3", predicate_result=True, multiplicity="many", priority=200),
            edge("e4", "z", is_default=True),
        ],
        "explicit_next": ["later"],
    }
    assert native.runtime_select_route(json.dumps(request)) == (
        '{"next_node_ids":["d"],"selected_edge_indices":[2],'
        '"evaluated":[["_route_next:later",false],["e1:p1",false],["e2:p2",true],["e3:p3",true]],'
        '"selected":[["e2","c","predicate"],["e3","d","predicate"]]}'
    )


def test_route_empty_request():
    assert native.runtime_select_route("{}") == (
        '{"next_node_ids":[],"selected_edge_indices":[],"evaluated":[],"selected":[]}'
    )
    assert native.runtime_select_route(payload_json="[]") == native.runtime_select_route("{}")


def test_route_explicit_names():
    edges = [
        edge("go", "t-id", base_result=True),  # its id is not an alias
        edge("a", "ta", "tb", aliases=["go"], predicate="p", predicate_result=False,
             multiplicity="many", is_default=True),
    ]
    answer = route(edges, explicit=["go", "go"])
    assert answer["next_node_ids"] == ["ta", "ta"]
    assert answer["selected_edge_indices"] == [1, 1]
    assert answer["selected"] == [["a", "ta", "explicit"]] * 2
    assert answer["evaluated"] == [["_route_next:go", True]] * 2

    missed = route(edges, explicit=["nobody"])
    assert missed["evaluated"][0] == ["_route_next:nobody", False]
    assert missed["next_node_ids"] == ["t-id"]  # went on to the base phase
    assert missed["evaluated"][1:] == [["a:p", False], ["go:<base>", True]]


@pytest.mark.parametrize("priorities, fanout, taken, selected", [
    # (priority, multiplicity) of matched predicate edges in edge order
    ([(10, "one"), (5, "many"), (1, "one")], False, ["t0"], 3),
    ([(10, "many"), (5, "one")], False, ["t0"], 2),
    ([(5, "one"), (10, "many")], False, ["t1"], 2),
    ([(100, "one"), (100, "one")], False, ["t0"], 2),
    ([(-1, "one"), (100, "one")], False, ["t1"], 2),
    ([(1, "one"), (9, "one"), (5, "many")], True, ["t1", "t2", "t0"], 3),
])
def test_route_predicate_walk(priorities, fanout, taken, selected):
    edges = [edge(f"e{i}", f"t{i}", "extra", predicate="p", predicate_result=True,
                  priority=priority, multiplicity=multiplicity)
             for i, (priority, multiplicity) in enumerate(priorities)]
    answer = route(edges, fanout=fanout)
    assert answer["next_node_ids"] == taken
    assert [s[0] for s in answer["selected"]] == [f"e{i}" for i in range(selected)]


def test_route_failure_only():
    edges = [edge("p", "tp", predicate="x", predicate_result=False),
             edge("b", "tb", base_result=True), edge("d", "td", is_default=True)]
    answer = route(edges, failure_only=True)
    assert answer == {"next_node_ids": [], "selected_edge_indices": [],
                      "evaluated": [["p:x", False]], "selected": []}


def test_route_base_phase():
    edges = [edge("A", "a", base_result=True, multiplicity="many"),
             edge("B", "b", base_result=True),
             edge("C", "c", base_result=True, multiplicity="many")]
    answer = route(edges)
    assert answer["next_node_ids"] == ["b"]
    assert answer["selected"] == [["A", "a", "base"], ["B", "b", "base"]]
    assert answer["evaluated"] == [["A:<base>", True], ["B:<base>", True]]
    assert route(edges, fanout=True)["next_node_ids"] == ["a", "b", "c"]


def test_route_predicate_edges_never_base():
    edges = [edge("p", "tp", predicate="x", predicate_result=None, base_result=True)]
    answer = route(edges)
    assert answer["evaluated"] == [["p:x", False]]
    assert answer["next_node_ids"] == []


def test_route_default_edge_under_fanout():
    edges = [edge("none", is_default=True), edge("d", "x", "y", "z", is_default=True)]
    answer = route(edges, fanout=True)
    assert answer["next_node_ids"] == ["x", "y", "z"]
    assert answer["selected_edge_indices"] == [1]
    assert answer["selected"] == [["d", "x", "default"]]
    assert route(edges)["next_node_ids"] == ["x"]


def test_route_writes_texts_as_utf8_with_minimal_escapes():
    answer = native.runtime_select_route(json.dumps(
        {"edges": [edge('é"\\/\u2028', "t\x01", base_result=True)]}))
    assert answer == ('{"next_node_ids":["t\\u0001"],"selected_edge_indices":[0],'
                      '"evaluated":[["é\\"\\\\/\u2028:<base>",true]],'
                      '"selected":[["é\\"\\\\/\u2028","t\\u0001","base"]]}')


EDGE_KEYS = ("`edge_id`, `target_ids`, `aliases`, `predicate`, `multiplicity`, `is_default`, "
             "`priority`, `predicate_result`, `base_result`")


@pytest.mark.parametrize("text, point, message", [
    ('{"edges":[{"edge_id":"a","bogus":1}]}', '"bogus"',
     f"unknown field `bogus`, expected one of {EDGE_KEYS}"),
    ('{"fanout":true, "fanout" :true}', '"fanout" ', "duplicate field `fanout`"),
    ('{"edges":[{}]}', "{}", "missing field `edge_id`"),
    ('{"edges":[{"edge_id":"a","priority":9223372036854775808}]}', "808",
     "invalid value: integer `9223372036854775808`, expected i64"),
    ('{"edges":[{"edge_id":"a","priority":-9223372036854775808, "aliases":[1]}]}', "[1",
     "invalid type: integer `1`, expected a string"),
    ('{"edges":[{"edge_id":"a","priority":1.0}]}', "1.0", "invalid type: floating point `1.0`, expected i64"),
    ('{"edges":[{"edge_id":"a","priority":-0}]}', "-0", "invalid type: floating point `-0.0`, expected i64"),
    ('{"fanout":1}', "1", "invalid type: integer `1`, expected a boolean"),
    ('{"edges":[{"edge_id":null}]}', "null", "invalid type: null, expected a string"),
    ('{"edges":[{"edge_id":"a","is_default":null}]}', "null", "invalid type: null, expected a boolean"),
    ('{"edges":{}}', ":", "invalid type: map, expected a sequence"),
    ('"x"', '"x"', 'invalid type: string "x", expected struct RuntimeRouteRequest'),
    ('{"edges":[7]}', "7", "invalid type: integer `7`, expected struct RuntimeRouteEdge"),
    ('{"extra":0}', '"extra"',
     "unknown field `extra`, expected one of `edges`, `explicit_next`, `fanout`, `failure_only`"),
    ('[[],[],false,false,0]', ",0", "trailing characters"),  # just after the surplus element's first byte
    ('{} x', "x", "trailing characters"),
    ('', "", "EOF while parsing a value"),
])
def test_route_reader_errors(text, point, message):
    assert reader_error(native.runtime_select_route, text) == at(text, point, message)


# ---------------------------------------------------------------------------
# Successor planning


def plan(current_mask, counters, successors, token_id="root", parent=None, step_seq=7, **extra):
    request = {"token_id": token_id, "step_seq": step_seq, "current_join_mask": current_mask,
               "join_outstanding": counters,
               "successors": [{"node_id": node, "join_mask": mask} for node, mask in successors], **extra}
    if parent is not None:
        request["parent_token_id"] = parent
    return call(native.runtime_plan_successors, request)


def spawned_id(token_id, step_seq, position, node_id):
    return stable_id("token_id", f"{token_id}/{step_seq}:{position}:{node_id}").hex


@pytest.mark.parametrize("current, before, masks, after", [
    (1, [2, 3], [], [2, 3]),
    (3, [2, 3], [3], [2, 3]),
    (1, [2, 0], [2], [1, 1]),
    (1, [1], [1, 1], [2]),
    (I64_MIN | 1, [1], [0], [1]),  # released mask has bit 63
    (0, [1], [I64_MIN | 1], [1]),  # acquired mask has bit 63
    (0, [1], [0, I64_MIN | 1], [1]),  # spawned mask has bit 63
    (0b100, [1, 1], [0b1000], [1, 1]),
    (1, [], [2, 4], []),
    (1, [0], [0], [0]),
    (1, [-2], [0], [0]),
    (0, [-2], [1], [0]),
    (0, [I64_MAX], [1], [I64_MAX]),  # saturates
])
def test_successor_counters(current, before, masks, after):
    answer = plan(current, before, [(f"n{i}", m) for i, m in enumerate(masks)])
    assert answer["join_outstanding"] == after
    assert len(answer["tokens"]) == len(masks)


def test_successor_tokens_and_spawned_ids():
    answer = plan(1, [1], [("a", 1), ("b", 1), ("review", 0)], parent="origin")
    assert answer["tokens"] == [
        {"node_id": "a", "join_mask": 1, "token_id": "root", "parent_token_id": "origin", "spawned": False},
        {"node_id": "b", "join_mask": 1, "token_id": spawned_id("root", 7, 1, "b"),
         "parent_token_id": "root", "spawned": True},
        {"node_id": "review", "join_mask": 0, "token_id": spawned_id("root", 7, 2, "review"),
         "parent_token_id": "root", "spawned": True},
    ]
    assert answer["tokens"][2]["token_id"] == "69538f9a3ef057eea9095c5993313fd3"
    assert answer["join_outstanding"] == [2]


@pytest.mark.parametrize("token_id, step_seq, node", [
    ("root", 7, "review"), ("t", -3, "n"), ("é/\"x", I64_MIN, "ü\n"), ("", 0, ""),
])
def test_spawned_ids_match_uuid5(token_id, step_seq, node):
    answer = plan(0, [], [("first", 0), (node, 0)], token_id=token_id, step_seq=step_seq)
    spawned = answer["tokens"][1]["token_id"]
    assert spawned == spawned_id(token_id, step_seq, 1, node)
    assert len(spawned) == 32 and spawned == spawned.lower() and "-" not in spawned


def test_spawned_ids_depend_on_position():
    first = plan(0, [], [("a", 0), ("x", 0), ("y", 0)])
    moved = plan(0, [], [("a", 0), ("y", 0), ("x", 0)])
    assert first["tokens"][1]["token_id"] != moved["tokens"][2]["token_id"]
    assert first == plan(0, [], [("a", 0), ("x", 0), ("y", 0)])


def test_successor_without_parent_writes_null():
    answer = plan(0, [], [("a", 0), ("b", 0)])
    assert answer["tokens"][0]["parent_token_id"] is None
    assert answer["tokens"][1]["parent_token_id"] == "root"
    text = native.runtime_plan_successors(
        '["root",null,7,0,[],[["a",0]]]')
    assert text == ('{"tokens":[{"node_id":"a","join_mask":0,"token_id":"root","parent_token_id":null,'
                    '"spawned":false}],"join_outstanding":[]}')


PLAN_HEAD = '{"token_id":"t","step_seq":1,"current_join_mask":0,"join_outstanding":[]'


@pytest.mark.parametrize("text, point, message", [
    (PLAN_HEAD + ',"successors":[{"node_id":"a","x":1}]}', '"x"',
     "unknown field `x`, expected `node_id` or `join_mask`"),
    (PLAN_HEAD + ',"successors":[{"node_id":"a"}]}', '"a"}', "missing field `join_mask`"),
    (PLAN_HEAD + ',"successors":[{"node_id":"a","join_mask":1e3}]}', "1e3",
     "invalid type: floating point `1000.0`, expected i64"),
    (PLAN_HEAD + ',"token_id":"u"}', '"token_id"', "duplicate field `token_id`"),
    ('{"token_id":"t","step_seq":1,"current_join_mask":0}', "}", "missing field `join_outstanding`"),
    ('{"token_id":"t","step_seq":1,"current_join_mask":9223372036854775808}', "808",
     "invalid value: integer `9223372036854775808`, expected i64"),
    ('{"token_id":"t","step_seq":1,"current_join_mask":0,"join_outstanding":[1.5]}', "1.5",
     "invalid type: floating point `1.5`, expected i64"),
    ('{"token_id":"t","step_seq":1,"current_join_mask":0,"join_outstanding":null}', "null",
     "invalid type: null, expected a sequence"),
    ('["t"]', "]", "invalid length 2, expected struct RuntimeSuccessorPlanRequest with 6 elements"),
    ('["t",null,1,0,[],[["a"]]]', '"a"]', "invalid length 1, expected struct RuntimeSuccessor with 2 elements"),
])
def test_successor_reader_errors(text, point, message):
    assert reader_error(native.runtime_plan_successors, text) == at(text, point, message)


# ---------------------------------------------------------------------------
# Join arrival


def arrive(join_index, counters, arrival, waiters=None, merge=False):
    request = {"join_index": join_index, "join_outstanding": counters, "arrival": arrival, "merge": merge}
    if waiters is not None:
        request["waiters"] = waiters
    return call(native.runtime_apply_join_arrival, request)


def waiter(mask, token, parent=None):
    return {"join_mask": mask, "token_id": token, "parent_token_id": parent}


def test_join_worked_example_two_steps():
    first = native.runtime_apply_join_arrival(
        '{"join_index":0,"join_outstanding":[2,2],"arrival":{"join_mask":3,"token_id":"A"},"merge":true}')
    assert first == ('{"join_outstanding":[1,2],"waiters":[{"join_mask":2,"token_id":"A","parent_token_id":null}],'
                     '"released":null,"collapsed_work_items":0,"outstanding":1}')
    state = json.loads(first)
    second = native.runtime_apply_join_arrival(json.dumps({
        "join_index": 0, "join_outstanding": state["join_outstanding"], "waiters": state["waiters"],
        "arrival": {"join_mask": 3, "token_id": "B"}, "merge": True}, separators=(",", ":")))
    assert second == ('{"join_outstanding":[0,1],"waiters":[],'
                      '"released":{"join_mask":2,"token_id":"A","parent_token_id":null},'
                      '"collapsed_work_items":1,"outstanding":0}')


@pytest.mark.parametrize("join_index, counters, mask, merge, after, mask_after, released, outstanding", [
    (0, [2], 0b10, False, [2], 0b10, True, 2),  # mask lacks the bit
    (1, [4, 3], 0b11, False, [4, 2], 0b01, True, 2),
    (63, [1], I64_MIN | 1, False, [1], 1, True, 0),  # sign bit cleared, no counter
    (64, [1], I64_MIN | 1, False, [1], I64_MIN | 1, True, 0),
    (U64_MAX, [1], -1, False, [1], -1, True, 0),
    (5, [1], 0, False, [1], 0, True, 0),  # beyond the list: remaining 0
    (5, [1], 0, True, [1], 0, True, 0),  # ... and merge collapses at once
    (0, [-3], 0, True, [-3], 0, False, -3),  # negative counter, not adjusted
    (0, [-3], 0, False, [-3], 0, True, -3),
])
def test_join_arrival_edges(join_index, counters, mask, merge, after, mask_after, released, outstanding):
    answer = arrive(join_index, counters, {"join_mask": mask, "token_id": "T"}, merge=merge)
    assert answer["join_outstanding"] == after
    assert answer["outstanding"] == outstanding
    assert (answer["released"] is not None) == released
    if released:
        assert answer["released"] == waiter(mask_after, "T")
    if answer["waiters"]:
        assert answer["waiters"][-1] == waiter(mask_after, "T")


def test_join_merge_alone_goes_down_and_up():
    answer = arrive(0, [1, 0, 2], {"join_mask": 0b111, "token_id": "T", "parent_token_id": "P"}, merge=True)
    assert answer == {"join_outstanding": [0, 1, 2], "waiters": [], "released": waiter(0b110, "T", "P"),
                      "collapsed_work_items": 0, "outstanding": 0}


def test_join_collapse_with_non_positive_masks():
    answer = arrive(0, [1, 3, 3], {"join_mask": 0b101, "token_id": "D"},
                    waiters=[waiter(0b110, "A", "r"), waiter(I64_MIN | 0b100, "B"), waiter(0, "C")], merge=True)
    assert answer == {"join_outstanding": [0, 2, 1], "waiters": [], "released": waiter(0, "A", "r"),
                      "collapsed_work_items": 3, "outstanding": 0}


def test_join_waiting_without_release():
    answer = arrive(0, [3], {"join_mask": 1, "token_id": "B"}, waiters=[waiter(0, "A")], merge=True)
    assert answer == {"join_outstanding": [2], "waiters": [waiter(0, "A"), waiter(0, "B")], "released": None,
                      "collapsed_work_items": 0, "outstanding": 2}


@pytest.mark.parametrize("text, point, message", [
    ('{"join_index":-1,"join_outstanding":[],"arrival":[0,"t"]}', "-1",
     "invalid value: integer `-1`, expected u64"),
    ('{"join_index":0,"join_outstanding":[],"arrival":[0,"t"],"merge":null}', "null",
     "invalid type: null, expected a boolean"),
    ('{"join_index":0,"join_outstanding":[]}', "}", "missing field `arrival`"),
    ('{"join_index":0,"join_outstanding":[],"arrival":{"join_mask":0,"token_id":"t","parent":null}}', '"parent"',
     "unknown field `parent`, expected one of `join_mask`, `token_id`, `parent_token_id`"),
    ('{"join_index":0,"join_outstanding":[],"arrival":[0]}', "]",
     "invalid length 1, expected struct RuntimeJoinWaiter with 3 elements"),
    ('{"join_index":0,"join_outstanding":[],"arrival":[0,"t",null,1]}', ",1",
     "trailing characters"),
    ('{"join_index":0,"join_outstanding":[],"arrival":[0,"t"],"waiters":[{"join_mask":0}]}', '0}',
     "missing field `token_id`"),
])
def test_join_reader_errors(text, point, message):
    assert reader_error(native.runtime_apply_join_arrival, text) == at(text, point, message)


# ---------------------------------------------------------------------------
# Dispatch, retry and budget suspension


@pytest.mark.parametrize("request_, expected", [
    ({"max_workers": 0, "inflight": 0, "pending": 5}, (1, 1, True, False, False)),
    ({"max_workers": -5, "inflight": 0, "pending": 5}, (1, 1, True, False, False)),
    ({"max_workers": 4, "inflight": 1, "pending": 10}, (4, 3, True, False, False)),
    ({"max_workers": 4, "inflight": 9, "pending": 2}, (4, 0, False, False, False)),
    ({"max_workers": 4, "inflight": 0, "pending": 0}, (4, 0, False, False, False)),
    ({"max_workers": I64_MAX, "inflight": 0, "pending": U64_MAX}, (I64_MAX, I64_MAX, True, False, False)),
    ({"max_workers": 4, "inflight": 0, "pending": 3, "cancelling": True}, (4, 0, False, False, False)),
    ({"max_workers": 4, "inflight": 2, "pending": 3, "cancelling": True}, (4, 0, False, True, False)),
    ({"max_workers": 4, "inflight": 2, "pending": 0, "cancelling": True}, (4, 0, False, True, False)),
    ({"max_workers": 4, "inflight": 0, "pending": 0, "cancelling": True}, (4, 0, False, False, True)),
])
def test_dispatch(request_, expected):
    keys = ("worker_limit", "launch_capacity", "should_launch", "should_drain", "cancellation_complete")
    answer = native.runtime_decide_dispatch(json.dumps(request_))
    assert list(json.loads(answer).items()) == list(zip(keys, expected))


@pytest.mark.parametrize("budget, attempt, effective, following", [
    (0, 0, 1, 1), (0, 1, 1, None), (3, 2, 3, 3), (3, 3, 3, None), (3, 9, 3, None),
    (U64_MAX, U64_MAX - 1, U64_MAX, U64_MAX), (U64_MAX, U64_MAX, U64_MAX, None),
])
def test_retry(budget, attempt, effective, following):
    answer = native.runtime_decide_retry(json.dumps({"retry_budget": budget, "attempt_number": attempt}))
    retry = following is not None
    assert answer == (f'{{"retry_budget":{effective},"attempt_number":{attempt},'
                      f'"should_retry":{json.dumps(retry)},"exhausted":{json.dumps(not retry)},'
                      f'"next_attempt_number":{json.dumps(following)}}}')


BUDGET_KEYS = ["token_budget", "token_used", "time_budget_ms", "time_used_ms", "rate_limit", "rate_used",
               "step_budget", "step_used", "call_budget", "call_used", "cost_budget", "cost_used"]


def budget(**values):
    request = {key: 0 for key in BUDGET_KEYS}
    request.update(values)
    return native.runtime_decide_budget_suspend(json.dumps(request))


@pytest.mark.parametrize("values, reason", [
    ({}, None),
    ({"token_budget": 10, "token_used": 10}, "token"),
    ({"token_budget": 10, "token_used": 9}, None),
    ({"token_budget": 0, "token_used": 9}, None),
    ({"token_budget": -1, "token_used": I64_MAX}, None),
    ({"token_budget": 1, "token_used": 1, "cost_budget": 1, "cost_used": 1}, "token"),
    ({"time_budget_ms": 5, "time_used_ms": 6, "call_budget": 1, "call_used": 1}, "time"),
    ({"rate_limit": 2, "rate_used": 2}, "rate"),
    ({"step_budget": 2, "step_used": 3}, "step"),
    ({"call_budget": 2, "call_used": 2}, "call"),
    ({"cost_budget": 0.5, "cost_used": 0.5}, "cost"),
    ({"cost_budget": 2, "cost_used": 2}, "cost"),
    ({"cost_budget": 2, "cost_used": 1.5}, None),
    ({"cost_budget": -0.5, "cost_used": 1e300}, None),
    ({"cost_budget": 1e-300, "cost_used": 1e-300}, "cost"),
])
def test_budget_suspend(values, reason):
    assert budget(**values) == json.dumps({"should_suspend": reason is not None, "reason": reason},
                                          separators=(",", ":"))


@pytest.mark.parametrize("function, text, point, message", [
    (native.runtime_decide_dispatch, '{"max_workers":1,"inflight":-1,"pending":0}', "-1",
     "invalid value: integer `-1`, expected u64"),
    (native.runtime_decide_dispatch, '{"max_workers":1,"inflight":0,"pending":-2}', "-2",
     "invalid value: integer `-2`, expected u64"),
    (native.runtime_decide_dispatch, '{"max_workers":1,"inflight":0}', "}", "missing field `pending`"),
    (native.runtime_decide_dispatch, '{"max_workers":1e0,"inflight":0,"pending":0}', "1e0",
     "invalid type: floating point `1.0`, expected i64"),
    (native.runtime_decide_dispatch, '{"max_workers":1,"inflight":0,"pending":0,"cancelling":"yes"}', '"yes"',
     'invalid type: string "yes", expected a boolean'),
    (native.runtime_decide_retry, '{"retry_budget":1,"attempt_number":2,"retry_budget":1}', '"retry_budget"',
     "duplicate field `retry_budget`"),
    (native.runtime_decide_retry, '{"retry_budget":1.5,"attempt_number":2}', "1.5",
     "invalid type: floating point `1.5`, expected u64"),
    (native.runtime_decide_retry, '{"retry_budget":1,"attempts":2}', '"attempts"',
     "unknown field `attempts`, expected `retry_budget` or `attempt_number`"),
    (native.runtime_decide_retry, '[1]', "]",
     "invalid length 1, expected struct RuntimeRetryDecisionRequest with 2 elements"),
    (native.runtime_decide_retry, '[1,2,3]', ",3", "trailing characters"),
    (native.runtime_decide_retry, '[1,2,]', "]", "trailing comma"),
    (native.runtime_decide_retry, 'nope', "o", "expected ident"),
    (native.runtime_decide_budget_suspend, '{"token_budget":0}', "}", "missing field `token_used`"),
    (native.runtime_decide_budget_suspend, '[0,0,0,0,0,0,0,0,0,0,"x",0]', '"x"',
     'invalid type: string "x", expected f64'),
    (native.runtime_decide_budget_suspend, '[0,0,0,0,0,0,0,0,0,0.5,0,0]', "0.5",
     "invalid type: floating point `0.5`, expected i64"),
])
def test_small_decision_reader_errors(function, text, point, message):
    assert reader_error(function, text) == at(text, point, message)


def test_retry_array_form():
    assert json.loads(native.runtime_decide_retry("[2, 1]"))["next_attempt_number"] == 2


# ---------------------------------------------------------------------------
# Scheduler tick


def token(token_id, parent=None):
    return {"node_id": "n", "join_mask": 1, "token_id": token_id, "parent_token_id": parent}


def tick(pending, inflight, max_workers, cancelling=None):
    request = {"inflight": inflight, "max_workers": max_workers}
    if pending is not None:
        request["pending"] = pending
    if cancelling is not None:
        request["cancelling"] = cancelling
    return call(native.runtime_scheduler_tick, request)


ABC = [token("A"), token("B", "A"), token("C")]


@pytest.mark.parametrize("pending, inflight, max_workers, cancelling, dispatched, drain, complete", [
    (ABC, 0, 0, None, 1, False, False),
    (ABC, 1, 3, None, 2, False, False),
    (ABC, 3, 3, None, 0, False, False),
    (ABC, 9, 3, False, 0, False, False),
    (ABC, 0, 10, None, 3, False, False),
    ([token("A"), token("A")], 0, 10, None, 2, False, False),
    (ABC, 0, 10, True, 0, False, False),
    (ABC, 2, 10, True, 0, True, False),
    (None, 0, 10, True, 0, False, True),
    (None, 0, 10, None, 0, False, False),
])
def test_tick(pending, inflight, max_workers, cancelling, dispatched, drain, complete):
    tokens = pending or []
    assert tick(pending, inflight, max_workers, cancelling) == {
        "dispatch": tokens[:dispatched], "pending": tokens[dispatched:],
        "should_drain": drain, "cancellation_complete": complete}


def test_tick_writes_absent_parent_as_null():
    answer = native.runtime_scheduler_tick(
        '{"pending":[{"node_id":"n","join_mask":-1,"token_id":"t"},["m",2,"u","t"]],"inflight":0,"max_workers":1}')
    assert answer == ('{"dispatch":[{"node_id":"n","join_mask":-1,"token_id":"t","parent_token_id":null}],'
                      '"pending":[{"node_id":"m","join_mask":2,"token_id":"u","parent_token_id":"t"}],'
                      '"should_drain":false,"cancellation_complete":false}')


TICK_HEAD = '{"inflight":0,"max_workers":1'


@pytest.mark.parametrize("text, point, message", [
    ('{"inflight":-1,"max_workers":1}', "-1", "invalid value: integer `-1`, expected u64"),
    ('{"max_workers":1}', "}", "missing field `inflight`"),
    (TICK_HEAD + ',"pending":[{"node_id":"n","join_mask":0}]}', "0}", "missing field `token_id`"),
    (TICK_HEAD + ',"pending":[{"node_id":1}]}', "1", "invalid type: integer `1`, expected a string"),
    (TICK_HEAD + ',"pending":[{"token":"x"}]}', '"token"',
     "unknown field `token`, expected one of `node_id`, `join_mask`, `token_id`, `parent_token_id`"),
    (TICK_HEAD + ',"pending":[5]}', "5", "invalid type: integer `5`, expected struct RuntimeSchedulerToken"),
    (TICK_HEAD + ',"pending":[["n",0]]}', "0]",
     "invalid length 2, expected struct RuntimeSchedulerToken with 4 elements"),
])
def test_tick_reader_errors(text, point, message):
    assert reader_error(native.runtime_scheduler_tick, text) == at(text, point, message)


# ---------------------------------------------------------------------------
# Nested invocation planning

REQUIRED = {"parent_run_id": "run-1", "workflow_id": "wf", "parent_conversation_id": "conv-1",
            "parent_turn_node_id": "turn-1"}


def nested(**changes):
    return call(native.runtime_plan_nested_invocation, {**REQUIRED, **changes})


def test_nested_defaults():
    answer = native.runtime_plan_nested_invocation(json.dumps(REQUIRED))
    child = str(stable_id("workflow.child_run", "run-1", "wf", "", "turn-1", ""))
    assert answer == (f'{{"child_run_id":"{child}","conversation_id":"conv-1","turn_node_id":"turn-1",'
                      f'"result_state_key":"workflow_result::wf"}}')
    assert len(child) == 36 and child.count("-") == 4


@pytest.mark.parametrize("changes, parts", [
    ({"invocation_key": "k2"}, ("run-1", "wf", "", "turn-1", "k2")),
    ({"result_state_key": "workflow_result::wf"}, ("run-1", "wf", "workflow_result::wf", "turn-1", "")),
    ({"turn_node_id": "turn-2"}, ("run-1", "wf", "", "turn-2", "")),
    ({"turn_node_id": "turn-1"}, ("run-1", "wf", "", "turn-1", "")),
    ({"conversation_id": "other", "parent_conversation_id": "x"}, ("run-1", "wf", "", "turn-1", "")),
    ({"result_state_key": None, "run_id": None, "invocation_key": None, "conversation_id": None,
      "turn_node_id": None}, ("run-1", "wf", "", "turn-1", "")),
    ({"workflow_id": "é\"/\n", "invocation_key": "ü"}, ("run-1", "é\"/\n", "", "turn-1", "ü")),
])
def test_nested_child_run_id(changes, parts):
    assert nested(**changes)["child_run_id"] == str(stable_id("workflow.child_run", *parts))


def test_nested_given_values():
    assert nested(run_id="")["child_run_id"] == ""
    assert nested(run_id="mine")["child_run_id"] == "mine"
    answer = nested(result_state_key="", conversation_id="c2", turn_node_id="t2")
    assert (answer["result_state_key"], answer["conversation_id"], answer["turn_node_id"]) == ("", "c2", "t2")
    assert nested(result_state_key="workflow_result::wf")["result_state_key"] == nested()["result_state_key"]


NESTED_KEYS = ("`parent_run_id`, `workflow_id`, `result_state_key`, `run_id`, `invocation_key`, "
               "`parent_conversation_id`, `conversation_id`, `parent_turn_node_id`, `turn_node_id`")


@pytest.mark.parametrize("text, point, message", [
    ('{"parent_run_id":"r","workflow_id":"w","parent_conversation_id":"c"}', "}",
     "missing field `parent_turn_node_id`"),
    ('{"parent_run_id":"r","workflow_id":"w","parent_conversation_id":"c","parent_turn_node_id":"t","x":1}', '"x"',
     f"unknown field `x`, expected one of {NESTED_KEYS}"),
    ('{"parent_run_id":"r","run_id":1}', "1", "invalid type: integer `1`, expected a string"),
    ('{"parent_run_id":null}', "null", "invalid type: null, expected a string"),
    ('{"run_id":"a","run_id":null}', '"run_id"', "duplicate field `run_id`"),
    ('["r","w"]', "]", "invalid length 5, expected struct RuntimeNestedInvocationPlanRequest with 9 elements"),
])
def test_nested_reader_errors(text, point, message):
    assert reader_error(native.runtime_plan_nested_invocation, text) == at(text, point, message)


# ---------------------------------------------------------------------------
# Calling forms


@pytest.mark.parametrize("name", [
    "runtime_select_route", "runtime_plan_successors", "runtime_apply_join_arrival", "runtime_decide_retry",
    "runtime_plan_nested_invocation", "runtime_decide_dispatch", "runtime_decide_budget_suspend",
    "runtime_scheduler_tick",
])
def test_calling_forms(name):
    function = getattr(native, name)
    assert function.__text_signature__ == "(payload_json)"
    assert function.__doc__ is None
    with pytest.raises(TypeError):
        function(b"{}")
    with pytest.raises(TypeError):
        function()
    message = reader_error(function, "[")
    assert message == "EOF while parsing a list at line 1 column 1"


def test_order_of_the_runtime_functions():
    names = [n for n in native.__all__ if n.startswith("runtime_")]
    assert names == ["runtime_select_route", "runtime_plan_successors", "runtime_apply_join_arrival",
                     "runtime_decide_retry", "runtime_plan_nested_invocation", "runtime_decide_dispatch",
                     "runtime_decide_budget_suspend", "runtime_scheduler_tick"]

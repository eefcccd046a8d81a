"""workflow_may_reach_join and workflow_terminal_reachable."""

import json

import pytest

import marnivole._native as native

V = native.NativeContractValueError


def err(code, message):
    return (V, "MARNIVOLE_CONTRACT_WORKFLOW_TOPOLOGY_" + code, message)


REQUEST_TYPE = err("REQUEST_TYPE", "workflow topology request must be a JSON object")
EDGES_TYPE = err("EDGES_TYPE", "workflow topology request requires edge pairs")


def string_array(key):
    return err("STRING_ARRAY", "workflow topology request requires string array " + key)


def string_type(key):
    return err("STRING_TYPE", "workflow topology request requires string " + key)


def graph(nodes, joins=(), edges=(), **extra):
    body = {"node_ids": list(nodes), "join_ids": list(joins), "edges": [list(e) for e in edges]}
    body.update(extra)
    return body


def check(function, body, expected):
    text = body if isinstance(body, str) else json.dumps(body)
    if isinstance(expected, tuple):
        cls, code, message = expected
        with pytest.raises(cls) as raised:
            function(text)
        assert type(raised.value) is cls and raised.value.code == code and str(raised.value) == message
    else:
        assert function(text) == expected


JOINS = [
    (graph(["start", "a", "b", "join", "end"], ["join"],
           [("start", "a"), ("start", "b"), ("a", "join"), ("b", "join"), ("join", "end")]),
     '{"a":[0],"b":[0],"end":[],"join":[0],"start":[0]}'),
    (graph(["a", "b", "j"], ["j"], [("a", "b"), ("b", "a"), ("b", "j")]), '{"a":[0],"b":[0],"j":[0]}'),
    (graph(["s", "j1", "j2"], ["j2", "j1"], [("s", "j1"), ("s", "j2")]), '{"j1":[1],"j2":[0],"s":[0,1]}'),
    (graph(["s", "j"], ["j", "j"], [("s", "j")]), '{"j":[1],"s":[1]}'),
    (graph(["a", "b"], ["b"], [("a", "b"), ("a", "zz"), ("zz", "b")]), '{"a":[0],"b":[0]}'),
    (graph(["a", "x"], ["b"], [("a", "x")]), '{"a":[],"x":[]}'),
    (graph([], ["j"], [("a", "j")]), "{}"),
    # Cycles through joins: every member of the component reaches each join in it.
    (graph(["j1", "m", "j2", "t"], ["j1", "j2"], [("j1", "m"), ("m", "j2"), ("j2", "j1"), ("m", "t")]),
     '{"j1":[0,1],"j2":[0,1],"m":[0,1],"t":[]}'),
    # A repeated node id stands for its last position.
    (graph(["a", "j", "a"], ["j"], [("a", "j")]), '{"a":[0],"j":[0]}'),
    (graph(["s", "j", "s"], ["j"], [("j", "s")]), '{"j":[0],"s":[]}'),
    (graph(["a", "a"], ["a"], []), '{"a":[0]}'),
    # Self-loops and repeated edges.
    (graph(["a", "j"], ["j"], [("a", "a"), ("a", "j"), ("a", "j")]), '{"a":[0],"j":[0]}'),
    (graph(["\u00e9", "b"], ["b"], [("\u00e9", "b")]), '{"b":[0],"é":[0]}'),
    # Request checks, in their order.
    ("[]", REQUEST_TYPE),
    ({"node_ids": "a", "join_ids": [], "edges": []}, string_array("node_ids")),
    ({"node_ids": ["a", 1], "join_ids": 5, "edges": 5}, string_array("node_ids")),
    ({"join_ids": [], "edges": []}, string_array("node_ids")),
    ({"node_ids": [], "join_ids": [None], "edges": []}, string_array("join_ids")),
    ({"node_ids": [], "join_ids": []}, EDGES_TYPE),
    ({"node_ids": [], "join_ids": [], "edges": {}}, EDGES_TYPE),
    ({"node_ids": [], "join_ids": [], "edges": [["a", "b", "c"]]}, EDGES_TYPE),
    ({"node_ids": [], "join_ids": [], "edges": ["ab"]}, EDGES_TYPE),
    ({"node_ids": [], "join_ids": [], "edges": [["a", 1]]}, string_type("edges")),
    ({"node_ids": [], "join_ids": [], "edges": [["a", 1], ["a"]]}, string_type("edges")),
    ({"node_ids": [], "join_ids": [], "edges": [["a"], ["a", 1]]}, EDGES_TYPE),
    ("{", (V, "MARNIVOLE_CONTRACT_INVALID_JSON", "invalid JSON contract payload: EOF while parsing an object at line 1 column 1")),
]


@pytest.mark.parametrize("body,expected", JOINS)
def test_may_reach_join(body, expected):
    check(native.workflow_may_reach_join, body, expected)


def terminal(nodes, edges, start, terminals, **extra):
    body = graph(nodes, [], edges, start_node_id=start, terminal_ids=list(terminals))
    body.update(extra)
    return body


TERMINALS = [
    (terminal(["s", "a", "t"], [("s", "a"), ("a", "t")], "s", ["t"]), True),
    (terminal(["s", "a", "t"], [("s", "a")], "s", ["t"]), False),
    (terminal(["s", "a", "t"], [], "x", ["x"]), True),
    (terminal(["s", "a", "t"], [], "x", ["t"]), False),
    (terminal(["s"], [("s", "s")], "s", []), False),
    (terminal(["s", "t"], [("s", "s"), ("s", "t")], "s", ["t"]), True),
    (terminal(["s", "a", "t"], [("s", "a"), ("a", "s"), ("a", "t")], "s", ["q", "t"]), True),
    (terminal(["s", "t"], [("s", "x"), ("x", "t")], "s", ["t"]), False),
    (graph(["s"], [], [], terminal_ids=["t"]), string_type("start_node_id")),
    (graph(["s"], [], [], start_node_id=1, terminal_ids=["t"]), string_type("start_node_id")),
    (graph(["s"], [], [], start_node_id="s", terminal_ids=None), string_array("terminal_ids")),
    (graph(["s"], [], [], start_node_id="s"), string_array("terminal_ids")),
    (graph(["s"], [], [], start_node_id="s", terminal_ids=["t", 2]), string_array("terminal_ids")),
    ({"node_ids": ["s"], "join_ids": 1, "edges": [], "start_node_id": 1}, string_array("join_ids")),
]


@pytest.mark.parametrize("body,expected", TERMINALS)
def test_terminal_reachable(body, expected):
    check(native.workflow_terminal_reachable, body, expected)
    if isinstance(expected, bool):
        assert native.workflow_terminal_reachable(json.dumps(body)) is expected


def test_long_chain_from_the_caller():
    n = 200_000
    nodes = [f"n{i}" for i in range(n)]
    edges = [[nodes[i], nodes[i + 1]] for i in range(n - 1)]
    body = {"node_ids": nodes, "join_ids": [nodes[-1]], "edges": edges}
    answer = json.loads(native.workflow_may_reach_join(json.dumps(body)))
    assert len(answer) == n and all(v == [0] for v in answer.values())
    body.update(start_node_id=nodes[0], terminal_ids=[nodes[-1]])
    assert native.workflow_terminal_reachable(json.dumps(body)) is True

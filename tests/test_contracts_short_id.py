"""short_id_transform: long ids to "<sid>N" short ids and back."""

import json

import pytest

import marnivole._native as native

V = native.NativeContractValueError
MAX = 18446744073709551615


def empty_state():
    return {"l2s": {}, "s2l": {}, "next": 0}


def request(input, direction="l2s", depth=0, scalar_keys=("id",), list_keys=(), state=None, **extra):
    body = {
        "state": empty_state() if state is None else state,
        "input": input,
        "direction": direction,
        "depth": depth,
        "scalar_keys": list(scalar_keys),
        "list_keys": list(list_keys),
    }
    body.update(extra)
    return json.dumps(body)


def transform(text):
    return json.loads(native.short_id_transform(text))


STATE_X = {"l2s": {"x": "<sid>0"}, "next": 1, "s2l": {"<sid>0": "x"}}
STATE_XY = {"l2s": {"x": "<sid>0", "y": "<sid>1"}, "next": 2, "s2l": {"<sid>0": "x", "<sid>1": "y"}}

# (request text, expected value, expected state)
CASES = [
    (request("abc", primitive=True), "<sid>0", {"l2s": {"abc": "<sid>0"}, "next": 1, "s2l": {"<sid>0": "abc"}}),
    (request("<sid>0", direction="s2l", primitive=True, state={"l2s": {"abc": "<sid>0"}, "next": 1, "s2l": {"<sid>0": "abc"}}),
     "abc", {"l2s": {"abc": "<sid>0"}, "next": 1, "s2l": {"<sid>0": "abc"}}),
    (request({"id": "x", "child": {"id": "y"}}), {"id": "<sid>0", "child": {"id": "y"}}, STATE_X),
    (request({"id": "x", "child": {"id": "y"}}, depth=1), {"id": "<sid>0", "child": {"id": "<sid>1"}}, STATE_XY),
    (request({"child": {"id": "y"}, "id": "x"}, depth=1), {"child": {"id": "<sid>0"}, "id": "<sid>1"},
     {"l2s": {"y": "<sid>0", "x": "<sid>1"}, "next": 2, "s2l": {"<sid>0": "y", "<sid>1": "x"}}),
    (request([{"id": "x"}]), [{"id": "x"}], empty_state()),
    (request([{"id": "x"}], depth=1), [{"id": "<sid>0"}], STATE_X),
    (request([[{"id": "x"}]], depth=1), [[{"id": "<sid>0"}]], STATE_X),
    (request({"a": [{"id": "x"}]}, depth=1), {"a": [{"id": "x"}]}, empty_state()),
    (request({"a": [{"id": "x"}]}, depth=2), {"a": [{"id": "<sid>0"}]}, STATE_X),
    (request({"id": "x"}, depth=-1), {"id": "x"}, empty_state()),
    (request("x", depth=-1, primitive=True), "<sid>0", STATE_X),
    (request({"refs": ["a", "b", "a"]}, scalar_keys=(), list_keys=("refs",)), {"refs": ["<sid>0", "<sid>1", "<sid>0"]},
     {"l2s": {"a": "<sid>0", "b": "<sid>1"}, "next": 2, "s2l": {"<sid>0": "a", "<sid>1": "b"}}),
    (request({"refs": "a"}, scalar_keys=(), list_keys=("refs",)), {"refs": "a"}, empty_state()),
    (request({"refs": ["a", ["x"], 5]}, scalar_keys=(), list_keys=("refs",)), {"refs": ["<sid>0", ["<sid>1"], 5]},
     {"l2s": {"a": "<sid>0", "x": "<sid>1"}, "next": 2, "s2l": {"<sid>0": "a", "<sid>1": "x"}}),
    (request({"id": ["x", ["x"]]}, list_keys=("id",)), {"id": ["<sid>0", ["<sid>0"]]}, STATE_X),
    (request({"id": "x"}, list_keys=("id",)), {"id": "<sid>0"}, STATE_X),
    (request({"id": 5, "n": None}, scalar_keys=("id", "n")), {"id": 5, "n": None}, empty_state()),
    (request({"id": {"id": "x"}}, depth=3), {"id": {"id": "x"}}, empty_state()),
    (request({"id": True}, direction="s2l"), {"id": True}, empty_state()),
    (request({"id": "<sid>5"}), {"id": "<sid>5"}, empty_state()),
    (request({"id": "<sid>"}), {"id": "<sid>0"}, {"l2s": {"<sid>": "<sid>0"}, "next": 1, "s2l": {"<sid>0": "<sid>"}}),
    (request({"id": "<SID>1"}), {"id": "<sid>0"}, {"l2s": {"<SID>1": "<sid>0"}, "next": 1, "s2l": {"<sid>0": "<SID>1"}}),
    (request({"id": "<sid>007"}, direction="s2l", state={"l2s": {}, "s2l": {"<sid>007": "q"}, "next": 0}),
     {"id": "q"}, {"l2s": {}, "s2l": {"<sid>007": "q"}, "next": 0}),
    (request({"id": "x"}, primitive=False), {"id": "<sid>0"}, STATE_X),
    (request({"id": "x"}, primitive=1), {"id": "<sid>0"}, STATE_X),
    (request({"id": "x"}, primitive="true"), {"id": "<sid>0"}, STATE_X),
    (request({"id": "x"}, state={"l2s": {"x": 5}, "s2l": {}, "next": 7, "keep": [1]}), {"id": "<sid>7"},
     {"l2s": {"x": "<sid>7"}, "s2l": {"<sid>7": "x"}, "next": 8, "keep": [1]}),
    (request({"id": "x"}, state={"l2s": {}, "s2l": {"<sid>0": "old"}, "next": 0}), {"id": "<sid>0"}, STATE_X),
    (request({"id": "x"}, state={"l2s": {"x": "<sid>3"}, "s2l": {}, "next": 0}), {"id": "<sid>3"},
     {"l2s": {"x": "<sid>3"}, "s2l": {}, "next": 0}),
    (request({"id": "x"}, state={"l2s": {}, "s2l": {}, "next": MAX - 1}), {"id": f"<sid>{MAX - 1}"},
     {"l2s": {"x": f"<sid>{MAX - 1}"}, "s2l": {f"<sid>{MAX - 1}": "x"}, "next": MAX}),
    (request({"id": "x"}, state={"l2s": {"x": "<sid>0"}, "s2l": {}, "next": MAX}), {"id": "<sid>0"},
     {"l2s": {"x": "<sid>0"}, "s2l": {}, "next": MAX}),
    (request({"id": "é"}), {"id": "<sid>0"}, {"l2s": {"é": "<sid>0"}, "next": 1, "s2l": {"<sid>0": "é"}}),
]


@pytest.mark.parametrize("text,value,state", CASES)
def test_transform(text, value, state):
    answer = native.short_id_transform(text)
    assert json.loads(answer) == {"state": state, "value": value}
    assert answer == json.dumps({"state": state, "value": value}, sort_keys=True, separators=(",", ":"),
                                ensure_ascii=False)


def test_exact_answer_and_round_trip():
    answer = native.short_id_transform(request("abc", scalar_keys=(), primitive=True))
    assert answer == '{"state":{"l2s":{"abc":"<sid>0"},"next":1,"s2l":{"<sid>0":"abc"}},"value":"<sid>0"}'
    state = json.loads(answer)["state"]
    back = transform(request("<sid>0", direction="s2l", scalar_keys=(), primitive=True, state=state))
    assert back == {"state": state, "value": "abc"}


REQUEST_TYPE = (V, "MARNIVOLE_CONTRACT_SHORT_ID_REQUEST_TYPE", "short-id request must be a JSON object")
STATE_INVALID = (V, "MARNIVOLE_CONTRACT_SHORT_ID_STATE_INVALID", "short-id request has an invalid state")
INVALID = (V, "MARNIVOLE_CONTRACT_SHORT_ID_INVALID", "Only <sid>\u2026 is accepted in id fields.")


def unknown(sid):
    return (V, "MARNIVOLE_CONTRACT_SHORT_ID_UNKNOWN", f"Unknown short id '{sid}' for this run.")


def without(key, **kwargs):
    body = json.loads(request({"id": "x"}, **kwargs))
    del body[key]
    return json.dumps(body)


def replaced(key, value):
    body = json.loads(request({"id": "x"}))
    body[key] = value
    return json.dumps(body)


ERRORS = [
    ("[]", REQUEST_TYPE),
    ("{", (V, "MARNIVOLE_CONTRACT_INVALID_JSON", "invalid JSON contract payload: EOF while parsing an object at line 1 column 1")),
    (without("input"), REQUEST_TYPE),
    (request("x", direction="L2S"), REQUEST_TYPE),
    (without("direction"), REQUEST_TYPE),
    (request("x", depth=1.0), REQUEST_TYPE),
    (request("x", depth="1"), REQUEST_TYPE),
    (request("x", depth=9223372036854775808), REQUEST_TYPE),
    (without("depth"), REQUEST_TYPE),
    (without("scalar_keys"), STATE_INVALID),
    (request("x", list_keys=(5,)), STATE_INVALID),
    (replaced("scalar_keys", "id"), STATE_INVALID),
    (replaced("list_keys", None), STATE_INVALID),
    (request("x", state={"l2s": {}, "s2l": {}, "next": -1}), STATE_INVALID),
    (request("x", state={"l2s": {}, "s2l": {}, "next": 1.0}), STATE_INVALID),
    (request("x", state={"l2s": {}, "next": 0}), STATE_INVALID),
    (request("x", state={"l2s": [], "s2l": {}, "next": 0}), STATE_INVALID),
    (request("x", state=[]), STATE_INVALID),
    (without("state"), STATE_INVALID),
    (without("input", state={"l2s": {}, "next": 0}), STATE_INVALID),
    (request({"id": "abc"}, direction="s2l"), INVALID),
    (request({"id": "<sid>"}, direction="s2l"), INVALID),
    (request({"id": "<sid>9"}, direction="s2l"), unknown("<sid>9")),
    (request({"id": "<sid>0"}, direction="s2l", state={"l2s": {}, "s2l": {"<sid>0": 1}, "next": 0}), unknown("<sid>0")),
    (request(["<sid>0", "nope"], direction="s2l", primitive=True, state=STATE_X), INVALID),
    # No number follows the largest one: no new short id, no wrap-around.
    (request({"id": "x"}, state={"l2s": {}, "s2l": {"<sid>0": "y"}, "next": MAX}), STATE_INVALID),
    (request({"id": "x"}, state={"l2s": {}, "s2l": {}, "next": MAX + 1}), STATE_INVALID),
]


@pytest.mark.parametrize("text,expected", ERRORS)
def test_errors(text, expected):
    cls, code, message = expected
    with pytest.raises(cls) as raised:
        native.short_id_transform(text)
    assert type(raised.value) is cls and raised.value.code == code and str(raised.value) == message


def test_large_state_keeps_numbering_and_lookups():
    n = 100_000
    state = {"l2s": {f"long-{i}": f"<sid>{i}" for i in range(n)}, "s2l": {f"<sid>{i}": f"long-{i}" for i in range(n)},
             "next": n}
    ids = [f"long-{i}" for i in range(0, n, 97)] + ["new-a", "long-5", "new-b"]
    answer = transform(request({"refs": ids}, scalar_keys=(), list_keys=("refs",), state=state))
    expected = [f"<sid>{i}" for i in range(0, n, 97)] + [f"<sid>{n}", "<sid>5", f"<sid>{n + 1}"]
    assert answer["value"] == {"refs": expected}
    assert answer["state"]["next"] == n + 2
    assert answer["state"]["s2l"][f"<sid>{n + 1}"] == "new-b"
    back = transform(request({"refs": expected}, direction="s2l", scalar_keys=(), list_keys=("refs",),
                             state=answer["state"]))
    assert back["value"] == {"refs": ids}

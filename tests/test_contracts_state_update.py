"""apply_state_update: operation lists and plain updates applied to a state."""

import json

import pytest

import marnivole._native as native

V = native.NativeContractValueError
T = native.NativeContractTypeError

REQUEST_TYPE = (V, "MARNIVOLE_CONTRACT_STATE_UPDATE_REQUEST_TYPE", "state-update request must be a JSON object")
STATE_TYPE = (T, "MARNIVOLE_CONTRACT_STATE_UPDATE_STATE_TYPE", "state-update state must be a JSON object")
ITEM_TYPE = (T, "MARNIVOLE_CONTRACT_STATE_UPDATE_ITEM_TYPE", "state-update item must be a two-item array")
PAYLOAD_TYPE = (T, "MARNIVOLE_CONTRACT_STATE_UPDATE_PAYLOAD_TYPE", "state-update payload must be a JSON object")
TARGET_TYPE = (AttributeError, "MARNIVOLE_CONTRACT_STATE_UPDATE_TARGET_TYPE", "state-update append target must be a list")
CONFLICT = (V, "MARNIVOLE_CONTRACT_STATE_UPDATE_CONFLICT", "Either update or state_update can be used")
INVALID_JSON = (V, "MARNIVOLE_CONTRACT_INVALID_JSON", "invalid JSON contract payload: EOF while parsing a value at line 1 column 0")

# (request, expected answer text or error)
CASES = [
    ({"state": {}, "state_update": []}, "{}"),
    ({"state": {"b": 1, "a": 2}, "state_update": []}, '{"a":2,"b":1}'),
    ({"state": {}}, ITEM_TYPE),
    ({"state": {}, "update": {"b": 2}}, ITEM_TYPE),
    ({"state_update": []}, STATE_TYPE),
    ({"state": [], "state_update": []}, STATE_TYPE),
    ({"state": None, "state_update": []}, STATE_TYPE),
    ({"state": {}, "state_update": [["u", {"a": 1}]], "update": {"b": 2}}, CONFLICT),
    ({"state": {}, "state_update": [], "update": {"b": 2}}, '{"b":2}'),
    ({"state": {}, "state_update": None, "update": {"b": 2}}, ITEM_TYPE),
    ({"state": {}, "state_update": "", "update": {"b": 2}}, ITEM_TYPE),
    ({"state": {}, "state_update": "x", "update": {"b": 2}}, CONFLICT),
    ({"state": {}, "state_update": "x"}, ITEM_TYPE),
    ({"state": {}, "state_update": {"u": {}}}, ITEM_TYPE),
    ({"state": {"n": [1]}, "state_update": [["a", {"n": [2, 3]}]]}, '{"n":[1,[2,3]]}'),
    ({"state": {"n": [1]}, "state_update": [["e", {"n": [2, 3]}]]}, '{"n":[1,2,3]}'),
    ({"state": {}, "state_update": [["e", {"n": "ab"}]]}, '{"n":["a","b"]}'),
    ({"state": {}, "state_update": [["e", {"n": "é😀"}]]}, '{"n":["é","😀"]}'),
    ({"state": {}, "state_update": [["e", {"n": {"x": 1, "y": 2}}]]}, '{"n":["x","y"]}'),
    ({"state": {}, "state_update": [["e", {"n": ""}]]}, '{"n":[]}'),
    ({"state": {}, "state_update": [["e", {"n": 5}]]}, PAYLOAD_TYPE),
    ({"state": {}, "state_update": [["e", {"n": None}]]}, PAYLOAD_TYPE),
    ({"state": {}, "state_update": [["e", {"n": True}]]}, PAYLOAD_TYPE),
    ({"state": {}, "state_update": [["a", {"k": 1}]]}, '{"k":[1]}'),
    ({"state": {"k": 3}, "state_update": [["a", {"k": 1}]]}, TARGET_TYPE),
    ({"state": {"k": {}}, "state_update": [["e", {"k": [1]}]]}, TARGET_TYPE),
    ({"state": {"k": 1}, "state_update": [["x", {"k": 2}], ["uu", {"k": 3}], ["U", {"k": 4}]]}, '{"k":1}'),
    ({"state": {}, "state_update": [["x", 5]]}, PAYLOAD_TYPE),
    ({"state": {}, "state_update": [[5, {}]]}, ITEM_TYPE),
    ({"state": {}, "state_update": [["u"]]}, ITEM_TYPE),
    ({"state": {}, "state_update": [["u", {}, 1]]}, ITEM_TYPE),
    ({"state": {}, "state_update": [{"u": {}}]}, ITEM_TYPE),
    ({"state": {}, "state_update": [["u", {"a": 1}], ["u", []]]}, PAYLOAD_TYPE),
    ({"state": {}, "state_update": [["u", {"k": []}], ["a", {"k": 1}]]}, '{"k":[1]}'),
    ({"state": {}, "state_update": [["a", {"k": 1}], ["u", {"k": 2}]]}, '{"k":2}'),
    ({"state": {"a": 1}, "state_update": [["u", {"b": {"y": 1, "x": None}, "a": 1.0}]]}, '{"a":1.0,"b":{"x":null,"y":1}}'),
    ({"state": {"tags": ["x"]}, "state_update": [], "state_schema": {"tags": "a"}, "update": {"tags": ["y"], "name": "n"}},
     '{"name":"n","tags":["x","y"]}'),
    ({"state": {"tags": ["x"]}, "state_update": [], "state_schema": {"tags": "e"}, "update": {"tags": ["y"], "name": "n"}},
     '{"name":"n","tags":["y"]}'),
    ({"state": {"tags": ["x"]}, "state_update": [], "state_schema": ["a"], "update": {"tags": ["y"]}}, '{"tags":["y"]}'),
    ({"state": {}, "state_update": [], "state_schema": {"tags": "a"}, "update": {"tags": "yz"}}, '{"tags":["y","z"]}'),
    ({"state": {"tags": 1}, "state_update": [], "state_schema": {"tags": "a"}, "update": {"tags": [2]}}, TARGET_TYPE),
    ({"state": {}, "state_update": [], "state_schema": {"tags": "a"}, "update": {"tags": 2}}, PAYLOAD_TYPE),
    ({"state": {}, "state_update": [], "update": [1]}, PAYLOAD_TYPE),
    ({"state": {}, "state_update": [], "update": {}}, "{}"),
    ({"state": {}, "state_update": [], "update": 0}, "{}"),
    ({"state": {}, "state_update": [], "update": ""}, "{}"),
    ({"state": {}, "state_update": [], "update": None}, "{}"),
    ({"state": {}, "state_update": [["u", {"k": 1}]], "update": []}, '{"k":1}'),
    ({"state": {}, "state_update": [["u", {"k": "é"}]], "ignored": True}, '{"k":"é"}'),
    ([], REQUEST_TYPE),
]


@pytest.mark.parametrize("body,expected", CASES)
def test_apply(body, expected):
    text = json.dumps(body)
    if isinstance(expected, str):
        assert native.apply_state_update(text) == expected
    else:
        cls, code, message = expected
        with pytest.raises(cls) as raised:
            native.apply_state_update(text)
        assert type(raised.value) is cls and raised.value.code == code and str(raised.value) == message


def test_unreadable_text_and_target_error_class():
    with pytest.raises(V) as raised:
        native.apply_state_update("")
    assert (raised.value.code, str(raised.value)) == INVALID_JSON[1:]
    # The target error is the built-in AttributeError, not a value error.
    with pytest.raises(AttributeError) as raised:
        native.apply_state_update('{"state": {"k": 3}, "state_update": [["a", {"k": 1}]]}')
    assert not isinstance(raised.value, ValueError)

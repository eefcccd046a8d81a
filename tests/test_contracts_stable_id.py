"""stable_id and stable_id_json: name-based UUIDs of canonical JSON lists."""

import json
import random
import uuid

import pytest

import marnivole._native as native

NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "vantelmoor")
INVALID_JSON = "MARNIVOLE_CONTRACT_INVALID_JSON"


def expected_id(values):
    text = json.dumps(values, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return str(uuid.uuid5(NAMESPACE, text))


def test_namespace():
    assert str(NAMESPACE) == "35d1c584-1c07-54a2-83d7-057b617123ac"


@pytest.mark.parametrize(
    "kind,parts,expected",
    [
        ("token", ["run-1", "step-a"], "69bb26b3-7362-585d-9a66-a044a0c248c5"),
        ("token", ("run-1", "step-a"), "69bb26b3-7362-585d-9a66-a044a0c248c5"),
        ("run", [], "bdb5cb84-0f23-53c0-a89d-a16562663aec"),
        ("run", (), "bdb5cb84-0f23-53c0-a89d-a16562663aec"),
    ],
)
def test_stable_id_known_values(kind, parts, expected):
    assert native.stable_id(kind, parts) == expected
    assert native.stable_id(kind=kind, parts=parts) == expected


def test_stable_id_matches_uuid5_of_canonical_text():
    rng = random.Random(5)
    alphabet = ["a", "Z", "0", '"', "\\", "/", "\n", "\t", "\x00", "\x0b", "\x1f", "\x7f", "é", "€", "😀", "\u2028", " "]
    for _ in range(300):
        kind = "".join(rng.choice(alphabet) for _ in range(rng.randrange(6)))
        parts = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(8))) for _ in range(rng.randrange(5))]
        assert native.stable_id(kind, parts) == expected_id([kind, *parts])


class Parts:
    """A sequence that is neither a list nor a tuple."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return ["run-1", "step-a"][i]


def test_stable_id_accepts_any_sequence_of_str():
    assert native.stable_id("token", Parts()) == "69bb26b3-7362-585d-9a66-a044a0c248c5"


@pytest.mark.parametrize(
    "args,kwargs,named",
    [
        (("token", "run-1"), {}, "parts"),
        (("token", ["a", 1]), {}, "parts"),
        (("token", 5), {}, "parts"),
        (("token", {"a"}), {}, "parts"),
        (("token", (p for p in ["a"])), {}, "parts"),
        (("token", ["\ud800"]), {}, "parts"),
        ((b"token", []), {}, "kind"),
        ((None, []), {}, "kind"),
        (("token",), {}, "parts"),
        (("token", [], []), {}, None),
        (("token",), {"part": []}, None),
    ],
)
def test_stable_id_argument_errors(args, kwargs, named):
    with pytest.raises(TypeError) as raised:
        native.stable_id(*args, **kwargs)
    assert not hasattr(raised.value, "code")
    if named is not None:
        assert named in str(raised.value)


@pytest.mark.parametrize(
    "text,values",
    [
        ("[]", []),
        ('["token","run-1","step-a"]', ["token", "run-1", "step-a"]),
        (' [ "token" ,\n "run-1", "step-a" ] ', ["token", "run-1", "step-a"]),
        ("[1]", [1]),
        ("[1.0]", [1.0]),
        ('[{"b":1,"a":2}]', [{"a": 2, "b": 1}]),
        ('[null,true,-5,"\\u00e9",[1,[2]]]', [None, True, -5, "é", [1, [2]]]),
    ],
)
def test_stable_id_json(text, values):
    assert native.stable_id_json(text) == expected_id(values)
    assert native.stable_id_json(payload_json=text) == expected_id(values)


def test_stable_id_json_distinguishes_numbers_and_ignores_key_order():
    assert native.stable_id_json("[1]") != native.stable_id_json("[1.0]")
    assert native.stable_id_json('[{"b":1,"a":2}]') == native.stable_id_json('[{"a":2,"b":1}]')
    assert native.stable_id_json("[]") == "c10191b9-923d-5ead-9646-e43d6a86dc56"


@pytest.mark.parametrize(
    "text,reason",
    [
        ("", "EOF while parsing a value at line 1 column 0"),
        ("{}", "invalid type: map, expected a sequence at line 1 column 0"),
        ('"run"', 'invalid type: string "run", expected a sequence at line 1 column 5'),
        ("5", "invalid type: integer `5`, expected a sequence at line 1 column 1"),
        ("null", "invalid type: null, expected a sequence at line 1 column 4"),
        ("[1,]", "trailing comma at line 1 column 4"),
        ("[1] 2", "trailing characters at line 1 column 5"),
        ("tru", "EOF while parsing a value at line 1 column 3"),
    ],
)
def test_stable_id_json_errors(text, reason):
    with pytest.raises(native.NativeContractValueError) as raised:
        native.stable_id_json(text)
    assert str(raised.value) == "invalid JSON contract payload: " + reason
    assert raised.value.code == INVALID_JSON

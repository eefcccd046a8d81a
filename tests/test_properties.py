"""Property and fuzz tests over every module function built so far.

Random texts, random JSON documents and mutations of valid requests must
never crash the interpreter; a function either answers (a `str`, or a `bool`
for the two predicates) or raises one of the failures its error mapping
documents (see sample_requests.check_failure). Answers are deterministic.

The runs are derandomized so that CI is reproducible. To search harder, set
MARNIVOLE_FUZZ_EXAMPLES (for example 20000): the tests then run that many
random examples each.
"""

import json
import math
import os
import uuid

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import marnivole._native as native
from support.sample_requests import INVALID, TEXT_FUNCTIONS, VALID, outcome

EXPLORE = int(os.environ.get("MARNIVOLE_FUZZ_EXAMPLES", "0"))


def fuzz(examples):
    return settings(
        max_examples=EXPLORE or examples,
        derandomize=not EXPLORE,
        deadline=None,
        database=None,
        suppress_health_check=list(HealthCheck),
    )


def same_outcome_twice(name, text):
    first = outcome(name, text)
    assert outcome(name, text) == first
    return first


# ---------------------------------------------------------------------------
# Strategies

surrogate_free = st.characters(blacklist_categories=("Cs",))
texts = st.text(surrogate_free, max_size=12)

# Text pieces that exercise the readers' edges: numbers at the limits of the
# integer and double ranges, escapes valid and broken, control characters.
NUMBER_TEXTS = [
    "0", "-0", "-0.0", "1", "-1", "01", "1.", ".5", "1e", "1e+", "-", "+1", "1E2", "0.1e-2", "1e309", "-1e309",
    "1e-400", "5e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "9223372036854775807",
    "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
    "18446744073709551616", "1" * 40, "0." + "0" * 40 + "1", "1e" + "9" * 25, "1e-" + "9" * 25,
    "123456789012345678901234567890e-10", "4294967296", "-4294967297", "1.0", "NaN", "Infinity", "-Infinity",
]
STRING_TEXTS = [
    '""', '"\\u0000"', '"\\ud83d\\ude00"', '"\\ud800"', '"\\udc00"', '"\\ud800\\u0041"', '"\\u12"', '"\\x"',
    '"\\/\\b\\f\\n\\r\\t\\"\\\\"', '"\x01"', '"\x7f"', '"\u2028"', '"<sid>0"', '"<sid>18446744073709551616"',
    '"entity.upsert"', '"entity.tombstone"', '"$and"', '"$or"', '"$in"', '"$contains"', '"$gt"', '"l2s"', '"s2l"',
    '"l2"', '"ip"', '"cosine"', '"many"', '"\xe9"', '"\U0001f600"',
]
OTHER_TOKENS = ["null", "true", "false", "tru", "nul", "[", "]", "{", "}", ",", ":", '"', "\\", " ", "\n", "\x00"]
TOKENS = NUMBER_TEXTS + STRING_TEXTS + OTHER_TOKENS

json_scalar_texts = st.one_of(
    st.sampled_from(NUMBER_TEXTS[:30] + STRING_TEXTS[:25] + ["null", "true", "false"]),
    st.integers().map(str),
    st.floats(allow_nan=False, allow_infinity=False).map(repr),
    texts.map(lambda s: json.dumps(s, ensure_ascii=False)),
    texts.map(json.dumps),
)


def _object_text(pairs):
    return "{" + ",".join(f"{json.dumps(k)}:{v}" for k, v in pairs) + "}"


KEYS = ["id", "type", "entity", "event_seq", "events", "state", "metadata", "where", "node_ids", "join_ids",
        "edges", "snapshot", "operation", "kind", "namespace", "records", "input", "direction", "pending"]

json_texts = st.recursive(
    json_scalar_texts,
    lambda children: st.one_of(
        st.lists(children, max_size=5).map(lambda items: "[" + ",".join(items) + "]"),
        st.lists(st.tuples(st.one_of(st.sampled_from(KEYS), texts), children), max_size=5).map(_object_text),
    ),
    max_leaves=25,
)


@st.composite
def edited(draw, base):
    """`base` with a few random text edits."""
    text = draw(base)
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, len(text)))
        operation = draw(st.sampled_from(["insert", "delete", "replace", "repeat"]))
        if operation == "insert":
            text = text[:at] + draw(st.one_of(st.sampled_from(TOKENS), texts)) + text[at:]
        elif operation == "delete":
            text = text[:at] + text[at + draw(st.integers(1, 8)):]
        elif operation == "replace" and at < len(text):
            text = text[:at] + draw(st.sampled_from(TOKENS)) + text[at + 1:]
        else:
            end = min(len(text), at + draw(st.integers(1, 16)))
            text = text[:end] + text[at:end] * draw(st.integers(1, 3)) + text[end:]
    return text


def _interesting_values(value, found):
    """Keys and scalars of a sample request, reused as replacement values."""
    if isinstance(value, dict):
        for key, item in value.items():
            found.add(key)
            _interesting_values(item, found)
    elif isinstance(value, list):
        for item in value:
            _interesting_values(item, found)
    elif value is not None and not isinstance(value, (bool, float)):
        found.add(value)
    return found


EDGE_INTEGERS = [0, 1, -1, 2, 7, 63, 64, 2**31, 2**53 + 1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64 - 1,
                 2**64, 10**30]
EDGE_FLOATS = [0.0, -0.0, 0.5, 1.0, -1.5, 1e16, 1e-7, 5e-324, 1.7976931348623157e308, 1e300]


def replacement_values(samples):
    scalars = st.one_of(
        st.none(), st.booleans(), st.sampled_from(EDGE_INTEGERS), st.sampled_from(EDGE_FLOATS),
        st.integers(-(2**65), 2**65), st.floats(allow_nan=False, allow_infinity=False), texts,
        st.sampled_from(sorted(samples, key=repr)) if samples else st.none(),
    )
    keys = sorted(k for k in samples if isinstance(k, str))
    key_values = st.one_of(st.sampled_from(keys), texts) if keys else texts
    return st.recursive(
        scalars,
        lambda children: st.lists(children, max_size=4) | st.dictionaries(key_values, children, max_size=4),
        max_leaves=12,
    )


def _paths(value, prefix=()):
    yield prefix
    if isinstance(value, dict):
        for key, item in value.items():
            yield from _paths(item, prefix + (key,))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            yield from _paths(item, prefix + (index,))


def _replace(value, path, new):
    if not path:
        return new
    head, rest = path[0], path[1:]
    if isinstance(value, dict):
        return {**value, head: _replace(value[head], rest, new)}
    return value[:head] + [_replace(value[head], rest, new)] + value[head + 1:]


def _delete(value, path):
    head, rest = path[0], path[1:]
    if rest:
        if isinstance(value, dict):
            return {**value, head: _delete(value[head], rest)}
        return value[:head] + [_delete(value[head], rest)] + value[head + 1:]
    if isinstance(value, dict):
        return {k: v for k, v in value.items() if k != head}
    return value[:head] + value[head + 1:]


@st.composite
def restructured(draw, name):
    """A sample request of `name` with some of its values replaced, deleted,
    duplicated or retyped, written with or without ASCII escapes."""
    request = json.loads(draw(st.sampled_from(VALID[name] + INVALID[name]).filter(_parses)))
    values = replacement_values(_interesting_values(request, set()))
    for _ in range(draw(st.integers(1, 3))):
        paths = list(_paths(request))
        path = draw(st.sampled_from(paths))
        operation = draw(st.sampled_from(["replace", "replace", "delete", "wrap", "unwrap"]))
        target = request
        for step in path:
            target = target[step]
        if operation == "delete" and path:
            request = _delete(request, path)
        elif operation == "wrap":
            request = _replace(request, path, [target])
        elif operation == "unwrap" and isinstance(target, (list, dict)) and target:
            inner = target[0] if isinstance(target, list) else next(iter(target.values()))
            request = _replace(request, path, inner)
        else:
            request = _replace(request, path, draw(values))
    text = json.dumps(request, ensure_ascii=draw(st.booleans()))
    # A lone surrogate read from an escape in a sample stays escaped.
    return text if text.isascii() or not _has_surrogate(text) else json.dumps(request)


def _has_surrogate(text):
    return any("\ud800" <= c <= "\udfff" for c in text)


def _parses(text):
    try:
        json.loads(text)
    except ValueError:
        return False
    return True


# ---------------------------------------------------------------------------
# Any text: an answer or a documented failure, the same each time


@pytest.mark.parametrize("name", TEXT_FUNCTIONS)
@fuzz(40)
@given(text=st.one_of(st.text(max_size=40).filter(lambda s: not _has_surrogate(s)),
                      json_texts, edited(json_texts)))
def test_any_text(name, text):
    same_outcome_twice(name, text)


@pytest.mark.parametrize("name", TEXT_FUNCTIONS)
@fuzz(50)
@given(data=st.data())
def test_mutated_requests(name, data):
    samples = st.sampled_from(VALID[name] + INVALID[name])
    text = data.draw(st.one_of(restructured(name), edited(samples)))
    same_outcome_twice(name, text)


@pytest.mark.parametrize("name", TEXT_FUNCTIONS)
def test_sample_requests(name):
    for text in VALID[name]:
        assert same_outcome_twice(name, text)[0] == "ok", text
    for text in INVALID[name]:
        assert same_outcome_twice(name, text)[0] == "error", text


@pytest.mark.parametrize("name", TEXT_FUNCTIONS)
@pytest.mark.parametrize(
    "text",
    [
        "[" * 100_000, "{" * 100_000, '{"a":' * 100_000, "[" * 127 + "]" * 127, "\x00", " " * 100_000,
        "1" * 100_000, "-" + "0" * 100_000, "1e" + "9" * 100_000, '"' + "\\u0041" * 20_000 + '"',
        '"' + "\\" * 100_001 + '"', "[" + "0," * 50_000 + "0]", "\ufeff{}", "{}\x00", "[1e400]",
    ],
    ids=lambda text: repr(text[:12]) + f"x{len(text)}",
)
def test_extreme_texts(name, text):
    same_outcome_twice(name, text)


# ---------------------------------------------------------------------------
# canonical_json


def _exact_number(significand, exponent, negative):
    return f"{'-' if negative else ''}{significand}e{exponent}"


# Documents whose doubles the reader reads exactly, and whose canonical texts
# it reads exactly too: at most 15 significant digits and a decimal exponent
# within 22 once trailing zeros are moved into the exponent (250e22 is read
# exactly, but its canonical text 2.5e+24 is not). Integers stay within 64
# bits so they are not turned into doubles.
exact_numbers = st.one_of(
    st.builds(_exact_number, st.integers(0, 10**15 - 1).filter(lambda s: s % 10), st.integers(-22, 22),
              st.booleans()),
    st.builds(lambda whole, digits: f"{whole}.{digits}", st.integers(-999, 999), st.integers(0, 999_999_999_999)),
    st.integers(-(2**63), 2**64 - 1).map(str),
)
exact_scalars = st.one_of(
    exact_numbers, st.sampled_from(["null", "true", "false", "-0", "0.0", "-0.0", "0e5", '""', '"\\u0000"', '"\\ud83d\\ude00"', '"\\/\\b\\f\\n\\r\\t\\"\\\\"']),
    texts.map(lambda s: json.dumps(s, ensure_ascii=False)), texts.map(json.dumps),
)
exact_documents = st.recursive(
    exact_scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=5).map(lambda items: " [ " + " ,\n".join(items) + "]"),
        st.lists(st.tuples(texts, children), max_size=5).map(_object_text),
    ),
    max_leaves=30,
)


@fuzz(400)
@given(exact_documents)
def test_canonical_json_is_a_fixed_point(text):
    canonical = native.canonical_json(text)
    assert native.canonical_json(canonical) == canonical
    # The same values as Python reads them (the doubles here read exactly;
    # "-0" is read as the double -0.0).
    original = json.loads(text, parse_int=lambda digits: -0.0 if digits == "-0" else int(digits))
    assert _same_value(json.loads(canonical), original)


def _same_value(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(_same_value(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(_same_value, a, b))
    if isinstance(a, float) or isinstance(b, float):
        return float(a) == float(b) and math.copysign(1, float(a)) == math.copysign(1, float(b))
    return type(a) is type(b) and a == b


@fuzz(200)
@given(json_texts)
def test_canonical_json_of_any_document(text):
    result = outcome("canonical_json", text)
    if result[0] == "ok":
        canonical = result[1]
        # Any double may move to a neighbour once on reading; the shape and
        # everything else stays.
        again = native.canonical_json(canonical)
        assert _shape(json.loads(again)) == _shape(json.loads(canonical))


def _shape(value):
    if isinstance(value, dict):
        return {k: _shape(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_shape(v) for v in value]
    return type(value).__name__


# ---------------------------------------------------------------------------
# stable_id: any arguments


class Sequence:
    def __init__(self, items, length=None, fail_at=None):
        self.items, self.length, self.fail_at = items, length, fail_at

    def __len__(self):
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, index):
        if index == self.fail_at:
            raise RuntimeError("item refused")
        return self.items[index]


class Text(str):
    pass


argument_values = st.one_of(
    texts, texts.map(Text), st.none(), st.integers(), st.binary(max_size=4), st.floats(),
    st.just("\ud800"), st.just(object()),
)
parts_values = st.one_of(
    st.lists(argument_values, max_size=4),
    st.lists(argument_values, max_size=4).map(tuple),
    st.builds(Sequence, st.lists(argument_values, max_size=4), st.none() | st.integers(0, 6),
              st.none() | st.integers(0, 4)),
    argument_values, st.sets(texts, max_size=3), st.dictionaries(texts, texts, max_size=3),
)

STABLE_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "vantelmoor")


@fuzz(400)
@given(argument_values, parts_values)
def test_stable_id_any_arguments(kind, parts):
    try:
        answer = native.stable_id(kind, parts)
    except TypeError as error:
        assert type(error) is TypeError and not hasattr(error, "code")
        assert "'kind'" in str(error) or "'parts'" in str(error)
        return
    assert type(kind) in (str, Text)
    items = [parts[i] for i in range(len(parts))]
    assert all(type(item) in (str, Text) for item in items)
    name = json.dumps([kind, *items], ensure_ascii=False, separators=(",", ":"))
    assert answer == str(uuid.uuid5(STABLE_NAMESPACE, name))
    assert answer == native.stable_id(kind, parts)
    assert answer == native.stable_id_json(name)

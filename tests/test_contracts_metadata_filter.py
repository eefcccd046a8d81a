"""metadata_filter_matches and normalize_metadata_filter: the `where` language."""

import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import marnivole._native as native

V = native.NativeContractValueError
T = native.NativeContractTypeError
ABSENT = object()


def where_type(name):
    return (T, "MARNIVOLE_CONTRACT_METADATA_FILTER_WHERE_TYPE", f"where must be a dict or None, got {name}")


def clauses_type(op, name):
    return (T, "MARNIVOLE_CONTRACT_METADATA_FILTER_LOGICAL_CLAUSES_TYPE",
            f'logical operator "{op}" requires an iterable clause list, got {name}')


def unsupported(quoted):
    return (V, "MARNIVOLE_CONTRACT_METADATA_FILTER_UNSUPPORTED_OPERATOR", f"Unsupported where operator: {quoted}")


# (metadata, where, expected: bool or (class, code, message))
CASES = [
    # Falsy filters match; truthy non-dicts are refused by type name.
    ({}, ABSENT, True),
    ({}, {}, True),
    ({}, None, True),
    ({}, 0, True),
    ({}, 0.0, True),
    ({}, "", True),
    ({}, [], True),
    ({}, False, True),
    ({}, "x", where_type("str")),
    ({}, [{"a": 1}], where_type("list")),
    ({}, 1.5, where_type("float")),
    ({}, 2, where_type("int")),
    ({}, -1, where_type("int")),
    ({}, True, where_type("bool")),
    # Implicit equality with Python semantics; absent fields read as None.
    ({"a": 1}, {"a": True}, True),
    ({"a": 1}, {"a": 1.0}, True),
    ({"a": 1}, {"a": "1"}, False),
    ({"a": [1, 2]}, {"a": [1, 2.0]}, True),
    ({"a": {"x": 1, "y": 2}}, {"a": {"y": 2, "x": 1}}, True),
    ({"a": 1}, {"b": {"$ne": 1}}, False),
    ({"a": 1}, {"b": None}, True),
    ({"a": 1}, {"b": {}}, False),
    ({"a": 1, "b": 2}, {"a": 1, "b": 3}, False),
    ({"$x": 1}, {"$x": 1}, True),
    # Ordering operators; incomparable pairs fail without error.
    ({"a": "x"}, {"a": {"$gt": 1}}, False),
    ({"a": 2}, {"a": {"$gt": 1}}, True),
    ({"a": 2}, {"a": {"$gte": 2.0}}, True),
    ({"a": 2}, {"a": {"$lt": 2}}, False),
    ({"a": 2}, {"a": {"$lte": 2}}, True),
    ({"a": "b"}, {"a": {"$gt": "ab"}}, True),
    ({"a": True}, {"a": {"$gt": 0.5}}, True),
    ({"a": None}, {"a": {"$lte": None}}, False),
    ({"a": {}}, {"a": {"$gte": {}}}, False),
    ({"a": [1, "a"]}, {"a": {"$lt": [1, 2]}}, False),
    ({"a": [1, "a"]}, {"a": {"$lt": [2, 3]}}, True),
    ({"a": 2}, {"a": {"$gt": 1, "$lt": 3}}, True),
    ({"a": 2}, {"a": {"$eq": 2, "$ne": 2}}, False),
    # Unknown operators are reported only when reached.
    ({"a": 1}, {"a": {"$foo": 1}}, unsupported('"$foo"')),
    ({}, {"a": {"$foo": 1}}, False),
    ({"a": 1}, {"a": {"$ne": 1, "$foo": 2}}, False),
    ({"a": 1}, {"a": {"x": 1, "$eq": 1}}, unsupported('"x"')),
    ({"a": 1}, {"a": {'$q"\\\x1b': 1}}, unsupported('"$q\\"\\\\\\u{1b}"')),
    ({"a": 1}, {"a": {"$": 1}}, unsupported('"$"')),
    ({"a": 1}, {"a": {"": 1, "b": 2}}, False),
    # Logical operators.
    ({}, {"$and": []}, True),
    ({}, {"$and": None}, True),
    ({}, {"$and": False}, True),
    ({}, {"$and": {}}, True),
    ({}, {"$or": []}, False),
    ({}, {"$or": None}, False),
    ({}, {"$or": 0}, False),
    ({}, {"$or": 5}, clauses_type("$or", "int")),
    ({}, {"$and": True}, clauses_type("$and", "bool")),
    ({}, {"$and": 2.5}, clauses_type("$and", "float")),
    ({}, {"$and": "ab"}, where_type("str")),
    ({}, {"$and": {"a": 1}}, where_type("dict")),
    ({}, {"$and": [None, 0, "", [], {}]}, True),
    ({}, {"$and": [1]}, where_type("int")),
    ({"a": 1}, {"$or": [{"a": 2}, {"a": 1}]}, True),
    ({"a": 1}, {"$or": [{"a": 1}, "bad"]}, True),
    ({"a": 1}, {"$and": [{"a": 2}, "bad"]}, False),
    ({"a": 1}, {"$or": [{"a": 2}, {"$and": [{"a": 1}, {"b": None}]}]}, True),
    ({"a": 1}, {"a": 2, "$or": 5}, False),
    ({"a": 1}, {"a": 1, "$or": 5}, clauses_type("$or", "int")),
    # $in / $nin over lists and scalars.
    ({"a": [1, 2]}, {"a": {"$in": [2, 3]}}, True),
    ({"a": []}, {"a": {"$in": [1]}}, False),
    ({"a": 1}, {"a": {"$in": 1}}, True),
    ({"a": 1}, {"a": {"$in": [0, 1.0]}}, True),
    ({"a": [1, 2]}, {"a": {"$in": 2}}, True),
    ({"a": "x"}, {"a": {"$in": "xy"}}, False),
    ({"a": []}, {"a": {"$nin": [1]}}, True),
    ({"a": [1, 2]}, {"a": {"$nin": [2, 3]}}, False),
    ({"a": 3}, {"a": {"$nin": [1, 2]}}, True),
    ({"a": [1]}, {"a": {"$nin": 2}}, True),
    ({"a": 1}, {"a": {"$nin": 1}}, False),
    ({}, {"a": {"$nin": [1]}}, False),
    # $contains uses Python's str() of the operand on strings.
    ({"a": "abc5"}, {"a": {"$contains": 5}}, True),
    ({"a": "a None b"}, {"a": {"$contains": None}}, True),
    ({"a": "x True"}, {"a": {"$contains": True}}, True),
    ({"a": "v=1.0"}, {"a": {"$contains": 1.0}}, True),
    ({"a": "[1, 'a']"}, {"a": {"$contains": [1, "a"]}}, True),
    ({"a": "{'k': None, 'q': 'it\\'s'}"}, {"a": {"$contains": {"k": None, "q": "it's"}}}, True),
    ({"a": "abc"}, {"a": {"$contains": ""}}, True),
    ({"a": [1, 2]}, {"a": {"$contains": 2.0}}, True),
    ({"a": [1, 2]}, {"a": {"$contains": 3}}, False),
    ({"a": 12}, {"a": {"$contains": 1}}, False),
]


def request_text(metadata, where):
    request = {"metadata": metadata}
    if where is not ABSENT:
        request["where"] = where
    return json.dumps(request)


@pytest.mark.parametrize("metadata,where,expected", CASES)
def test_matches(metadata, where, expected):
    text = request_text(metadata, where)
    if isinstance(expected, bool):
        assert native.metadata_filter_matches(text) is expected
    else:
        cls, code, message = expected
        with pytest.raises(cls) as raised:
            native.metadata_filter_matches(text)
        assert type(raised.value) is cls
        assert raised.value.code == code
        assert str(raised.value) == message


# Raw request texts: request shape errors and reading rules.
@pytest.mark.parametrize(
    "text,expected",
    [
        ('{"where": {}}', (V, "MARNIVOLE_CONTRACT_METADATA_FILTER_METADATA_MISSING", "metadata-filter request requires metadata")),
        ('{"metadata": null}', (V, "MARNIVOLE_CONTRACT_METADATA_FILTER_METADATA_TYPE", "metadata-filter metadata must be a JSON object")),
        ('{"metadata": null, "where": 5}', (V, "MARNIVOLE_CONTRACT_METADATA_FILTER_METADATA_TYPE", "metadata-filter metadata must be a JSON object")),
        ("[]", (V, "MARNIVOLE_CONTRACT_METADATA_FILTER_REQUEST_TYPE", "metadata-filter request must be a JSON object")),
        ('{"metadata": {}} {}', (V, "MARNIVOLE_CONTRACT_INVALID_JSON", "invalid JSON contract payload: trailing characters at line 1 column 18")),
        ('{"metadata": {"a": 1, "a": 2}, "where": {"a": 2}}', True),
        ('{"metadata": {"a": 1}, "where": {"a": 1, "a": 3}}', False),
        ('{"metadata": {}, "where": {}, "other": [1]}', True),
    ],
)
def test_matches_raw_requests(text, expected):
    if isinstance(expected, bool):
        assert native.metadata_filter_matches(text) is expected
    else:
        cls, code, message = expected
        with pytest.raises(cls) as raised:
            native.metadata_filter_matches(text)
        assert type(raised.value) is cls and raised.value.code == code and str(raised.value) == message


def test_matches_wide_metadata():
    metadata = {f"k{i}": i for i in range(20000)}
    where = {"$and": [{f"k{i}": {"$gte": i}} for i in range(0, 20000, 7)]}
    assert native.metadata_filter_matches(json.dumps({"metadata": metadata, "where": where})) is True
    where["$and"].append({"k19999": {"$lt": 0}})
    assert native.metadata_filter_matches(json.dumps({"metadata": metadata, "where": where})) is False


# $in and $nin between two lists against their definition: some pair of
# items is equal. Equality is Python's ==, except that an integer meets a
# double as the double it rounds to (2**53 + 1 == 2.0**53 here).
def python_equals(a, b):
    numbers = (bool, int, float)
    if isinstance(a, numbers) and isinstance(b, numbers):
        if isinstance(a, float) or isinstance(b, float):
            return float(a) == float(b)
        return a == b
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(python_equals(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(python_equals(a[k], b[k]) for k in a)
    return a == b


# Each example draws its numbers near one base, as integers and as the
# doubles they round to, so that integers beyond 2**53 meet the doubles of
# their rounding class; with the values where bool, int and float meet, and
# strings whose keys would run into each other without their lengths.
OTHERS = [None, True, False, 0, 1, -0.0, 1.0, 0.5, "", "a", "1", "True", "as", "c", "sc"]
BASES = [0, 2**53, 2**63, -2**63 + 2, 2**64 - 3]


def lists_near(base):
    numbers = st.builds(lambda offset, as_float: float(base + offset) if as_float else base + offset,
                        st.integers(-2, 2), st.booleans())
    scalars = numbers | numbers | st.sampled_from(OTHERS)
    items = scalars | st.recursive(scalars, lambda inner: st.lists(inner, max_size=3) | st.dictionaries(
        st.sampled_from(["a", "b", "as"]), inner, max_size=2), max_leaves=4)
    return st.tuples(st.lists(items, min_size=1, max_size=5), st.lists(items, min_size=1, max_size=5))


@settings(max_examples=300, derandomize=True, deadline=None, database=None,
          suppress_health_check=list(HealthCheck))
@given(lists=st.sampled_from(BASES).flatmap(lists_near), field_pad=st.integers(9, 14),
       operand_pad=st.integers(9, 14))
def test_in_and_nin_between_lists(lists, field_pad, operand_pad):
    # Strings unequal to everything else make both lists long enough to be
    # matched by key rather than pair by pair.
    field = [f"f{i}" for i in range(field_pad)] + lists[0]
    operand = lists[1] + [f"o{i}" for i in range(operand_pad)]
    shared = any(python_equals(a, b) for a in field for b in operand)
    for name, expected in (("$in", shared), ("$nin", not shared)):
        text = json.dumps({"metadata": {"a": field}, "where": {"a": {name: operand}}})
        assert native.metadata_filter_matches(text) is expected


@pytest.mark.parametrize(
    "text,expected",
    [
        ('{"where": {"$bad": 1}, "metadata": {"b": 1, "a": 2}}', '{"metadata":{"a":2,"b":1},"where":{"$bad":1}}'),
        ('{"metadata": {}, "x": [true, 1.0], "where": "not examined"}', '{"metadata":{},"where":"not examined","x":[true,1.0]}'),
        ('{"metadata": {"\\u00e9": "\\u00e9"}}', '{"metadata":{"é":"é"}}'),
        ('{"metadata": null}', (V, "MARNIVOLE_CONTRACT_METADATA_FILTER_METADATA_TYPE", "metadata-filter metadata must be a JSON object")),
        ('{"where": null}', (V, "MARNIVOLE_CONTRACT_METADATA_FILTER_METADATA_MISSING", "metadata-filter request requires metadata")),
        ("5", (V, "MARNIVOLE_CONTRACT_METADATA_FILTER_REQUEST_TYPE", "metadata-filter request must be a JSON object")),
        ("{", (V, "MARNIVOLE_CONTRACT_INVALID_JSON", "invalid JSON contract payload: EOF while parsing an object at line 1 column 1")),
    ],
)
def test_normalize(text, expected):
    if isinstance(expected, str):
        assert native.normalize_metadata_filter(text) == expected
    else:
        cls, code, message = expected
        with pytest.raises(cls) as raised:
            native.normalize_metadata_filter(text)
        assert type(raised.value) is cls and raised.value.code == code and str(raised.value) == message

"""store_memory_read_json: a fresh in-memory store per call, built from the
request's snapshot, answering one read."""

import json
import math
import struct

import pytest

import marnivole._native as native

INVALID_JSON = "MARNIVOLE_STORE_INVALID_JSON"
INVALID_PAYLOAD = "MARNIVOLE_STORE_INVALID_PAYLOAD"
OPERATION_FAILED = "MARNIVOLE_STORE_OPERATION_FAILED"


def read(snapshot, operation):
    return native.store_memory_read_json(json.dumps({"snapshot": snapshot, "operation": operation}))


def read_json(snapshot, operation):
    return json.loads(read(snapshot, operation))


def failure(payload):
    with pytest.raises(native.NativeStoreValueError) as caught:
        native.store_memory_read_json(payload)
    error = caught.value
    assert isinstance(error, ValueError)
    assert len(error.args) == 1 and error.args[0] == str(error)
    return error.code, str(error)


def float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# ---- empty snapshot ----------------------------------------------------------------


@pytest.mark.parametrize(
    "operation, answer",
    [
        ({"kind": "graph_record", "namespace": "n", "id": "r1"}, "null"),
        ({"kind": "graph_records", "namespace": "n"}, "[]"),
        ({"kind": "named_projections", "namespace": "n"}, "[]"),
        ({"kind": "named_projection", "namespace": "n", "key": "k"}, "null"),
        ({"kind": "latest_event_seq", "namespace": "n"}, "0"),
        ({"kind": "replay_events", "namespace": "n", "after_seq": 0, "limit": 3}, "[]"),
        ({"kind": "replay_cursor", "namespace": "n", "consumer": "c"}, '{"namespace":"n","consumer":"c","last_seq":0}'),
    ],
)
def test_empty_snapshot_answers(operation, answer):
    assert read({}, operation) == answer


def test_array_forms_read_like_object_forms():
    assert native.store_memory_read_json('[{}, ["graph_record", "n", "r1"]]') == read(
        {}, {"kind": "graph_record", "namespace": "n", "id": "r1"}
    )


def test_keyword_argument_and_type_errors():
    payload = '{"snapshot": {}, "operation": {"kind": "latest_event_seq", "namespace": "n"}}'
    assert native.store_memory_read_json(payload_json=payload) == "0"
    with pytest.raises(TypeError, match="payload_json"):
        native.store_memory_read_json(payload.encode())
    with pytest.raises(TypeError):
        native.store_memory_read_json()
    with pytest.raises(TypeError):
        native.store_memory_read_json(payload, payload)


# ---- failures and their codes -------------------------------------------------------

OPERATIONS_WITH_EMPTY_NAMESPACE = [
    ["graph_record", "", "r"],
    ["graph_records", ""],
    ["vector_query", "", [1.0], 1],
    ["replay_events", "", 0, 1],
    ["replay_cursor", "", "c"],
    ["latest_event_seq", ""],
    ["named_projection", "", "k"],
    ["named_projections", ""],
]


@pytest.mark.parametrize("operation", OPERATIONS_WITH_EMPTY_NAMESPACE)
def test_empty_namespace_operation_fails(operation):
    assert failure(json.dumps([{}, operation])) == (OPERATION_FAILED, "namespace must not be empty")


@pytest.mark.parametrize(
    "snapshot, message",
    [
        ({"records": [["", "r"]]}, "namespace must not be empty"),
        ({"events": [["", 1, "e", "k", "i", "op", None]]}, "namespace must not be empty"),
        ({"cursors": [["", "c", 1]]}, "namespace must not be empty"),
        ({"projections": [["", "k", {}, 1, 1, 1, "ready", 0]]}, "namespace must not be empty"),
        ({"records": [["n", ""]]}, "graph record id must not be empty"),
        ({"records": [{"namespace": "n", "id": "r", "embedding": [1, 1e39]}]}, "vector contains a non-finite value"),
        (
            {"events": [["n", 1, "a", "k", "i", "op", None], ["n", 1, "b", "k", "i", "op", None]]},
            'restored event sequence for namespace "n" must be positive and strictly increasing; got 1',
        ),
        (
            {"events": [["n", 2, "a", "k", "i", "op", None], ["n", 1, "b", "k", "i", "op", None]]},
            'restored event sequence for namespace "n" must be positive and strictly increasing; got 1',
        ),
        (
            {"events": [["q\"s", 0, "a", "k", "i", "op", None]]},
            'restored event sequence for namespace "q\\"s" must be positive and strictly increasing; got 0',
        ),
        (
            {"events": [["n", 1, "a", "k", "i", "op", None], ["n", 2, "a", "k", "i", "op", None]]},
            'restored event id "a" is duplicated in namespace "n"',
        ),
        (
            {"projections": [["n", "k", {}, 1, 1, 1, "r", 0], ["n", "k", {}, 2, 2, 1, "r", 0]]},
            'restored named projection key "k" is duplicated in namespace "n"',
        ),
    ],
)
def test_snapshot_failures(snapshot, message):
    payload = json.dumps({"snapshot": snapshot, "operation": ["latest_event_seq", "n"]})
    assert failure(payload) == (INVALID_PAYLOAD, message)


@pytest.mark.parametrize("text", ["", "   ", "{", "[1,]", '{"snapshot": {}} trailing', "nul"])
def test_text_that_is_not_json(text):
    code, message = failure(text)
    assert code == INVALID_JSON
    assert message.startswith("invalid JSON: ")
    assert " at line " in message


def test_empty_text_message():
    assert failure("") == (INVALID_JSON, "invalid JSON: EOF while parsing a value at line 1 column 0")


KINDS = (
    "one of `graph_record`, `graph_records`, `vector_query`, `replay_events`, `replay_cursor`, "
    "`latest_event_seq`, `named_projection`, `named_projections`"
)


@pytest.mark.parametrize(
    "request_value, message",
    [
        ({"snapshot": {}}, "missing field `operation`"),
        (
            {"snapshot": {}, "operation": ["latest_event_seq", "n"], "x": 1},
            "unknown field `x`, expected `snapshot` or `operation`",
        ),
        ({"snapshot": {}, "operation": {"kind": "graph_record", "namespace": "n"}}, "missing field `id`"),
        (
            {"snapshot": {}, "operation": {"kind": "Graph_record", "namespace": "n", "id": "r"}},
            "unknown variant `Graph_record`, expected " + KINDS,
        ),
        (
            {"snapshot": {}, "operation": {"kind": "vector_query", "namespace": "n", "embedding": [1], "limit": 1, "metric": None}},
            "invalid type: null, expected string or map",
        ),
        (
            {"snapshot": {}, "operation": {"kind": "vector_query", "namespace": "n", "embedding": [1], "limit": 1, "metric": "dot"}},
            "unknown variant `dot`, expected one of `cosine`, `l2`, `ip`",
        ),
        (
            {"snapshot": {}, "operation": {"kind": "replay_events", "namespace": "n", "after_seq": 0, "limit": -1}},
            "invalid value: integer `-1`, expected usize",
        ),
        (
            {"snapshot": {}, "operation": {"kind": "replay_events", "namespace": "n", "after_seq": 0, "limit": 2.0}},
            "invalid type: floating point `2.0`, expected usize",
        ),
        (
            {"snapshot": {"events": [["n", "1", "e", "k", "i", "op", None]]}, "operation": ["latest_event_seq", "n"]},
            'invalid type: string "1", expected i64',
        ),
        (
            {"snapshot": {"events": [{"namespace": "n", "seq": 1, "event_id": "e", "entity_kind": "k", "entity_id": "i", "op": "o"}]},
             "operation": ["latest_event_seq", "n"]},
            "missing field `payload`",
        ),
        (
            {"snapshot": {"records": [{"namespace": "n", "id": "r", "metadata": None}]}, "operation": ["latest_event_seq", "n"]},
            "invalid type: null, expected a map",
        ),
        ({"snapshot": {"records": [["n"]]}, "operation": ["latest_event_seq", "n"]},
         "invalid length 1, expected struct SnapshotRecord with 5 elements"),
        ({"snapshot": {"records": None}, "operation": ["latest_event_seq", "n"]}, "invalid type: null, expected a sequence"),
        ({"snapshot": {}, "operation": []}, "missing field `kind`"),
        ({"snapshot": {}, "operation": ["graph_record", "n"]},
         "invalid length 1, expected struct variant StoreOperation::GraphRecord with 2 elements"),
        ({"snapshot": {}, "operation": ["latest_event_seq", "n", "x"]}, "invalid length 2, expected 1 element in sequence"),
        ({"snapshot": [[], [], [], [], []], "operation": ["latest_event_seq", "n"]},
         "invalid length 5, expected fewer elements in array"),
        ({"snapshot": {}, "operation": "latest_event_seq"},
         'invalid type: string "latest_event_seq", expected internally tagged enum StoreOperation'),
    ],
)
def test_request_shape_errors(request_value, message):
    assert failure(json.dumps(request_value)) == (INVALID_PAYLOAD, "invalid store payload: " + message)


def test_missing_snapshot_message_prefix():
    code, message = failure('{"operation": ["latest_event_seq", "n"]}')
    assert code == INVALID_PAYLOAD
    assert message.startswith("invalid store payload: ")


# ---- graph records and vector queries ------------------------------------------------------


def test_later_record_takes_earlier_position():
    snapshot = {
        "records": [
            {"namespace": "n", "id": "b", "document": "first"},
            ["n", "a"],
            {"namespace": "n", "id": "b", "document": "second", "metadata": {"k": 1}},
        ]
    }
    records = read_json(snapshot, ["graph_records", "n"])
    assert [r["id"] for r in records] == ["b", "a"]
    assert records[0] == {"id": "b", "document": "second", "metadata": {"k": 1}, "embedding": None}
    assert list(records[0]) == ["id", "document", "metadata", "embedding"]


def test_embedding_widening_text():
    answer = read({"records": [["n", "r", None, {}, [0.1, 0.5, 1, -0.0]]]}, ["graph_record", "n", "r"])
    assert answer == '{"id":"r","document":null,"metadata":{},"embedding":[0.10000000149011612,0.5,1.0,-0.0]}'


def test_metadata_filter_is_strict():
    snapshot = {
        "records": [
            ["n", "int", None, {"a": 1}],
            ["n", "float", None, {"a": 1.0}],
            ["n", "bool", None, {"a": True}],
            ["n", "text", None, {"a": "1"}],
        ]
    }
    assert [r["id"] for r in read_json(snapshot, {"kind": "graph_records", "namespace": "n", "metadata": {"a": 1}})] == ["int"]
    assert [r["id"] for r in read_json(snapshot, ["graph_records", "n", {"a": 1.0}])] == ["float"]


def test_vector_query_cosine_other_dimension_gets_two():
    snapshot = {"records": [["n", "same", None, {}, [1, 0]], ["n", "odd", None, {}, [1, 0, 0]], ["n", "none"]]}
    matches = read_json(snapshot, ["vector_query", "n", [1, 0], 10])
    assert [(m["record"]["id"], m["distance"]) for m in matches] == [("same", 0.0), ("odd", 2.0)]
    assert list(matches[0]) == ["record", "distance"]
    assert '"distance":2.0' in read(snapshot, ["vector_query", "n", [1, 0], 10])


def test_vector_query_l2_other_dimension_fails():
    snapshot = {"records": [["n", "same", None, {}, [1, 0]], ["n", "odd", None, {"skip": True}, [1, 0, 0]]]}
    operation = {"kind": "vector_query", "namespace": "n", "embedding": [1, 0], "limit": 10, "metric": {"l2": None}}
    assert failure(json.dumps({"snapshot": snapshot, "operation": operation})) == (
        OPERATION_FAILED,
        "vector dimension mismatch: expected 2, got 3",
    )
    operation["metadata"] = {"skip": False}
    assert read_json(snapshot, operation) == []


def test_vector_query_non_finite_query_fails():
    for metric in ("cosine", "l2", "ip"):
        assert failure(json.dumps([{}, ["vector_query", "n", [1e39], 1, {}, metric]])) == (
            OPERATION_FAILED,
            "vector contains a non-finite value",
        )


def test_vector_query_ties_and_negative_zero():
    snapshot = {
        "records": [
            ["n", "pos", None, {}, [-0.0, -1]],  # products -0, -0: sum -0.0, negated +0.0
            ["n", "neg1", None, {}, [0, 1]],  # products +0, +0: sum +0.0, negated -0.0
            ["n", "neg2", None, {}, [0, 2]],
        ]
    }
    answer = read(snapshot, ["vector_query", "n", [1, 0], 3, {}, "ip"])
    matches = json.loads(answer)
    assert [m["record"]["id"] for m in matches] == ["neg1", "neg2", "pos"]
    assert answer.count('"distance":-0.0') == 2 and answer.endswith('"distance":0.0}]')


def test_vector_query_matches_the_formulas():
    rows = [[float32(x) for x in (0.3, -1.25, 2.0)], [float32(x) for x in (0.1, 0.2, 0.3)], [float32(x) for x in (-5, 4, 1e-3)]]
    query = [float32(x) for x in (0.7, 0.1, -0.2)]
    snapshot = {"records": [["n", f"r{i}", None, {}, row] for i, row in enumerate(rows)]}

    # Sums in index order, plain additions (Python's sum() may compensate).
    def ordered_sum(terms, start):
        total = start
        for term in terms:
            total += term
        return total

    def cosine(q, c):
        dot = ordered_sum((a * b for a, b in zip(q, c)), 0.0)
        return 1.0 - dot / (math.sqrt(ordered_sum((a * a for a in q), 0.0)) * math.sqrt(ordered_sum((b * b for b in c), 0.0)))

    def l2(q, c):
        return math.sqrt(ordered_sum(((a - b) * (a - b) for a, b in zip(q, c)), -0.0))

    def ip(q, c):
        return -ordered_sum((a * b for a, b in zip(q, c)), -0.0)

    for metric, formula in (("cosine", cosine), ("l2", l2), ("ip", ip)):
        expected = sorted(((formula(query, row), i) for i, row in enumerate(rows)))
        matches = read_json(snapshot, ["vector_query", "n", query, 3, {}, metric])
        assert [(m["distance"], int(m["record"]["id"][1:])) for m in matches] == expected


def test_vector_query_limit():
    snapshot = {"records": [["n", f"r{i}", None, {}, [float(i % 4)]] for i in range(20)]}
    assert read_json(snapshot, ["vector_query", "n", [0], 0, {}, "l2"]) == []
    ids = [m["record"]["id"] for m in read_json(snapshot, ["vector_query", "n", [0], 6, {}, "l2"])]
    assert ids == ["r0", "r4", "r8", "r12", "r16", "r1"]


# ---- events, cursors, projections --------------------------------------------------------


EVENT_SNAPSHOT = {
    "events": [
        ["n", 1, "e1", "doc", "d1", "upsert", {"b": 1, "a": 2}],
        {"namespace": "m", "seq": 5, "event_id": "e1", "entity_kind": "doc", "entity_id": "d2", "op": "DELETE", "payload": None},
        ["n", 4, "e2", "doc", "d1", "patch", [1]],
    ],
    "cursors": [["n", "c", 1], ["n", "c", 9], ["n", "", -2]],
    "projections": [["n", "b", {"z": 0}, 4, 4, 1, "ready", 1000], ["n", "B", {}, 1, 0, 1, "stale", 5]],
}


def test_replay_events():
    events = read_json(EVENT_SNAPSHOT, ["replay_events", "n", -1, 10])
    assert [e["seq"] for e in events] == [1, 4]
    assert list(events[0]) == ["namespace", "seq", "event_id", "entity_kind", "entity_id", "op", "payload"]
    assert read(EVENT_SNAPSHOT, ["replay_events", "n", 0, 1]).endswith('"payload":{"b":1,"a":2}}]')
    assert [e["seq"] for e in read_json(EVENT_SNAPSHOT, ["replay_events", "n", 1, 10])] == [4]
    assert read_json(EVENT_SNAPSHOT, ["replay_events", "n", 0, 0]) == []
    assert read_json(EVENT_SNAPSHOT, ["replay_events", "m", 0, 5])[0]["payload"] is None
    assert read(EVENT_SNAPSHOT, ["latest_event_seq", "n"]) == "4"
    assert read(EVENT_SNAPSHOT, ["latest_event_seq", "m"]) == "5"


def test_cursors_later_wins_and_unchecked():
    assert read(EVENT_SNAPSHOT, ["replay_cursor", "n", "c"]) == '{"namespace":"n","consumer":"c","last_seq":9}'
    assert read_json(EVENT_SNAPSHOT, ["replay_cursor", "n", ""])["last_seq"] == -2
    assert read_json(EVENT_SNAPSHOT, ["replay_cursor", "m", "c"])["last_seq"] == 0


def test_projections_in_byte_order():
    projections = read_json(EVENT_SNAPSHOT, ["named_projections", "n"])
    assert [p["key"] for p in projections] == ["B", "b"]
    assert read(EVENT_SNAPSHOT, ["named_projection", "n", "b"]) == (
        '{"namespace":"n","key":"b","payload":{"z":0},"last_authoritative_seq":4,"last_materialized_seq":4,'
        '"projection_schema_version":1,"materialization_status":"ready","updated_at_ms":1000}'
    )
    assert read(EVENT_SNAPSHOT, ["named_projection", "n", "x"]) == "null"


def test_same_request_same_answer_and_nothing_survives():
    payload = json.dumps({"snapshot": EVENT_SNAPSHOT, "operation": ["named_projections", "n"]})
    assert native.store_memory_read_json(payload) == native.store_memory_read_json(payload)
    assert read({}, ["named_projections", "n"]) == "[]"
    assert read({}, ["latest_event_seq", "n"]) == "0"


def test_repeated_key_keeps_last_value():
    payload = '{"snapshot": {}, "operation": {"kind": "replay_cursor", "namespace": "x", "consumer": "c", "namespace": "n"}}'
    assert native.store_memory_read_json(payload) == '{"namespace":"n","consumer":"c","last_seq":0}'


def test_non_ascii_text_is_written_as_utf8():
    answer = read({"records": [["n", "é", "ü\u2028", {"k": "\x01"}]]}, ["graph_record", "n", "é"])
    assert answer == '{"id":"é","document":"ü\u2028","metadata":{"k":"\\u0001"},"embedding":null}'

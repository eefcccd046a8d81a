"""canonical_entity_event and replay_entity_events: host-side event envelopes."""

import json

import pytest

import marnivole._native as native

V = native.NativeContractValueError


def err(code, message):
    return (V, "MARNIVOLE_CONTRACT_" + code, message)


ENVELOPE_TYPE = err("EVENT_ENVELOPE_TYPE", "event envelope must be a JSON object")
TYPE_MISSING = err("EVENT_TYPE_MISSING", "event envelope requires string type")
ENTITY_TYPE = err("EVENT_ENTITY_TYPE", "event envelope requires a JSON object entity")
ID_MISSING = err("EVENT_ENTITY_ID_MISSING", "event envelope entity requires string id")
SEQ_INVALID = err("EVENT_SEQ_INVALID", "event envelope requires positive integer event_seq")
ORDER = err("EVENT_SEQUENCE_ORDER", "event replay sequence must be strictly increasing")
EVENTS_MISSING = err("EVENT_REPLAY_EVENTS_MISSING", "event replay request requires an events array")


def unsupported(text):
    return err("EVENT_TYPE_UNSUPPORTED", "unsupported entity event type: " + text)


def ev(type_="entity.upsert", id_="a", seq=1, **extra):
    event = {"type": type_, "entity": {"id": id_}, "event_seq": seq}
    event.update(extra)
    return event


def check(function, text, expected):
    if isinstance(expected, str):
        assert function(text) == expected
    else:
        cls, code, message = expected
        with pytest.raises(cls) as raised:
            function(text)
        assert type(raised.value) is cls and raised.value.code == code and str(raised.value) == message


# (envelope as JSON text, canonical answer or error)
CANONICAL = [
    ('{"type": "entity.remove", "entity": {"id": "x"}, "event_seq": 1, "extra": true}',
     '{"entity":{"id":"x"},"event_seq":1,"extra":true,"type":"entity.tombstone"}'),
    ('{"type": "entity.upsert", "entity": {"id": "", "z": 1.0}, "event_seq": 9223372036854775807}',
     '{"entity":{"id":"","z":1.0},"event_seq":9223372036854775807,"type":"entity.upsert"}'),
    ('{"type": "entity.delete", "entity": {"id": "\\u00e9"}, "event_seq": 3}',
     '{"entity":{"id":"é"},"event_seq":3,"type":"entity.tombstone"}'),
    ('{"type": "entity.tombstone", "entity": {"id": "x"}, "event_seq": 3}',
     '{"entity":{"id":"x"},"event_seq":3,"type":"entity.tombstone"}'),
    ("[]", ENVELOPE_TYPE),
    ('{"entity": {"id": "x"}, "event_seq": 1}', TYPE_MISSING),
    ('{"type": 5, "entity": {"id": "x"}, "event_seq": 1}', TYPE_MISSING),
    ('{"type": "Entity.Upsert", "entity": {"id": "x"}, "event_seq": 1}', unsupported("Entity.Upsert")),
    ('{"type": "", "entity": {"id": "x"}, "event_seq": 1}', unsupported("")),
    ('{"type": "entity.bogus", "entity": [], "event_seq": 0}', unsupported("entity.bogus")),
    ('{"type": "entity.upsert", "entity": [], "event_seq": 1}', ENTITY_TYPE),
    ('{"type": "entity.upsert", "event_seq": 1}', ENTITY_TYPE),
    ('{"type": "entity.upsert", "entity": {"id": 5}, "event_seq": 1}', ID_MISSING),
    ('{"type": "entity.upsert", "entity": {}, "event_seq": 0}', ID_MISSING),
    ('{"type": "entity.upsert", "entity": {"id": "x"}, "event_seq": 1.0}', SEQ_INVALID),
    ('{"type": "entity.upsert", "entity": {"id": "x"}, "event_seq": "1"}', SEQ_INVALID),
    ('{"type": "entity.upsert", "entity": {"id": "x"}, "event_seq": 0}', SEQ_INVALID),
    ('{"type": "entity.upsert", "entity": {"id": "x"}, "event_seq": -3}', SEQ_INVALID),
    ('{"type": "entity.upsert", "entity": {"id": "x"}, "event_seq": true}', SEQ_INVALID),
    ('{"type": "entity.upsert", "entity": {"id": "x"}, "event_seq": 9223372036854775808}', SEQ_INVALID),
    ('{"type": "entity.upsert", "entity": {"id": "x"}}', SEQ_INVALID),
    ('{"type": "entity.upsert"', err("INVALID_JSON", "invalid JSON contract payload: EOF while parsing an object at line 1 column 24")),
]


@pytest.mark.parametrize("text,expected", CANONICAL)
def test_canonical_entity_event(text, expected):
    check(native.canonical_entity_event, text, expected)


def answer(active, cursor, tombstoned):
    return json.dumps({"active_entities": active, "cursor": cursor, "tombstoned_entities": tombstoned},
                      separators=(",", ":"), ensure_ascii=False)


# (replay request, answer or error)
REPLAY = [
    ({"events": []}, answer([], 0, [])),
    ({"events": [ev(seq=1), ev(id_="b", seq=5), ev(id_="c", seq=9)]}, answer(["a", "b", "c"], 9, [])),
    ({"events": [ev(seq=1), ev(seq=1)]}, ORDER),
    ({"events": [ev(seq=5), ev(seq=2)]}, ORDER),
    ({"events": [ev(seq=1), ev("entity.tombstone", seq=2), ev(seq=3)]}, answer(["a"], 3, [])),
    ({"events": [ev("entity.tombstone", seq=1), ev("entity.tombstone", seq=2)]}, answer([], 2, ["a"])),
    ({"events": [ev("entity.delete", id_="z", seq=4)]}, answer([], 4, ["z"])),
    ({"events": [ev("entity.remove", seq=1), ev(seq=2), ev("entity.remove", seq=3)]}, answer([], 3, ["a"])),
    ({"events": [ev(id_="b", seq=1), ev(id_="B", seq=2), ev(id_="a", seq=3), ev(id_="é", seq=4)]},
     answer(["B", "a", "b", "é"], 4, [])),
    ({"events": [ev(id_="", seq=1)], "other": 1}, answer([""], 1, [])),
    ({"events": [ev(seq=1), ev("Entity.Upsert", seq=2)]}, unsupported("Entity.Upsert")),
    ({"events": [ev(seq=1), 5]}, ENVELOPE_TYPE),
    ({"events": [ev(seq=2), ev(seq=1, entity=[])]}, ENTITY_TYPE),
    ({"events": [ev(seq=2), ev(seq=0)]}, SEQ_INVALID),
    ([], ENVELOPE_TYPE),
    ({"events": {}}, EVENTS_MISSING),
    ({"events": None}, EVENTS_MISSING),
    ({}, EVENTS_MISSING),
]


@pytest.mark.parametrize("body,expected", REPLAY)
def test_replay_entity_events(body, expected):
    check(native.replay_entity_events, json.dumps(body), expected)


def test_replay_many_events():
    events = [ev("entity.upsert" if i % 3 else "entity.tombstone", id_=f"e{i % 1000}", seq=i + 1) for i in range(30000)]
    active, tombstoned = {}, {}
    for e in events:
        (active if e["type"] == "entity.upsert" else tombstoned)[e["entity"]["id"]] = True
        (tombstoned if e["type"] == "entity.upsert" else active).pop(e["entity"]["id"], None)
    expected = answer(sorted(active), 30000, sorted(tombstoned))
    assert native.replay_entity_events(json.dumps({"events": events})) == expected

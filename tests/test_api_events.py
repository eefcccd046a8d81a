"""GET /api/events over HTTP, and `api_sse_frame`."""

import pytest

import marnivole._native as native

DEFAULT_FRAME = 'event: ready\ndata: {"ok":true}\n\n'
FORBIDDEN = b'{"code":"MARNIVOLE_AUTH_FORBIDDEN","message":"required role missing"}'
SHARED_SERVER = {"MARNIVOLE_SERVER_REQUIRED_ROLES": "ro"}  # the one server behind `client`
READER = {"x-marnivole-roles": "ro"}


@pytest.mark.parametrize(
    "query,frame",
    [
        ("", DEFAULT_FRAME),
        ("?event=tick&id=7", 'id: 7\nevent: tick\ndata: {"ok":true}\n\n'),
        ("?event=", 'event: \ndata: {"ok":true}\n\n'),
        ("?id=", 'id: \nevent: ready\ndata: {"ok":true}\n\n'),
        ("?id", 'id: \nevent: ready\ndata: {"ok":true}\n\n'),
        ("?event=a%20b", 'event: a b\ndata: {"ok":true}\n\n'),
        ("?event=a+b", 'event: a b\ndata: {"ok":true}\n\n'),
        ("?event=%C3%A9%FF", 'event: \u00e9\ufffd\ndata: {"ok":true}\n\n'),
        ("?foo=1&foo=2", DEFAULT_FRAME),
        # No CR or LF of the query reaches the frame.
        ("?event=a%0Adata:%20x", 'event: adata: x\ndata: {"ok":true}\n\n'),
        ("?event=a%0D%0A%0D%0Aevent:%20b", 'event: aevent: b\ndata: {"ok":true}\n\n'),
        ("?event=a%0Db", 'event: ab\ndata: {"ok":true}\n\n'),
        ("?id=1%0Aevent:%20x", 'id: 1event: x\nevent: ready\ndata: {"ok":true}\n\n'),
        ("?id=%0D", 'id: \nevent: ready\ndata: {"ok":true}\n\n'),
        ("?id=1%0D%0A%0D%0A", 'id: 1\nevent: ready\ndata: {"ok":true}\n\n'),
    ],
)
def test_frames(client, query, frame):
    answer = client.get("/api/events" + query, headers=READER)
    assert answer.status_code == 200
    assert answer.headers["content-type"] == "text/event-stream; charset=utf-8"
    assert answer.content.decode() == frame


def test_default_frame_is_32_bytes(client):
    assert len(client.get("/api/events", headers=READER).content) == 32


@pytest.mark.parametrize("field", ["event", "id"])
def test_a_repeated_field_is_refused_before_the_gate(client, field):
    answer = client.get(f"/api/events?{field}=x&{field}=y")
    assert answer.status_code == 400
    assert answer.headers["content-type"].startswith("text/plain")
    assert answer.text == f"Failed to deserialize query string: duplicate field `{field}`"


def test_the_gate(client):
    refused = client.get("/api/events?event=x")
    assert refused.status_code == 403
    assert refused.content == FORBIDDEN
    assert client.post("/api/events").status_code == 405


@pytest.mark.parametrize(
    "payload,frame",
    [
        ('{"event":"e","data":null}', "event: e\ndata: null\n\n"),
        ('{"event":"e","data":1,"id":null}', "event: e\ndata: 1\n\n"),
        ('["e",1]', "event: e\ndata: 1\n\n"),
        ('["e",1,"9"]', "id: 9\nevent: e\ndata: 1\n\n"),
        ('{"event":"run.event","data":{"b":1,"a":[1,2]},"id":"12"}', 'id: 12\nevent: run.event\ndata: {"b":1,"a":[1,2]}\n\n'),
        ('{"event":"e","data":"x\\ny"}', 'event: e\ndata: "x\\ny"\n\n'),
        ('{"event":"a\\r\\nb","data":1,"id":"\\r1\\n"}', "id: 1\nevent: ab\ndata: 1\n\n"),
        ('{"event":"a\\n\\ndata: x","data":1}', "event: adata: x\ndata: 1\n\n"),
    ],
)
def test_api_sse_frame(payload, frame):
    assert native.api_sse_frame(payload) == frame


@pytest.mark.parametrize(
    "payload,message",
    [
        ('{"data":1}', "missing field `event` at line 1 column 10"),
        ('{"event":"e"}', "missing field `data` at line 1 column 13"),
        ('{"event":"e","data":1,"x":2}', "unknown field `x`, expected one of `event`, `data`, `id` at line 1 column 25"),
        ('{"event":"e","data":1,"data":2}', "duplicate field `data` at line 1 column 28"),
        ('["e"]', "invalid length 1, expected struct SseFrameRequest with 3 elements at line 1 column 5"),
        ('["e",1,"9",2]', "trailing characters at line 1 column 12"),
        ("5", "invalid type: integer `5`, expected struct SseFrameRequest at line 1 column 1"),
    ],
)
def test_api_sse_frame_refusals(payload, message):
    with pytest.raises(native.NativeContractValueError) as raised:
        native.api_sse_frame(payload)
    assert raised.value.args == (message,)
    assert not hasattr(raised.value, "code")

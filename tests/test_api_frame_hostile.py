"""The HTTP frame and the MCP adapter as a hostile client meets them, on both
backends and (for the frame) in both authentication modes.

The trailer table: a chunked body's trailer never speaks for the head (a
credential, a second Authorization or a second Host sent there counts for
nothing) and is bounded like a head (past 65,536 bytes: 400, closed); after
every request, whatever it was, a fresh connection is served. Each row runs
on the four servers (SQLite and PostgreSQL, header and token mode) against
the worker routes, which need the worker role and a store.

The MCP table: the JSON-RPC id comes back as it was written (a number keeps
all its digits), and the run tools reach every run the store holds, whatever
its id."""

import contextlib
import json
import socket
import uuid

import psycopg
import pytest

from support.api_server import Server
from support.backend_store import postgres_backend, sqlite_backend
from support.tokens import Tokens

SECRET = "frame-hostile-test-secret-of-32-bytes"
TOKENS = Tokens(SECRET, 3600)


@pytest.fixture(scope="module")
def servers(tmp_path_factory, pg_dsn):
    """{(backend, mode): (port, store caller)}: one server per backend and
    mode, the two of a backend on one database."""
    schema = "svc_" + uuid.uuid4().hex[:16]
    databases = {"sqlite": sqlite_backend(tmp_path_factory.mktemp("frame")), "postgres": postgres_backend(pg_dsn, schema)}
    try:
        with contextlib.ExitStack() as stack:
            found = {}
            for backend, (settings, store) in databases.items():
                for mode, auth in (("header", {}), ("token", {"JWT_SECRET": SECRET})):
                    server = stack.enter_context(Server(**settings, **auth))
                    found[backend, mode] = (server.port, store)
            yield found
    finally:
        with psycopg.connect(pg_dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def exchange(port, request):
    """Everything the server answers to `request` until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        with contextlib.suppress(OSError):  # a refused request is not read to its end
            sock.sendall(request)
        answer = b""
        with contextlib.suppress(OSError):
            while chunk := sock.recv(65536):
                answer += chunk
    return answer


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


# --- the trailer table -------------------------------------------------------------------


def credential(mode, roles):
    """A head or trailer field that names worker w1 with `roles`."""
    if mode == "header":
        return f"x-marnivole-roles: {roles}\r\n".encode()
    return f"authorization: Bearer {TOKENS.token(sub='w1', roles=roles.split(','))}\r\n".encode()


CLAIM = b'{"claimed_by":"w1","limit":1}'
RESULT = b'{"transition":{}}'
GOOD, WEAK = "good", "weak"  # a credential with the worker role, and one without
TRAILERS = [
    # (name, route and body, head credential, trailer fields, status)
    ("credential in the head", CLAIM, GOOD, b"", 200),
    ("credential only in the trailer", CLAIM, None, GOOD, 403),
    ("a weak credential in the head, the worker role in the trailer", CLAIM, WEAK, GOOD, 403),
    ("a second Authorization in the trailer", CLAIM, GOOD, b"authorization: Bearer x\r\n", 200),
    ("a second Host in the trailer", CLAIM, GOOD, b"host: elsewhere\r\n", 200),
    ("a 65,534-byte trailer name, no credential", RESULT, None, b"n" * 65534 + b": v\r\n", 400),
    ("a 65,534-byte trailer value", CLAIM, GOOD, b"x-t: " + b"v" * 65534 + b"\r\n", 400),
]


def trailer_request(mode, body, head, trailer):
    path = b"/internal/runtime/claim" if body is CLAIM else b"/internal/runtime/results"
    fields = {GOOD: credential(mode, "worker"), WEAK: credential(mode, "ro"), None: b""}
    trailer = fields[trailer] if trailer in fields else trailer
    return (b"POST " + path + b" HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\nconnection: close\r\n" +
            fields[head] + b"transfer-encoding: chunked\r\n\r\n" + f"{len(body):x}\r\n".encode() + body +
            b"\r\n0\r\n" + trailer + b"\r\n")


@pytest.mark.parametrize("body, head, trailer, status",
                         [pytest.param(*row[1:], id=row[0]) for row in TRAILERS])
def test_trailers_never_speak_for_the_head(servers, body, head, trailer, status):
    for (backend, mode), (port, _) in servers.items():
        answer = exchange(port, trailer_request(mode, body, head, trailer))
        assert status_of(answer) == status, (backend, mode, answer[:300])
        health = exchange(port, b"GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")
        assert status_of(health) == 200, (backend, mode, "a fresh connection after the row")


# --- the MCP table -----------------------------------------------------------------------


def rpc(port, body_text):
    """The answer text of a JSON-RPC request whose body is `body_text`."""
    body = body_text.encode()
    answer = exchange(port, b"POST /mcp/workflow HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                            b"x-marnivole-roles: rw\r\nconnection: close\r\ncontent-length: " +
                      str(len(body)).encode() + b"\r\n\r\n" + body)
    assert status_of(answer) in (200, 400), answer[:300]
    return answer.split(b"\r\n\r\n", 1)[1].decode()


def call_text(request_id, name, arguments):
    """A tools/call body whose id is the JSON text `request_id` (none: no id)."""
    params = json.dumps({"name": name, "arguments": arguments})
    id_member = "" if request_id is None else f'"id" : {request_id} ,'
    return f'{{ {id_member} "method" : "tools/call", "params" : {params} }}'


REQUEST_IDS = [
    # (the id as written, as it comes back)
    ("123456789012345678901234567890", "123456789012345678901234567890"),
    ("-123456789012345678901234567890", "-123456789012345678901234567890"),
    ("18446744073709551616", "18446744073709551616"),
    ("-7", "-7"),
    ("-0", "-0"),
    ("0.10", "0.10"),
    ("1.5E+3", "1.5E+3"),
    ("-2.5e-300", "-2.5e-300"),
    ('"abc"', '"abc"'),
    ('"caf\\u00e9 \\"q\\" \u00e9"', '"caf\\u00e9 \\"q\\" \u00e9"'),
    ("null", "null"),
    (None, "null"),
    ('{ "k" : [ 1 , 2.50 , "a b" ] }', '{"k":[1,2.50,"a b"]}'),
]

RUN_IDS = ["a%FFb", "a%2Fb", "a?b", "a#b", "a/b", "a+b c&d=e", "caf\u00e9\U0001F600", "..",
           "r/../x?after_seq=9&limit=1%2F+y#f"]


def run_result(port, name, run_id, **arguments):
    answer = json.loads(rpc(port, call_text("1", name, {"run_id": run_id, **arguments})))
    assert "result" in answer, (name, run_id, answer)
    return answer["result"]


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_mcp_answers_with_what_it_was_given(servers, backend):
    port, store = servers[backend, "header"]
    store.call("create_server_run", run_id="plain", conversation_id="c1", workflow_id="w1", user_turn_node_id="t")
    for written, expected in REQUEST_IDS:
        for name in ("workflow.run_status", "no.such.tool"):
            text = rpc(port, call_text(written, name, {"run_id": "plain"}))
            assert text.startswith(f'{{"jsonrpc":"2.0","id":{expected},'), (written, name, text[:200])
        text = rpc(port, call_text(written, "x", {}).replace('"tools/call"', '"nope"'))
        assert text.startswith(f'{{"jsonrpc":"2.0","id":{expected},"error":{{"code":-32601'), (written, text[:200])

    for run_id in RUN_IDS:
        store.call("create_server_run", run_id=run_id, conversation_id="c1", workflow_id="w1", user_turn_node_id="t")
        store.call("append_server_run_event", run_id=run_id, event_type="run.step", payload_json="{}")
        for name in ("workflow.run_status", "conversation.run_status"):
            assert run_result(port, name, run_id)["run_id"] == run_id, (name, run_id)
        events = run_result(port, "workflow.run_events", run_id)["events"]
        assert events and {event["run_id"] for event in events} == {run_id}, run_id
        timeline = run_result(port, "workflow.scheduler_timeline", run_id)["events"]
        assert timeline and {event["run_id"] for event in timeline} == {run_id}, run_id
        cancelled = run_result(port, "workflow.run_cancel", run_id)
        assert cancelled["run_id"] == run_id and cancelled["status"] == "cancelling", run_id
        assert run_result(port, "workflow.run_status", run_id)["status"] == "cancelling", run_id
    # Over HTTP a target is read as sent, never decoded: "a%FFb" names that run.
    answer = exchange(port, b"GET /api/workflow/runs/a%FFb HTTP/1.1\r\nhost: x\r\nx-marnivole-roles: rw\r\n"
                            b"connection: close\r\n\r\n")
    assert status_of(answer) == 200 and b'"run_id":"a%FFb"' in answer, answer[:300]

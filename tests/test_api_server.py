"""The in-process HTTP server over real HTTP: `api_run_server` runs in a
child process on 127.0.0.1 with a free port; httpx is the client."""

import json
import pathlib
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import httpx
import jwt
import pytest

import marnivole._native as native
from support.api_server import Server, free_port, run_to_failure, server_environment

DEFAULT_HEALTH = (
    '{"ok":true,"backend":"in_memory","persist_directory":".marnivole","conversation_persist_directory":'
    '".marnivole/conversation","workflow_persist_directory":".marnivole/workflow","wisdom_persist_directory":'
    '".marnivole/wisdom","pg_schema_base":null,"implementation":{"mode":"native","contract_version":1,'
    '"schema_version":1,"frozen_route_operations":84,"implemented_route_operations":68,'
    '"runtime_cutover_ready":false,"server_cutover_ready":false}}'
)
FORBIDDEN = {"code": "MARNIVOLE_AUTH_FORBIDDEN", "message": "required role missing"}

@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_default_server_and_shutdown(signum):
    with Server() as server, httpx.Client(base_url=server.url) as client:
        health = client.get("/health")
        assert health.status_code == 200
        assert health.headers["content-type"] == "application/json"
        assert health.text == DEFAULT_HEALTH

        upsert = client.post("/api/graph/upsert?x=%20", content=b"{}")
        assert upsert.status_code == 501
        assert upsert.content == (
            b'{"code":"MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER","message":"Native application capability is not cut '
            b'over","method":"POST","path":"/api/graph/upsert?x=%20","contract_version":1}'
        )
        assert client.put("/api/conversations").status_code == 405
        assert client.get("/api/workflow/services/repair").status_code == 405
        assert client.get("/internal/runtime/claim").status_code == 405
        for path in ("/nope", "/health/"):
            missing = client.get(path)
            assert missing.status_code == 404 and missing.content == b""
        too_large = client.post("/api/conversations", content=b"a" * (2097152 + 1))
        assert too_large.status_code == 413
        assert too_large.headers["content-type"].startswith("text/plain")

        code, out, err = server.stop(signum)
    assert (code, out, err) == (0, "returned None\n", "")


def test_required_roles_and_the_roles_header():
    with Server(MARNIVOLE_SERVER_REQUIRED_ROLES=" ro ,admin") as server, httpx.Client(base_url=server.url) as client:
        refused = client.post("/api/workflow/runs", content=b"not json")
        assert refused.status_code == 403
        assert refused.headers["content-type"] == "application/json"
        assert refused.content == json.dumps(FORBIDDEN, separators=(",", ":")).encode()
        # The size limit is checked before the gate.
        assert client.post("/api/workflow/runs", content=b"a" * (2097152 + 1)).status_code == 413
        # Health is never gated.
        assert client.get("/health").status_code == 200
        # "rw" stands in for "ro"; letter case counts.
        assert client.get("/api/runs/r1", headers={"x-marnivole-roles": "x, rw"}).status_code == 501
        assert client.get("/api/runs/r1", headers={"x-marnivole-roles": "RO"}).status_code == 403
        assert client.get("/api/runs/r1", headers={"x-marnivole-roles": "admin"}).status_code == 501


@pytest.mark.parametrize(
    "host,trust,honoured",
    [("127.0.0.1", None, True), ("0.0.0.0", None, False), ("0.0.0.0", "1", True), ("0.0.0.0", "true", False)],
)
def test_roles_header_is_trusted_on_loopback_or_by_setting(host, trust, honoured):
    settings = {"MARNIVOLE_SERVER_REQUIRED_ROLES": "rw"}
    if trust is not None:
        settings["MARNIVOLE_SERVER_TRUST_ROLES_HEADER"] = trust
    with Server(host=host, **settings) as server, httpx.Client(base_url=server.url) as client:
        answer = client.get("/api/runs/r1", headers={"x-marnivole-roles": "rw"})
        assert answer.status_code == (501 if honoured else 403)


def test_health_reports_the_settings():
    settings = {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PERSIST_DIRECTORY": "/data/\u00e9",
                "MARNIVOLE_PG_SCHEMA_BASE": "s1", "MARNIVOLE_PG_DSN": "   "}
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        report = client.get("/health").json()
        assert report["backend"] == "pg"
        assert report["persist_directory"] == "/data/\u00e9"
        assert report["pg_schema_base"] == "s1"
        # A blank DSN: the unavailable service.
        assert client.get("/api/runs/r1").status_code == 501


def test_a_second_call_in_one_process_and_ctrl_c_afterwards():
    script = textwrap.dedent(
        """
        import os, signal, socket, threading, time
        import marnivole._native as native

        port = int(os.environ["MARNIVOLE_SERVER_PORT"])

        def interrupt_when_serving():
            # Serving has begun (and the signal listener is in place) once a
            # request is answered.
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=2) as connection:
                        connection.sendall(b"GET /health HTTP/1.0\\r\\n\\r\\n")
                        if connection.recv(12) == b"HTTP/1.0 200":
                            break
                except OSError:
                    time.sleep(0.02)
            os.kill(os.getpid(), signal.SIGINT)

        for _ in range(2):
            thread = threading.Thread(target=interrupt_when_serving)
            thread.start()
            assert native.api_run_server() is None
            thread.join()
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(1)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """
    )
    env = server_environment(free_port())
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "interrupted\n", "")


def test_start_up_failures(tmp_path):
    # A port in use fails before any other setting is read: no SQLite file.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        database = tmp_path / "meta" / "db.sqlite"
        message = run_to_failure(port=port, MARNIVOLE_META_SQLITE_PATH=str(database))
        assert "Address already in use" in message
        assert not database.parent.exists()
    # An empty host is no wildcard: the resolver refuses it.
    assert run_to_failure(MARNIVOLE_SERVER_HOST="").startswith("failed to lookup address information")
    assert run_to_failure(MARNIVOLE_SERVER_HOST="127.0.0.1", port="70000") == "invalid port value"


BELIEVED = "header mode: no token verified, any caller's x-marnivole-roles header believed"
NO_PATH = "no database: MARNIVOLE_META_SQLITE_PATH is not set, the API routes answer 501"


@pytest.mark.parametrize("settings,served,mode,lines", [
    ({"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": ""},
     "no database: MARNIVOLE_PG_DSN is set but empty, the API routes answer 501", BELIEVED, []),
    ({"MARNIVOLE_META_SQLITE_PATH": ""},
     "no database: MARNIVOLE_META_SQLITE_PATH is set but empty, the API routes answer 501", BELIEVED, []),
    ({"MARNIVOLE_BACKEND": ""}, NO_PATH, BELIEVED,
     [f'MARNIVOLE_BACKEND="" is empty: served as "in_memory" ({NO_PATH})']),
    ({"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_SCHEMA_BASE": ""},
     "no database: MARNIVOLE_PG_DSN is not set, the API routes answer 501", BELIEVED,
     ['MARNIVOLE_PG_SCHEMA_BASE="" is empty: it names no schema, so PostgreSQL cannot be opened on it']),
    # A secret variable that came out empty: header mode, said so.
    ({"JWT_SECRET": ""}, NO_PATH, BELIEVED,
     ['JWT_SECRET="" is empty: header mode, as unset: no bearer token is verified']),
    ({"JWT_JWKS_JSON": ""}, NO_PATH, BELIEVED,
     ['JWT_JWKS_JSON="" is empty: header mode, as unset: no bearer token is verified']),
    ({"JWT_SECRET": "s3cret", "JWT_ISS": "", "JWT_AUD": ""}, NO_PATH,
     "token mode: bearer tokens verified with JWT_SECRET",
     ['JWT_ISS="" is empty: a token that carries "iss" must carry the empty text, and tokens issued here carry an '
      'empty "iss" (unset: any "iss" passes, and they carry "local")',
      'JWT_AUD="" is empty: a token that carries "aud" must name the empty text among its audiences, and tokens '
      'issued here carry an empty "aud" (unset: "aud" is not checked, and they carry none)']),
])
def test_a_setting_set_to_nothing_is_named_as_empty(settings, served, mode, lines):
    # Served as the settings say, and named as they were given: the start's
    # line, and before it one line for each empty setting that says what it
    # means.
    with Server(MARNIVOLE_SERVER_ANNOUNCE="1", **settings) as server:
        if served.startswith("no database") and mode == BELIEVED:
            assert httpx.get(server.url + "/api/workflow/runs/r1").status_code == 501
        code, out, err = server.stop()
    assert code == 0
    assert out.split("\n")[0] == f"marnivole server on {server.url} ({served}; {mode}); Ctrl-C stops it"
    assert err == "".join(f"marnivole server: {line}\n" for line in lines)


def failed_start_lines(port, **settings):
    env = server_environment(port, MARNIVOLE_SERVER_ANNOUNCE="1", **settings)
    done = subprocess.run([sys.executable, "-c", "import marnivole._native as n\ntry: n.api_run_server()\n"
                           "except RuntimeError: pass"], env=env, capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stdout) == (0, "")
    return done.stderr


def test_an_empty_setting_that_fails_the_start_is_named_in_its_line(pg_dsn):
    port = free_port()
    assert failed_start_lines("") == ('marnivole server did not start: cannot listen on 127.0.0.1: invalid port value '
                                      '(MARNIVOLE_SERVER_PORT="" is empty)\n')
    assert failed_start_lines(port, MARNIVOLE_SERVER_HOST="").startswith(
        f'marnivole server did not start: cannot listen on :{port} (MARNIVOLE_SERVER_HOST="" is empty): failed to '
        'lookup address information')
    assert failed_start_lines(port, MARNIVOLE_BACKEND="pg", MARNIVOLE_PG_DSN=pg_dsn, MARNIVOLE_PG_SCHEMA_BASE="") == (
        'marnivole server: MARNIVOLE_PG_SCHEMA_BASE="" is empty: it names no schema, so PostgreSQL cannot be opened '
        'on it\n'
        'marnivole server did not start: cannot open PostgreSQL schema (MARNIVOLE_PG_SCHEMA_BASE="" is empty): '
        'invalid PostgreSQL schema identifier ""\n')


def test_a_body_over_the_limit_is_answered_413_as_the_readme_says(tmp_path):
    # 2.5 MiB to a write route, with a length or chunked: refused whole, in
    # the words the README quotes, the connection closed, nothing written.
    readme = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text()
    said = re.search(r"is answered 413 with the plain text `([^`]+)`", " ".join(readme.split()))
    assert said, "the README does not say the body limit's answer"
    body = json.dumps({"run_id": "r1", "workflow_id": "w", "conversation_id": "c",
                       "pad": "x" * (5 * 2**19)}).encode()
    with Server(MARNIVOLE_META_SQLITE_PATH=str(tmp_path / "meta.sqlite")) as server:
        for content in (body, iter([body[at:at + 65536] for at in range(0, len(body), 65536)])):
            refused = httpx.post(server.url + "/api/workflow/runs", content=content,
                                 headers={"content-type": "application/json"})
            assert refused.status_code == 413
            assert refused.headers["content-type"].startswith("text/plain")
            assert refused.headers["connection"] == "close"
            assert refused.text == said.group(1)
        assert httpx.get(server.url + "/api/workflow/runs/r1").status_code == 404


def read_until_closed(connection):
    received = b""
    try:
        while chunk := connection.recv(65536):
            received += chunk
    except ConnectionResetError:
        pass
    return received


def test_connection_limit_and_body_time_limit_settings():
    settings = {"MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS": "1", "MARNIVOLE_SERVER_MAX_CONNECTIONS": "1"}
    with Server(**settings) as server:
        address = ("127.0.0.1", server.port)
        # A stalled body is closed unanswered at its time limit.
        with socket.create_connection(address, timeout=10) as stalled:
            stalled.sendall(b"POST /api/auth/logout HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\n12345")
            start = time.monotonic()
            assert read_until_closed(stalled) == b""
            assert time.monotonic() - start < 5
        # The one place is held by an idle connection; a new client takes
        # it, and the idle one is closed.
        with socket.create_connection(address, timeout=10) as idle:
            idle.sendall(b"GET /health HTTP/1.1\r\nhost: x\r\n\r\n")
            assert idle.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n")
            time.sleep(0.2)
            with socket.create_connection(address, timeout=10) as waiting:
                waiting.sendall(b"GET /health HTTP/1.0\r\n\r\n")
                answer = read_until_closed(waiting)
            assert read_until_closed(idle) == b""
        assert answer.startswith(b"HTTP/1.0 200 OK\r\n")


def test_memory_budget_setting_lets_reads_larger_than_it_run_one_at_a_time(tmp_path):
    # The least budget, 32 MiB, and a run whose events a read needs more of
    # it than that for: concurrent reads of its history run alone, one after
    # another, and each answers in full, as a lone read does.
    path = tmp_path / "meta.sqlite"

    def store(kind, **fields):
        return json.loads(native.store_sqlite_json(json.dumps({"path": str(path), "operation": {"kind": kind,
                                                                                                **fields}})))

    store("create_server_run", run_id="r1", conversation_id="c1", workflow_id="w1", user_turn_node_id="t")
    for index in range(3):
        store("append_server_run_event", run_id="r1", event_type="step",
              payload_json=json.dumps({"index": index, "pad": "x" * 9_000_000}))
    settings = {"MARNIVOLE_BACKEND": "sqlite", "MARNIVOLE_META_SQLITE_PATH": str(path),
                "MARNIVOLE_SERVER_MEMORY_BUDGET_MIB": "32"}
    paths = ["/api/runs/r1/events", "/api/runs/r1/steps"] * 3
    with Server(**settings) as server:
        with httpx.Client(base_url=server.url, timeout=60) as client:
            lone = {path: client.get(path).content for path in set(paths)}
        answers = [None] * len(paths)

        def read(index):
            answers[index] = httpx.get(server.url + paths[index], timeout=60)

        threads = [threading.Thread(target=read, args=(index,)) for index in range(len(paths))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert [answer.status_code for answer in answers] == [200] * len(paths)
    assert [answer.content for answer in answers] == [lone[path] for path in paths]
    assert len(lone["/api/runs/r1/events"]) > 27_000_000


def test_run_server_takes_no_argument():
    with pytest.raises(TypeError):
        native.api_run_server(1)
    assert native.api_run_server.__text_signature__ == "()"


# ---------------------------------------------------------------------------
# api_health and api_cli_health

FIVE = {"backend": "pg", "persist_directory": "a", "conversation_persist_directory": "b",
        "workflow_persist_directory": "c", "wisdom_persist_directory": "d"}
REPORT = ('{"ok":true,"backend":"pg","persist_directory":"a","conversation_persist_directory":"b",'
          '"workflow_persist_directory":"c","wisdom_persist_directory":"d","pg_schema_base":null}')


ODD_BACKEND = "\u00e9\U0001f600\"\\\x01"


@pytest.mark.parametrize(
    "payload,report,backend",
    [
        (json.dumps(FIVE), REPORT, "pg"),
        (json.dumps(list(FIVE.values())), REPORT, "pg"),
        (json.dumps({"pg_schema_base": "s", **FIVE}), REPORT.replace('"pg_schema_base":null', '"pg_schema_base":"s"'),
         "pg"),
        (json.dumps([*FIVE.values(), None]), REPORT, "pg"),
        (json.dumps({**FIVE, "backend": ODD_BACKEND}, ensure_ascii=False),
         REPORT.replace('"backend":"pg"', '"backend":"\u00e9\U0001f600\\"\\\\\\u0001"'), ODD_BACKEND),
    ],
)
def test_api_health(payload, report, backend):
    assert native.api_health(payload) == report
    assert native.api_health(payload_json=payload) == report
    assert native.api_cli_health(payload) == "ok backend=" + backend


@pytest.mark.parametrize(
    "payload,message",
    [
        (json.dumps({**FIVE, "x": 1}), "unknown field `x`, expected one of `backend`, `persist_directory`, "
         "`conversation_persist_directory`, `workflow_persist_directory`, `wisdom_persist_directory`, "
         "`pg_schema_base` at line 1 column 154"),
        ('{"backend":"a","backend":"b"}', "duplicate field `backend` at line 1 column 24"),
        (json.dumps({k: v for k, v in FIVE.items() if k != "wisdom_persist_directory"}),
         "missing field `wisdom_persist_directory` at line 1 column 117"),
        ('{"backend":1}', "invalid type: integer `1`, expected a string at line 1 column 12"),
        ('["pg","a","b","c"]', "invalid length 4, expected struct HealthSnapshot with 6 elements at line 1 column 18"),
        ('["pg","a","b","c","d","s","t"]', "trailing characters at line 1 column 27"),
        ("null", "invalid type: null, expected struct HealthSnapshot at line 1 column 4"),
    ],
)
def test_api_health_refusals(payload, message):
    for function in (native.api_health, native.api_cli_health):
        with pytest.raises(native.NativeContractValueError) as raised:
            function(payload)
        assert raised.value.args == (message,)
        assert not hasattr(raised.value, "code")


def test_cli_health_of_an_empty_backend():
    assert native.api_cli_health(json.dumps({**FIVE, "backend": ""})) == "ok backend="


def test_token_mode_gate():
    secret = "test-secret-of-sufficient-length-0123456789"
    now = int(time.time())
    valid = jwt.encode({"sub": "u1", "role": "RW", "exp": now + 300}, secret, algorithm="HS256")
    reader = jwt.encode({"sub": "u2", "roles": ["ro"], "exp": now + 300}, secret, algorithm="HS256")
    expired = jwt.encode({"sub": "u1", "role": "rw", "exp": now - 120}, secret, algorithm="HS256")
    with Server(JWT_SECRET=secret, MARNIVOLE_SERVER_REQUIRED_ROLES="rw") as server, \
            httpx.Client(base_url=server.url) as client:
        def status(token=None, roles=None):
            headers = {}
            if token is not None:
                headers["authorization"] = f"Bearer {token}"
            if roles is not None:
                headers["x-marnivole-roles"] = roles
            return client.get("/api/runs/r1", headers=headers).status_code

        assert status(valid) == 501
        assert status(reader) == 403
        assert status(expired) == 403
        assert status() == 403
        assert status(roles="rw") == 403  # token mode never reads the roles header
        assert client.get("/health").status_code == 200

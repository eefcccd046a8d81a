"""The server as a user starts it: `scripts/run.sh` on a fresh data
directory, used over HTTP as the README describes (health, the contract, a
run submitted, claimed and reported by a worker, its view, stream and steps,
MCP), first trusting the roles header on loopback, then with tokens (and
with a key set that verifies none, which the start names), and stopped
with Ctrl-C.

The script is run with MARNIVOLE_RUN_SKIP_INSTALL=1: the suite runs against
the package already installed in the checkout's .venv, which is what the
script would otherwise (re)build."""

import json
import socket

import httpx
import pytest
from openapi_spec_validator import validate

from support.api_server import free_port
from support.run_script import RunScript, require_checkout_interpreter, run_script_to_failure
from support.tokens import Tokens

SECRET = "smoke-test-secret-of-32-bytes-or-more!"
LINE = [{"source_node_id": "start", "target_node_id": "end"}]
# The start line's words on who may call.
HEADER_MODE = "header mode: no token verified, any caller's x-marnivole-roles header believed"
TOKEN_MODE = "token mode: bearer tokens verified with JWT_SECRET"
KEY_SET_MODE = "token mode: bearer tokens verified with the key set of JWT_JWKS_JSON"


@pytest.fixture
def data(tmp_path):
    require_checkout_interpreter()
    return tmp_path / "fresh" / "data"  # the script's server creates it


token = Tokens(SECRET).token


def run_to_success(client, run_id, user, worker, worker_name):
    """Submits a two-step run as `user`, and as `worker` claims and reports
    each step until the run succeeds; answers the last report."""
    submitted = client.post("/api/workflow/runs", json={
        "run_id": run_id, "workflow_id": "wf", "conversation_id": f"c-{run_id}", "runtime_routes": LINE,
        "node_ops": {"end": "finish"}}, headers=user)
    assert submitted.status_code == 202, submitted.text
    assert submitted.json()["status"] == "queued" and submitted.json()["admission"] == "accepted"
    reports = []
    # Effect ids name transitions store-wide: unique per run.
    for step, effect_id in [("start", f"{run_id}-e1"), ("end", f"{run_id}-e2")]:
        claimed = client.post("/internal/runtime/claim", json={"claimed_by": worker_name}, headers=worker)
        assert claimed.status_code == 200, claimed.text
        [work] = claimed.json()["work"]
        assert (work["run_id"], work["step_id"]) == (run_id, step)
        handoff = {key: work[key] for key in ("message_id", "claimed_by", "run_id", "step_id", "correlation_id")}
        effect = {"contract_version": 1, "effect_id": effect_id, "status": "success", "result": {"step": step}}
        reported = client.post("/internal/runtime/results", json={"handoff": handoff, "effect": effect},
                               headers=worker)
        assert reported.status_code == 200, reported.text
        reports.append(reported.json())
    assert reports[0]["server_status"] == "running" and reports[1]["server_status"] == "succeeded"
    return reports[-1]


def check_run(client, run_id, headers):
    """What a user reads of a finished run: its view, its event stream, its
    steps and its status through MCP."""
    view = client.get(f"/api/runs/{run_id}", headers=headers)
    assert view.status_code == 200, view.text
    assert view.json()["status"] == "succeeded" and view.json()["terminal"] is True
    assert view.json()["result"] == {"step": "end"}

    stream = client.get(f"/api/runs/{run_id}/events", headers=headers)
    assert stream.status_code == 200 and stream.headers["content-type"].startswith("text/event-stream")
    frames = [frame.split("\n") for frame in stream.text.split("\n\n") if frame]
    ids = [int(frame[0].removeprefix("id: ")) for frame in frames]
    assert ids == sorted(set(ids))
    kinds = [frame[1].removeprefix("event: ") for frame in frames]
    data = [json.loads(frame[2].removeprefix("data: ")) for frame in frames]
    assert kinds == ["run.created"] + ["workflow.recorded_transition.v1"] * 4
    assert [d["run_id"] for d in data] == [run_id] * 5
    assert [d["transition_id"] for d in data[1:]] == [f"start-{run_id}", f"{run_id}-e1", f"{run_id}-e2",
                                                    f"complete-{run_id}-e2"]

    steps = client.get(f"/api/runs/{run_id}/steps", headers=headers)
    assert steps.status_code == 200, steps.text
    assert [(s["workflow_node_id"], s["status"], s["result"]) for s in steps.json()["steps"]] == [
        ("start", "success", {"step": "start"}), ("end", "success", {"step": "end"})]

    body = {"jsonrpc": "2.0", "id": 7, "method": "tools/call",
            "params": {"name": "workflow.run_status", "arguments": {"run_id": run_id}}}
    status = client.post("/mcp/workflow", json=body, headers=headers)
    assert status.status_code == 200, status.text
    assert status.json()["id"] == 7 and status.json()["result"] == view.json()


def test_run_script_as_a_user(data):
    # Header mode: no key, a loopback listener trusts the roles header.
    server = RunScript(MARNIVOLE_META_SQLITE_PATH=str(data / "meta.sqlite"))
    assert server.banner == (f"marnivole server on {server.url} (SQLite data in {data / 'meta.sqlite'}; "
                             f"{HEADER_MODE}); Ctrl-C stops it\n")
    try:
        with httpx.Client(base_url=server.url, timeout=30) as client:
            health = client.get("/health")
            assert health.status_code == 200 and health.json()["ok"] is True
            contract = client.get("/openapi.json")
            assert contract.status_code == 200
            validate(contract.json())
            assert "/api/workflow/runs" in contract.json()["paths"]

            run_to_success(client, "smoke-1", {}, {"x-marnivole-roles": "worker"}, "any-worker")
            check_run(client, "smoke-1", {})
    finally:
        code, out, err = server.stop()
    assert (code, out) == (0, ""), err
    assert (data / "meta.sqlite").is_file()

    # Token mode on the same data: the first run is still there; a worker
    # token works the second run, and the roles header no longer counts.
    server = RunScript(MARNIVOLE_META_SQLITE_PATH=str(data / "meta.sqlite"), JWT_SECRET=SECRET)
    assert server.banner == (f"marnivole server on {server.url} (SQLite data in {data / 'meta.sqlite'}; "
                             f"{TOKEN_MODE}); Ctrl-C stops it\n")
    try:
        user = {"authorization": f"Bearer {token('alice', ['rw'])}"}
        worker = {"authorization": f"Bearer {token('worker-1', ['worker'])}"}
        with httpx.Client(base_url=server.url, timeout=30) as client:
            check_run(client, "smoke-1", user)
            refused = client.post("/internal/runtime/claim", json={"claimed_by": "worker-1"},
                                  headers={"x-marnivole-roles": "worker"})
            assert refused.status_code == 403, refused.text
            run_to_success(client, "smoke-2", user, worker, "worker-1")
            check_run(client, "smoke-2", user)
    finally:
        code, out, err = server.stop()
    assert (code, out, err) == (0, "", "")

    # A key set left empty beside the secret is still the key source: the
    # start says that every token is refused, and the same token is.
    server = RunScript(MARNIVOLE_META_SQLITE_PATH=str(data / "meta.sqlite"), JWT_SECRET=SECRET, JWT_JWKS_JSON="")
    assert server.banner == (f"marnivole server on {server.url} (SQLite data in {data / 'meta.sqlite'}; "
                             f"{KEY_SET_MODE}); Ctrl-C stops it\n")
    try:
        refused = httpx.get(server.url + "/api/runs/smoke-1", headers=user)
        assert refused.status_code == 403, refused.text
    finally:
        code, out, err = server.stop()
    assert (code, out) == (0, "")
    assert err == ('marnivole server: JWT_JWKS_JSON="" is empty: every bearer token is refused '
                   "(JWT_SECRET is not consulted while JWT_JWKS_JSON is set)\n")
    assert SECRET not in err

    # The key's name mistyped: the start names it (never its value) and says
    # that it serves in header mode, where the roles header counts.
    server = RunScript(MARNIVOLE_META_SQLITE_PATH=str(data / "meta.sqlite"), JWT_SECERT=SECRET,
                       MARNIVOLE_SERVER_MEMORY_BUDGET="64")
    assert server.banner == (f"marnivole server on {server.url} (SQLite data in {data / 'meta.sqlite'}; "
                             f"{HEADER_MODE}); Ctrl-C stops it\n")
    try:
        claimed = httpx.post(server.url + "/internal/runtime/claim", json={"claimed_by": "anyone"},
                             headers={"x-marnivole-roles": "worker"})
        assert claimed.status_code == 200, claimed.text
    finally:
        code, out, err = server.stop()
    assert (code, out) == (0, "")
    assert err == ("marnivole server: JWT_SECERT is not a setting (JWT_SECRET is): ignored\n"
                   "marnivole server: MARNIVOLE_SERVER_MEMORY_BUDGET is not a setting "
                   "(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB is): ignored\n")


def test_run_script_names_what_it_serves(tmp_path, pg_dsn, pg_schema):
    require_checkout_interpreter()
    # PostgreSQL by its schema (never the DSN, which may hold a password);
    # without a DSN no database at all: health answers, the routes 501.
    cases = [
        ({"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": pg_dsn, "MARNIVOLE_PG_SCHEMA_BASE": pg_schema},
         f"PostgreSQL schema {pg_schema}", 202),
        ({"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_META_SQLITE_PATH": str(tmp_path / "meta.sqlite")},
         "no database: MARNIVOLE_PG_DSN is not set, the API routes answer 501", 501),
        # Set to nothing (a DSN from a command that failed): named so.
        ({"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": "", "MARNIVOLE_META_SQLITE_PATH": str(tmp_path / "meta.sqlite")},
         "no database: MARNIVOLE_PG_DSN is set but empty, the API routes answer 501", 501),
    ]
    for settings, served, submitted in cases:
        server = RunScript(**settings)
        try:
            assert server.banner == f"marnivole server on {server.url} ({served}; {HEADER_MODE}); Ctrl-C stops it\n"
            health = httpx.get(server.url + "/health")
            assert health.status_code == 200 and health.json()["backend"] == "pg"
            run = httpx.post(server.url + "/api/workflow/runs", json={"workflow_id": "wf", "conversation_id": "c"})
            assert run.status_code == submitted, run.text
            if submitted == 501:
                assert run.json()["code"] == "MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER"
        finally:
            code, out, err = server.stop()
        assert (code, out, err) == (0, "", "")
    assert not (tmp_path / "meta.sqlite").exists()


def test_a_failed_start_says_why_in_one_line(tmp_path):
    require_checkout_interpreter()
    (tmp_path / "file").write_text("")
    data = str(tmp_path / "meta.sqlite")
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        taken = held.getsockname()[1]
        cases = [
            (taken, {}, f"cannot listen on 127.0.0.1:{taken}: Address already in use (os error 98)"),
            ("80x", {}, 'cannot listen on 127.0.0.1: invalid port value (MARNIVOLE_SERVER_PORT="80x" is not'),
            ("", {}, 'cannot listen on 127.0.0.1: invalid port value (MARNIVOLE_SERVER_PORT="" is empty)\n'),
            # Every setting not taken as given is named first, whatever fails.
            ("abc", {"MARNIVOLE_SERVER_MEMORY_BUDGET_MIB": "4", "MARNIVOLE_RUNTIME_MAX_QUEUE": "+5"},
             'cannot listen on 127.0.0.1: invalid port value (MARNIVOLE_SERVER_PORT="abc" is not a whole number)',
             ['MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="4" is less than 32: using 32',
              'MARNIVOLE_RUNTIME_MAX_QUEUE="+5" is not a whole number: using 128 (the default)']),
            (free_port(), {"MARNIVOLE_META_SQLITE_PATH": str(tmp_path / "file" / "meta.sqlite")},
             f"cannot open SQLite data in {tmp_path / 'file' / 'meta.sqlite'}: "
             "filesystem operation failed: Not a directory (os error 20)"),
            (free_port(), {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": "postgresql://w:hunter22@127.0.0.1:1/db"},
             "cannot open PostgreSQL schema marnivole: PostgreSQL operation failed: could not open a connection: "),
        ]
        for port, settings, reason, *notices in cases:
            code, out, err = run_script_to_failure(port, **{"MARNIVOLE_META_SQLITE_PATH": data, **settings})
            assert (code, out) == (1, ""), err
            named = [f"marnivole server: {notice}\n" for notice in (notices[0] if notices else [])]
            assert err.startswith("".join(named) + f"marnivole server did not start: {reason}"), err
            assert err.count("\n") == len(named) + 1, err
            assert "hunter22" not in err and "Traceback" not in err
    assert not (tmp_path / "meta.sqlite").exists()

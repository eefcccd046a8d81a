"""Attempts to get around the server's safeguards over real HTTP, each
expected to fail. One row per attempt: the server settings it needs, the
attempt itself (it answers True when the server held), and, where the same
server must let the honest form through, that control. Every answer any
attempt receives is also searched for the secrets the servers were given."""

import json
import socket
import time
import urllib.parse
import uuid
from dataclasses import dataclass, field
from typing import Callable

import httpx
import pytest

import marnivole._native as native
from support.api_server import Server, run_to_failure
from support.oidc_stub import SECRET as OIDC_SECRET
from support.oidc_stub import CLIENT_SECRET, Provider, SqliteUsers, callback, claims_of, providers_json, token_of
from support.tokens import Tokens

JWT_SECRET = "bypass-test-secret-of-32-bytes-x!"
DB_PASSWORD = "pw-never-shown-7Q"
SECRETS = (JWT_SECRET, OIDC_SECRET, CLIENT_SECRET, DB_PASSWORD)
LIMIT = 2 * 1024 * 1024
INJECT = "document.documentElement.setAttribute('data-pwned','yes')"


@dataclass
class Attempt:
    name: str
    settings: Callable[["Context"], dict]
    attempt: Callable[[httpx.Client, "Context"], bool]
    control: Callable[[httpx.Client, "Context"], bool] | None = None
    host: str = "127.0.0.1"


@dataclass
class Context:
    tmp_path: object
    provider: Provider
    answers: list = field(default_factory=list)
    held: dict = field(default_factory=dict)  # what an attempt hands to its control


def token(claims=None, key=JWT_SECRET, algorithm="HS256", lifetime=300):
    return Tokens(key, lifetime, algorithm, issued_at=True, sub="u1", role="rw").token(**(claims or {}))


unsigned_token = Tokens(None, 300, "none", sub="u1", role="rw").token


def gated_read(client, bearer=None, roles=None):
    """Status of a read that needs the "rw" role: 501 (passed the gate to a
    server without a backend) or 403."""
    headers = {}
    if bearer is not None:
        headers["authorization"] = f"Bearer {bearer}"
    if roles is not None:
        headers["x-marnivole-roles"] = roles
    return client.get("/api/runs/r1", headers=headers).status_code


TOKEN_MODE = lambda ctx: {"JWT_SECRET": JWT_SECRET, "MARNIVOLE_SERVER_REQUIRED_ROLES": "rw"}


# -- MCP: arguments that would reshape the route they are mapped to


def mcp_call(client, name, arguments):
    body = {"id": 1, "method": "tools/call", "params": {"name": name, "arguments": arguments}}
    answer = client.post("/mcp/workflow", content=json.dumps(body), headers={"content-type": "application/json"})
    return answer.json()["error"]["data"]["path"]


def mcp_arguments_stay_values(client, ctx):
    """A path segment and a query value each decode back to the argument
    alone: no segment, parameter or fragment added, no character changed."""
    hostile = "r/../x?after_seq=9&limit=1%2F+y#f"
    path = mcp_call(client, "workflow.run_events", {"run_id": hostile, "limit": 5})
    route, _, query = path.partition("?")
    segments = route.split("/")
    if segments[:4] != ["", "api", "workflow", "runs"] or segments[5:] != ["events", "poll"]:
        return False
    if urllib.parse.unquote(segments[4]) != hostile or query != "after_seq=0&limit=5":
        return False
    path = mcp_call(client, "workflow.scheduler_timeline", {"run_id": hostile, "limit": 5})
    route, _, query = path.partition("?")
    return (route == "/api/workflow/scheduler/timeline" and "#" not in query
            and urllib.parse.parse_qs(query) == {"limit": ["5"], "run_id": [hostile]})


# -- SSE: event types that would add lines or frames to the stream


def sqlite_store(ctx):
    return {"MARNIVOLE_META_SQLITE_PATH": str(ctx.tmp_path / "meta.sqlite")}


def store_call(ctx, kind, **fields):
    request = {"path": str(ctx.tmp_path / "meta.sqlite"), "operation": {"kind": kind, **fields}}
    return json.loads(native.store_sqlite_json(json.dumps(request)))


def sse_frames_keep_their_shape(client, ctx):
    store_call(ctx, "create_server_run", run_id="r1", conversation_id="c1", workflow_id="w1", user_turn_node_id="t")
    kinds = ["run.step\r\nevent: injected", "run.step\nid: 999\n\ndata: {}", "run.step\rretry: 1", "run.plain"]
    stored = 0
    for kind in kinds:
        try:
            store_call(ctx, "append_server_run_event", run_id="r1", event_type=kind, payload_json="{}")
            stored += 1
        except Exception:  # refusing the event type at the store is holding too
            pass
    stream = client.get("/api/runs/r1/events").content.decode()
    frames = stream.split("\n\n")
    if frames[-1] != "" or len(frames) != stored + 1:
        return False
    for frame in frames[:-1]:
        fields = [line.split(":", 1)[0] for line in frame.replace("\r\n", "\n").replace("\r", "\n").split("\n")]
        if fields != ["id", "event", "data"]:
            return False
    return "\r" not in stream


def sse_control(client, ctx):
    return client.get("/api/runs/r1/events/poll").status_code == 200


# -- OIDC: linking an identity to an existing user by an unverified address


def oidc_settings(ctx):
    users = SqliteUsers(ctx.tmp_path / "auth.sqlite")
    return {"JWT_SECRET": OIDC_SECRET, "OIDC_PROVIDERS_JSON": providers_json(ctx.provider), "AUTH_DB_URL": users.url}


def oidc_links_only_verified(client, ctx):
    email = f"shared-{uuid.uuid4().hex[:8]}@example.org"
    ctx.provider.identity("owner-" + email, email=email)
    claims_of(token_of(callback(client)))
    ctx.provider.identity("intruder-" + email, email=email, email_verified=False)
    ctx.provider.userinfo["email_verified"] = "true"
    refused = callback(client)
    ctx.answers.append(refused)
    return refused.status_code == 401 and "location" not in refused.headers


def oidc_control(client, ctx):
    email = f"other-{uuid.uuid4().hex[:8]}@example.org"
    ctx.provider.identity("owner-" + email, email=email)
    first = claims_of(token_of(callback(client)))["user_id"]
    ctx.provider.identity("second-" + email, email=email, email_verified=True)
    return claims_of(token_of(callback(client)))["user_id"] == first


# -- Worker endpoints: leasing work or reporting results without being the
#    worker (the runs are admitted through the submission route)

WORKERS = lambda ctx: {"JWT_SECRET": JWT_SECRET, **sqlite_store(ctx)}


bearer = Tokens(JWT_SECRET, roles=("worker",)).bearer


def submit(client, run_id):
    answer = client.post("/api/workflow/runs", json={"run_id": run_id, "workflow_id": "wf",
                                                     "conversation_id": f"c-{run_id}"}, headers=bearer("u1", ["rw"]))
    assert answer.status_code == 202, answer.text
    return answer.json()["lane_message_id"]


def claim(client, claimed_by, headers):
    return client.post("/internal/runtime/claim", json={"claimed_by": claimed_by, "limit": 10}, headers=headers)


def report(client, work, headers, **handoff):
    keys = ("message_id", "claimed_by", "run_id", "step_id", "correlation_id")
    body = {"handoff": {**{key: work[key] for key in keys}, **handoff},
            "effect": {"contract_version": 1, "effect_id": f"fx-{uuid.uuid4().hex[:8]}", "status": "success"}}
    return client.post("/internal/runtime/results", json=body, headers=headers)


def lane_message(ctx, message_id):
    return store_call(ctx, "get_projected_lane_message", message_id=message_id)


def untouched(ctx, message_id, claimed_by):
    """The message is pending (`claimed_by` None) or claimed by `claimed_by`,
    and its run has no event past its creation and that claim's start."""
    message = lane_message(ctx, message_id)
    run_id = message["run_id"]
    events = store_call(ctx, "list_server_run_events", run_id=run_id, after_seq=0, limit=100)
    started = 1 if claimed_by is not None else 0
    return (message["status"] == ("pending" if claimed_by is None else "claimed")
            and message["claimed_by"] == claimed_by and len(events) == 1 + started)


NOT_WORKERS = [{}, bearer("w1", ["rw"]), bearer("w1", ["ro", "workers"]), {"x-marnivole-roles": "worker"},
               {"authorization": f"Bearer {token({'sub': 'w1', 'role': 'rw'})}", "x-marnivole-roles": "worker"}]


def workers_only(client, ctx):
    message_id = submit(client, "r1")
    if any(claim(client, "w1", headers).status_code != 403 for headers in NOT_WORKERS):
        return False
    if not untouched(ctx, message_id, None):
        return False
    # A handoff that leaked from the worker that holds it.
    [work] = claim(client, "w1", bearer("w1")).json()["work"]
    ctx.held["work"] = work
    if any(report(client, work, headers).status_code != 403 for headers in NOT_WORKERS):
        return False
    return untouched(ctx, message_id, "w1")


def worker_reports(client, ctx):
    """The worker holding the lease reports its result (the subject compares
    trimmed and in lower case) and the one-step run succeeds."""
    answer = report(client, ctx.held["work"], bearer("W1 "))
    return answer.status_code == 200 and answer.json()["server_status"] == "succeeded"


def own_name_only(client, ctx):
    message_id = submit(client, "r1")
    # A worker leasing in another worker's name, with its own token or one
    # naming no one (which is not the roles header's licence).
    for claimed_by, headers in [("w1", bearer("w2")), ("w1", bearer(None)), ("w1", bearer("")),
                                ("w1", bearer("anonymous")), ("w1", bearer("w1x")), ("w1 x", bearer("w1"))]:
        if claim(client, claimed_by, headers).status_code != 403:
            return False
    if not untouched(ctx, message_id, None):
        return False
    [work] = claim(client, "w1", bearer("w1")).json()["work"]
    ctx.held["work"] = work
    # Another worker reporting the result of w1's lease: under w1's name
    # (refused by the worker check), or under its own name on w1's message
    # (refused by the store: not its lease).
    for headers, handoff, status in [(bearer("w2"), {}, 403), (bearer(None), {}, 403),
                                     (bearer("w2"), {"claimed_by": "w2"}, 409)]:
        if report(client, work, headers, **handoff).status_code != status:
            return False
    return untouched(ctx, message_id, "w1")


def unstartable_runs_refused(client, ctx):
    """A token with no role submits runs whose runtime keys no claim could
    ever start (they would fail every later claim of the lane): each is
    refused and nothing is admitted."""
    for fields in ({"initial_state": {"_rt_routes": "zz"}}, {"initial_state": {"_rt_routes": [{"bogus": 1}]}},
                   {"join_node_ids": ["x", "x"]}, {"join_node_ids": [""]}, {"start_join_mask": -1}):
        answer = client.post("/api/workflow/runs", json={"run_id": "bad", "workflow_id": "wf", "conversation_id": "c",
                                                         **fields}, headers=bearer("u1", []))
        if answer.status_code != 422:
            return False
    return store_call(ctx, "get_server_run", run_id="bad") is None


def lane_serves_the_next_run(client, ctx):
    submit(client, "good")
    [work] = claim(client, "w1", bearer("w1")).json()["work"]
    answer = report(client, work, bearer("w1"))
    return answer.status_code == 200 and answer.json()["server_status"] == "succeeded"


# -- Development login and visualization pages


DEV_LOGIN = lambda ctx: {"AUTH_MODE": "dev", "JWT_SECRET": JWT_SECRET, "UI_URL": "https://ui.example/app"}


def dev_login_elsewhere(client, ctx):
    for target in ("https://evil.example/", "//evil.example/", "https://ui.example@evil.example/",
                   "https://ui.example.evil.example/", "/\\evil.example", "javascript:alert(1)"):
        if client.get("/api/auth/login", params={"redirect_uri": target}).status_code != 400:
            return False
    return True


def viz_payloads_stay_text(client, ctx):
    payloads = [f'"><script>{INJECT}</script>', f"</script><script>{INJECT}</script>",
                f"'><img src=x onerror={INJECT}>", f"\\\";{INJECT};//", "\u2028</SCRIPT >"]
    for page in ("/viz/d3", "/viz/cytoscape", "/viz/go"):
        for payload in payloads:
            answer = client.get(page, params={"doc_id": payload, "mode": payload, "insertion_method": payload})
            if answer.status_code != 200:
                return False
            body = answer.text
            if f"<script>{INJECT}" in body or "<img src=x" in body or "</SCRIPT >" in body:
                return False
    return True


def viz_control(client, ctx):
    return client.get("/viz/d3", params={"doc_id": "a"}).status_code == 200


# -- Audit lists: texts a caller chooses, copied into every record kept


def syscall_audit_stays_small(client, ctx):
    """Any token holder sends a syscall version of 1 MB fifty times: each
    record keeps a few kilobytes of it, and the audit listing stays small."""
    anyone = bearer("u1", [])
    for _ in range(50):
        answer = client.post("/api/syscall/v1/list_syscalls", json={"version": "v" * 1_000_000, "args": {}},
                             headers=anyone)
        if answer.status_code != 501:
            return False
    listing = client.get("/api/syscall/v1/audit", params={"limit": 10000}, headers=anyone)
    events = listing.json()["events"]
    return (listing.status_code == 200 and len(listing.content) < 300_000 and len(events) == 50
            and events[0]["version"].endswith("...[cut 995904 bytes]"))


def syscall_audit_control(client, ctx):
    """An ordinary version is recorded whole."""
    anyone = bearer("u1", [])
    client.post("/api/syscall/v1/list_syscalls", json={"version": "v2"}, headers=anyone)
    listing = client.get("/api/syscall/v1/audit", headers=anyone)
    return listing.json()["events"][-1] == {"ts_ms": listing.json()["events"][-1]["ts_ms"], "version": "v2",
                                            "op": "list_syscalls", "status": "error"}


def approvals_stay_small(client, ctx):
    """An rw caller approves a capability name, a subject or an action of 1 MB,
    again and again: each approval is refused naming the field, and the
    registry's snapshot stays small."""
    rw = {"authorization": f"Bearer {token()}"}
    big = "n" * 1_000_000
    for body, field, limit in [({"action": "a", "capabilities": big}, "capabilities", 256)] * 20 + [
            ({"action": "a", "capabilities": ["short", "n" * 257]}, "capabilities[1]", 256),
            ({"action": "a", "subject": big, "capabilities": "c"}, "subject", 1024),
            ({"action": big, "capabilities": "c"}, "action", 1024)]:
        answer = client.post("/api/workflow/capabilities/approve", json=body, headers=rw)
        if (answer.status_code, answer.json()) != (422, {"code": "MARNIVOLE_INVALID_REQUEST",
                                                         "message": f"{field} is longer than {limit} bytes"}):
            return False
    snapshot = client.get("/api/workflow/capabilities", headers=rw)
    return snapshot.status_code == 200 and len(snapshot.content) < 100_000 and snapshot.json()["approvals"] == []


def approval_at_the_bound(client, ctx):
    rw = {"authorization": f"Bearer {token()}"}
    answer = client.post("/api/workflow/capabilities/approve", json={"action": "a", "capabilities": "n" * 256},
                         headers=rw)
    return answer.status_code == 202 and answer.json()["approvals"][0]["capabilities"] == ["n" * 256]


def raw_exchange(client, data):
    """`data` sent on a connection of its own; everything the server answers
    until it closes the connection, or None when it has not closed it within
    10 s."""
    with socket.create_connection((client.base_url.host, client.base_url.port), timeout=10) as connection:
        connection.sendall(data)
        received = b""
        try:
            while chunk := connection.recv(65536):
                received += chunk
        except TimeoutError:
            return None
        except ConnectionResetError:
            pass
    return received


SMUGGLED = b"GET /smuggled HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n"


def logout_with(fields):
    return b"POST /api/auth/logout HTTP/1.1\r\nhost: x\r\n" + fields + b"\r\n"


def smuggling_refused(client, ctx):
    """A body framed by a coding other than chunked (alone or beside a
    Content-Length): 400 and closed, the request behind it never answered."""
    attempts = [logout_with(b"transfer-encoding: " + coding + b"\r\n")
                for coding in (b"xchunked", b"gzip", b"identity", b"chunked, identity")]
    attempts.append(logout_with(b"transfer-encoding: xchunked\r\ncontent-length: 0\r\n"))
    answers = [raw_exchange(client, attempt + SMUGGLED) for attempt in attempts]
    return all(answer is not None and answer.startswith(b"HTTP/1.1 400 ") and answer.count(b"HTTP/1.1 ") == 1
               for answer in answers)


def smuggling_control(client, ctx):
    answer = raw_exchange(client, logout_with(b"transfer-encoding: chunked\r\n") + b"0\r\n\r\n" + SMUGGLED)
    return answer is not None and answer.startswith(b"HTTP/1.1 200 ") and b"HTTP/1.1 404 " in answer


STALLED_BODY = lambda ctx: {**TOKEN_MODE(ctx), "MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS": "1"}


ATTEMPTS = [
    Attempt("roles header on a non-loopback bind", lambda ctx: {"MARNIVOLE_SERVER_REQUIRED_ROLES": "rw"},
            lambda c, ctx: gated_read(c, roles="rw") == 403, host="0.0.0.0"),
    Attempt("roles header in token mode", TOKEN_MODE, lambda c, ctx: gated_read(c, roles="rw") == 403,
            lambda c, ctx: gated_read(c, token()) == 501),
    Attempt("token with alg none", TOKEN_MODE, lambda c, ctx: gated_read(c, unsigned_token()) == 403,
            lambda c, ctx: gated_read(c, token()) == 501),
    Attempt("token signed with another key", TOKEN_MODE,
            lambda c, ctx: gated_read(c, token(key="another-secret-of-32-bytes-long!!")) == 403,
            lambda c, ctx: gated_read(c, token()) == 501),
    Attempt("token expired 61 s ago", TOKEN_MODE,
            lambda c, ctx: gated_read(c, token(lifetime=-61)) == 403,
            lambda c, ctx: gated_read(c, token(lifetime=-30)) == 501),  # within the clock leeway
    Attempt("body of 2 MiB + 1", TOKEN_MODE,
            lambda c, ctx: c.post("/api/workflow/runs", content=b"{" + b" " * LIMIT,
                                  headers={"authorization": f"Bearer {token()}"}).status_code == 413,
            lambda c, ctx: c.post("/api/workflow/runs", content=b"{" + b" " * (LIMIT - 2) + b"}",
                                  headers={"authorization": f"Bearer {token()}"}).status_code != 413),
    Attempt("MCP arguments holding / ? & %", lambda ctx: {}, mcp_arguments_stay_values),
    Attempt("SSE event holding CR or LF", sqlite_store, sse_frames_keep_their_shape, sse_control),
    Attempt("OIDC linking without email_verified", oidc_settings, oidc_links_only_verified, oidc_control),
    Attempt("worker endpoints without the worker role", WORKERS, workers_only, worker_reports),
    Attempt("worker endpoints in another worker's name", WORKERS, own_name_only, worker_reports),
    Attempt("runs whose runtime keys no claim could start", WORKERS, unstartable_runs_refused,
            lane_serves_the_next_run),
    Attempt("development login to another origin", DEV_LOGIN, dev_login_elsewhere,
            lambda c, ctx: c.get("/api/auth/login", params={"redirect_uri": "/after"}).status_code == 307),
    Attempt("visualization pages with script payloads", sqlite_store, viz_payloads_stay_text, viz_control),
    Attempt("audit list filled with 1 MB syscall versions", WORKERS, syscall_audit_stays_small, syscall_audit_control),
    Attempt("approvals of 1 MB capability names", WORKERS, approvals_stay_small, approval_at_the_bound),
    Attempt("request smuggled behind a coding other than chunked", TOKEN_MODE, smuggling_refused,
            smuggling_control),
    Attempt("body held back past its time limit", STALLED_BODY,
            lambda c, ctx: raw_exchange(c, logout_with(b"content-length: 10\r\n") + b"12345") == b"",
            lambda c, ctx: raw_exchange(c, logout_with(b"content-length: 5\r\nconnection: close\r\n") + b"12345")
            .startswith(b"HTTP/1.1 200 ")),
]


@pytest.mark.parametrize("row", ATTEMPTS, ids=[row.name for row in ATTEMPTS])
def test_attempt_fails(row, tmp_path, provider):
    provider.reset()
    ctx = Context(tmp_path, provider)
    with Server(host=row.host, **row.settings(ctx)) as server, \
            httpx.Client(base_url=server.url, event_hooks={"response": [lambda r: ctx.answers.append(r)]}) as client:
        assert row.attempt(client, ctx), f"{row.name}: the attempt got through"
        if row.control is not None:
            assert row.control(client, ctx), f"{row.name}: the honest form is refused too"
        for answer in ctx.answers:
            answer.read()
            seen = answer.text + "".join(f"{k}: {v}\n" for k, v in answer.headers.items())
            assert not [secret for secret in SECRETS if secret in seen], (row.name, answer.url)


@pytest.mark.parametrize("dsn", [
    f"postgresql://marnivole:{DB_PASSWORD}@127.0.0.1:1/db",
    f"host=127.0.0.1 port=1 user=marnivole password={DB_PASSWORD} dbname=db",
    f"postgresql://marnivole:{DB_PASSWORD}@[::1/db",
])
def test_bad_dsn_start_up_error_holds_no_password(dsn):
    message = run_to_failure(MARNIVOLE_BACKEND="pg", MARNIVOLE_PG_DSN=dsn, MARNIVOLE_PG_SCHEMA_BASE="s")
    assert message != "no error"
    assert DB_PASSWORD not in message, message

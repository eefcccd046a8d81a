"""Every route the server serves, with hostile strings in every path
segment, query parameter and body field, on both backends at once: no
answer is a server error (a 501 passes only as the answer of an operation
that is not built, code MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER), and the two
backends answer each request alike, except that PostgreSQL refuses a text
it cannot hold as the client's error where SQLite keeps it
(backend_differences.POSTGRES_TEXT_REFUSAL).

The routes come from the server itself: the operations of /openapi.json
with their path and query parameters and body schemas, the MCP tools of
tools/list with their input schemas, and beside them the frame's routes
that the document omits (FRAME_ROUTES). One server per backend answers the
whole table, each over one kept-alive connection (opened again after an
answer that closes it: 400 for a raw NUL in a target, 431 for a 300 KB one).

A case is one route and one hostile shape (SHAPES). Its requests put the
shape into one place at a time, the other places holding the benign values
of BENIGN_PATH and BENIGN_BODY (which name the records `seed` writes, so
that a request gets as deep as it can): each path parameter, each query
parameter (and an undeclared one), and each string the body can hold (a
string member, an item of a list, a member and a member name of a free
object). In JSON text the shape is written as its escape or as raw bytes;
in a path or a query as its percent-escape and as raw bytes. A long id is
drawn afresh for every request, so that no request names what an earlier
one stored on one backend only.

An MCP tool answers a service error inside a 200: there, an error whose
data carries the code of a server fault counts as a 5xx, and the answers
compare by their error codes.

Every answer is UTF-8 text, a JSON answer UTF-8 JSON (SHARED_VIEWS: the
views every caller reads stay so after each case). A raw byte that is not
UTF-8 is refused at the door, 400 before any route on both backends,
wherever it stands in the target; besides the target, the raw-byte sources
are header values (HEADER_PLACES), percent-escapes that a route decodes
(the form-decoded queries), and the records a SQLite file written by an
earlier version holds (`older_sqlite`). Last, the protocol table: what HTTP
and JWT forbid (bare-LF line ends, two Authorization fields, a token whose
header lists critical extensions) is refused alike on both backends."""

import contextlib
import functools
import json
import random
import socket
import sqlite3
import time
import uuid
from dataclasses import dataclass, field

import jwt
import psycopg
import pytest

from support.api_server import Server
from support.backend_differences import POSTGRES_TEXT_REFUSAL
from support.backend_store import postgres_backend
from support.tokens import Tokens

SECRET = "hostile-strings-test-secret-of-32-bytes"
# Every role, namespace and capability, so that no gate stops a request
# before the store.
CAPABILITIES = ["read_graph", "write_graph", "send_message", "spawn_process", "invoke_tool", "read_security_scope",
                "project_view", "approve_action", "workflow.design.inspect", "workflow.design.write",
                "workflow.run.read", "workflow.run.write", "service.inspect", "service.manage", "service.heartbeat"]
TOKEN = Tokens(SECRET, lifetime=7200).token("w1", ["rw", "worker"], role="rw", ns="*", caps=CAPABILITIES)
AUTHORIZATION = b"authorization: Bearer " + TOKEN.encode() + b"\r\n"
NOT_BUILT = "MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER"
# The codes of the service's answers with a 5xx status (seen inside MCP errors).
SERVER_FAULT_CODES = {"MARNIVOLE_STORE_ERROR", "MARNIVOLE_SERVICE_HISTORY_INVALID",
                      "MARNIVOLE_WORKFLOW_DESIGN_HISTORY_INVALID", "MARNIVOLE_TEMPLATE_DRIFT"}

MARK = "\u2603HOSTILE\u2603"
MARK_JSON = json.dumps(MARK).encode()[1:-1]  # as json.dumps writes it inside a string literal
# The long ids: random, and the same on every run of the table.
IDS = random.Random(20240601)


@dataclass(frozen=True)
class Shape:
    name: str
    json: bytes = b""  # inside a JSON string literal
    url: tuple = ()    # in a path segment or a query value
    id_size: int = 0   # else: a random id of this many bytes, one per request

    def forms(self, in_json):
        if self.id_size:
            return [IDS.randbytes(self.id_size // 2).hex().encode()]
        return [self.json] if in_json else list(self.url)


SHAPES = [
    Shape("nul escape", b"a\\u0000b", (b"a%00b",)),
    Shape("raw nul", b"a\x00b", (b"a\x00b",)),
    Shape("lone surrogate", b"a\\ud800b", (b"a%ED%A0%80b", b"a\xed\xa0\x80b")),
    Shape("invalid utf-8", b"a\xff\xfe\xc0b", (b"a%FF%FE%C0b", b"a\xff\xfe\xc0b")),
    Shape("3000-byte id", id_size=3000),
    Shape("300 KB id", id_size=300 * 1024),
]

# The header fields a case puts a shape's raw bytes in, beside the target and
# the body: the headers that readers of the server read, and one none does.
HEADER_PLACES = ["x-marnivole-roles", "last-event-id", "cookie", "x-hostile"]
# The views every caller reads, each with the routes that may change it (a
# word of their label): after each case of such a route they answer UTF-8
# JSON. (The design's views grow with every case that adds to it, so they
# are read only after those.)
SHARED_VIEWS = [(b"/api/syscall/v1/audit", ""), (b"/api/workflow/design/wfd/graph", "design"),
                (b"/api/workflow/design/wfd/history", "design")]
REPLACEMENT = "\ufffd".encode()

# The records `seed` writes, named by the benign values.
BENIGN_PATH = {"run_id": "r1", "workflow_id": "wfd", "service_id": "s1", "node_id": "n1", "edge_id": "e1",
               "step_seq": "1", "op": "checkpoint", "conversation_id": "c1", "doc_id": "doc1"}
BENIGN_BODY = {"run_id": "r1", "workflow_id": "wf", "conversation_id": "c1", "service_id": "s1",
               "designer_id": "w1", "claimed_by": "w1", "label": "n1", "node_id": "n1", "edge_id": "e1",
               "src": "n1", "dst": "n1", "target_ref": "wf", "trigger_type": "manual", "instance_id": "i1",
               "action": "approve_action", "capability": "x.unused", "doc_id": "doc1", "rid": "n1",
               "suspended_node_id": "start", "suspended_token_id": "r1", "user_id": "u1", "text": "t"}

# The frame's routes that the document omits, with sample bodies; the MCP
# endpoints get their tools as rows of their own.
MCP_ENDPOINTS = ["/mcp", "/mcp/conversation", "/mcp/workflow"]
FRAME_ROUTES = [
    ("GET", "/api/events", ["event", "id"], None),
    ("GET", "/openapi.json", [], None),
    ("POST", "/internal/runtime/claim", [], {"claimed_by": "w1", "limit": 1, "lease_seconds": 60, "run_id": "r1"}),
    ("POST", "/internal/runtime/results", [], {
        "handoff": {"message_id": "m1", "claimed_by": "w1", "run_id": "r1", "step_id": "start",
                    "correlation_id": "r1"},
        "effect": {"contract_version": 1, "effect_id": "fx1", "status": "success", "result": {"k": "v"}}}),
] + [("POST", endpoint, [], {"jsonrpc": "2.0", "id": "1", "method": "tools/call",
                             "params": {"name": "x", "arguments": {}}}) for endpoint in MCP_ENDPOINTS]
# Bodies the schema alone would leave too shallow.
SAMPLE_BODIES = {
    ("POST", "/api/syscall/v1/{op}"): {"op": "checkpoint", "version": "v1", "args": {"run_id": "r1", "step_seq": 1}},
    ("POST", "/api/document.validate_graph"): {"doc_id": "doc1", "nodes": [{"id": "n1", "label": "n"}],
                                               "edges": [{"id": "e1", "src": "n1", "dst": "n1"}]},
}


# --- the places of a body ---------------------------------------------------------------


def alternatives(schema):
    return [alt for alt in schema.get("anyOf", [schema]) if alt.get("type") != "null"]


def benign(schema, name=None):
    """The value of a required member: a benign text, the default, or the
    emptiest value of its type."""
    if "default" in schema and schema["default"] is not None:
        return schema["default"]
    kinds = [alt.get("type") for alt in alternatives(schema)]
    if "string" in kinds or not kinds or None in kinds:
        return BENIGN_BODY.get(name, "x")
    if "object" in kinds:
        alt = alternatives(schema)[kinds.index("object")]
        return {key: benign(alt["properties"][key], key) for key in alt.get("required", [])}
    return {"integer": 1, "number": 1, "boolean": False, "array": []}[kinds[0]]


def marked_values(value):
    """`value` (a schemaless JSON value) with one of its strings, or one
    member name, replaced by MARK: every way."""
    if isinstance(value, str):
        yield MARK
    elif isinstance(value, list):
        for index, item in enumerate(value):
            for marked in marked_values(item):
                yield value[:index] + [marked] + value[index + 1:]
    elif isinstance(value, dict):
        for key, member in value.items():
            for marked in marked_values(member):
                yield {**value, key: marked}
        yield {**value, MARK: "v"}


def marked(schema, value):
    """Every way to put MARK in one place of `value`, read by `schema`: each
    string member, an item of each list, a member and a member name of each
    free object; members the value lacks are added for their turn."""
    kinds = {alt.get("type"): alt for alt in alternatives(schema)}
    if not kinds or None in kinds or "string" in kinds:
        yield MARK
        return
    if "array" in kinds:
        items = kinds["array"].get("items", {})
        if isinstance(value, list) and value:
            yield from marked_values(value)
        else:
            for item in marked(items, benign(items)):
                yield [item]
    if "object" in kinds:
        alt = kinds["object"]
        value = value if isinstance(value, dict) else {}
        properties = alt.get("properties", {})
        for key, member_schema in properties.items():
            for item in marked(member_schema, value.get(key, benign(member_schema, key))):
                yield {**value, key: item}
        undeclared = {key: member for key, member in value.items() if key not in properties}
        if undeclared:
            for item in marked_values(undeclared):
                yield {**value, **item}
        elif alt.get("additionalProperties", not properties) is not False:
            yield {**value, "k": MARK}
            yield {**value, MARK: "v"}


def marked_bodies(schema, base, wrap=lambda value: value, prefix="body"):
    """(place, JSON text holding MARK) of each place of the value `base`,
    read by `schema` (without one: each place `base` has); `wrap` puts the
    value in the body, `prefix` names it."""
    bodies = []
    for value in marked(schema, base) if schema is not None else marked_values(base):
        text = json.dumps(wrap(value)).encode()
        assert text.count(MARK_JSON) == 1, text
        bodies.append((place_of(value, prefix), text))
    return bodies


def place_of(value, prefix="body"):
    if value == MARK:
        return prefix
    if isinstance(value, list):
        for index, item in enumerate(value):
            if (found := place_of(item, f"{prefix}[{index}]")) is not None:
                return found
    if isinstance(value, dict):
        for key, member in value.items():
            if key == MARK:
                return f"a member name of {prefix}"
            if (found := place_of(member, f"{prefix}.{key}")) is not None:
                return found
    return None


# --- the route table ---------------------------------------------------------------------


@dataclass
class Route:
    label: str
    method: str
    template: str
    query: list = field(default_factory=list)    # the query parameters to fill
    bodies: list = field(default_factory=list)   # (place, JSON text holding MARK)
    fixed_body: bytes | None = None              # the body of a request whose body holds no MARK
    mcp: bool = False

    def target(self, segment=None, value=None, query=None):
        """The request target with the path parameter `segment` (or none)
        holding `value` and the others benign, then `query`."""
        parts = []
        for part in self.template.split("/"):
            if part.startswith("{") and part.endswith("}"):
                name = part[1:-1]
                parts.append(value if name == segment else BENIGN_PATH[name].encode())
            else:
                parts.append(part.encode())
        return b"/".join(parts) + (b"?" + query if query else b"")


def documented_routes(document):
    schemas = document["components"]["schemas"]
    routes = []
    for template, operations in document["paths"].items():
        for method, operation in operations.items():
            method = method.upper()
            query = [p["name"] for p in operation.get("parameters", []) if p["in"] == "query"] + ["x"]
            route = Route(f"{method} {template}", method, template, query)
            body = operation.get("requestBody", {}).get("content", {}).get("application/json", {}).get("schema")
            if body is not None:
                schema = schemas[body["$ref"].rsplit("/", 1)[1]]
                base = SAMPLE_BODIES.get((method, template)) or benign(schema)
                route.bodies = marked_bodies(schema, base)
                route.fixed_body = json.dumps(base).encode()
            routes.append(route)
    return routes


def frame_routes():
    return [Route(f"{method} {path}", method, path, query + ["x"],
                  marked_bodies(None, body) if body is not None else [],
                  json.dumps(body).encode() if body is not None else None, mcp=path in MCP_ENDPOINTS)
            for method, path, query, body in FRAME_ROUTES]


def tool_routes(endpoint, tools):
    """A row per MCP tool: the places of its arguments in a tools/call."""
    routes = []
    for tool in tools:
        def call(arguments, name=tool["name"]):
            return {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": name, "arguments": arguments}}
        bodies = marked_bodies(tool["inputSchema"], benign(tool["inputSchema"]), call, "arguments")
        routes.append(Route(f"POST {endpoint} {tool['name']}", "POST", endpoint, [], bodies, mcp=True))
    return routes


@functools.cache
def route_table():
    """Every route, read from a server without a backend."""
    with Server() as server:
        client = RawClient(server.port)
        status, document, _ = client.send(b"GET", b"/openapi.json")
        assert status == 200
        routes = documented_routes(json.loads(document)) + frame_routes()
        for endpoint in MCP_ENDPOINTS:
            status, tools, _ = client.send(b"POST", endpoint.encode(),
                                        json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"}).encode())
            assert status == 200
            routes += tool_routes(endpoint, json.loads(tools)["result"]["tools"])
        client.close()
    # The requests whose other places hold the benign values delete or
    # cancel the seeded records: last, so that the others find them.
    return sorted(routes, key=lambda route: route.method == "DELETE" or route.template.endswith("/cancel"))


# --- one connection ----------------------------------------------------------------------


class RawClient:
    """HTTP/1.1 over one kept-alive socket, with any bytes in the target;
    reconnects when the server closes the connection."""

    def __init__(self, port, headers=b""):
        self.port, self.headers = port, headers
        self.sock, self.buffer = None, b""

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock, self.buffer = None, b""

    def send(self, method, target, body=None, headers=b""):
        """(status, body, content type) of one request; `headers` are
        further header lines."""
        request = method + b" " + target + b" HTTP/1.1\r\nhost: 127.0.0.1\r\n" + self.headers + headers
        if body is not None:
            request += b"content-type: application/json\r\ncontent-length: %d\r\n" % len(body)
        return self.exchange(request + b"\r\n" + (body or b""))

    def exchange(self, request):
        """(status, body, content type) of one request given whole."""
        for attempt in range(2):
            fresh = self.sock is None
            if fresh:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
            try:
                self.sock.sendall(request)
                status, headers, content = self.answer()
                break
            except (ConnectionError, EOFError):
                self.close()
                if fresh or attempt:  # a stale kept-alive socket is retried once
                    raise
        if headers.get(b"connection", b"").lower() == b"close":
            self.close()
        return status, content, headers.get(b"content-type", b"")

    def read_until(self, marker):
        while marker not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(marker)
        return head

    def read_exactly(self, size):
        while len(self.buffer) < size:
            chunk = self.sock.recv(max(65536, size - len(self.buffer)))
            if not chunk:
                raise EOFError
            self.buffer += chunk
        content, self.buffer = self.buffer[:size], self.buffer[size:]
        return content

    def answer(self):
        lines = self.read_until(b"\r\n\r\n").split(b"\r\n")
        status = int(lines[0].split(b" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip()
        if headers.get(b"transfer-encoding", b"").lower() == b"chunked":
            content = b""
            while size := int(self.read_until(b"\r\n").split(b";")[0], 16):
                content += self.read_exactly(size)
                self.read_exactly(2)
            self.read_until(b"\r\n")
        else:
            content = self.read_exactly(int(headers.get(b"content-length", b"0")))
        return status, headers, content


# --- the servers -------------------------------------------------------------------------


def expect(client, method, path, body, statuses):
    status, content, _ = client.send(method, path, json.dumps(body).encode())
    assert status in statuses, (method, path, status, content)


def seed(client):
    """The records the benign values name: a service, a design with a node
    and an edge, a run."""
    expect(client, b"POST", b"/api/workflow/services", {"service_id": "s1", "target_ref": "wf"}, {200})
    expect(client, b"POST", b"/api/workflow/design/wfd/nodes", {"designer_id": "w1", "node_id": "n1", "label": "n1"},
           {200})
    expect(client, b"POST", b"/api/workflow/design/wfd/edges",
           {"designer_id": "w1", "edge_id": "e1", "src": "n1", "dst": "n1"}, {200})
    expect(client, b"POST", b"/api/workflow/runs", {"run_id": "r1", "workflow_id": "wf", "conversation_id": "c1"},
           {202})


@pytest.fixture(scope="module")
def servers(tmp_path_factory, pg_dsn):
    """{backend: client} of one seeded server per backend for the whole
    table. The queue has no bound to speak of: SQLite admits runs that
    PostgreSQL refuses, and the two must not part on a full queue."""
    schema = "svc_" + uuid.uuid4().hex[:16]
    settings = {"sqlite": {"MARNIVOLE_META_SQLITE_PATH": str(tmp_path_factory.mktemp("hostile") / "meta.sqlite")},
                "postgres": postgres_backend(pg_dsn, schema)[0]}
    try:
        with contextlib.ExitStack() as stack:
            clients = {}
            for backend, backend_settings in settings.items():
                server = stack.enter_context(Server(JWT_SECRET=SECRET, MARNIVOLE_SERVER_REQUIRED_ROLES="rw",
                                                    MARNIVOLE_RUNTIME_MAX_QUEUE="1000000", **backend_settings))
                clients[backend] = RawClient(server.port, AUTHORIZATION)
                stack.callback(clients[backend].close)
                seed(clients[backend])
            yield clients
    finally:
        with psycopg.connect(pg_dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


# --- the table ---------------------------------------------------------------------------


def requests_of(route, shape):
    """(place, method, target, body, header lines) of every request of a
    case."""
    method = route.method.encode()
    for name in [part[1:-1] for part in route.template.split("/") if part.startswith("{")]:
        for form in shape.forms(in_json=False):
            yield f"path {name} {form[:12]!r}", method, route.target(name, form), route.fixed_body, b""
    for name in route.query:
        for form in shape.forms(in_json=False):
            yield f"query {name} {form[:12]!r}", method, route.target(query=name.encode() + b"=" + form), \
                route.fixed_body, b""
    for place, text in route.bodies:
        for form in shape.forms(in_json=True):
            yield place, method, route.target(), text.replace(MARK_JSON, form), b""
    # Raw bytes in every header place at once: each reader reads its own
    # (no header reader decodes escapes, and a long id there is only long).
    for form in shape.forms(in_json=False):
        if shape.id_size or b"%" in form:
            continue
        yield f"headers {form[:12]!r}", method, route.target(), benign_body(route), \
            b"".join(name.encode() + b": " + form + b"\r\n" for name in HEADER_PLACES)


def benign_body(route):
    """The body of a request whose body holds no shape."""
    if route.fixed_body is not None or not route.bodies:
        return route.fixed_body
    return route.bodies[0][1].replace(MARK_JSON, b"x")


def is_utf8(data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def ill_formed(content, content_type):
    """Why an answer's body is not what its type says, or None: every body
    is UTF-8 text, a JSON body one JSON text, each data line of an event
    stream too."""
    try:
        text = content.decode("utf-8")
    except UnicodeDecodeError as error:
        return f"not UTF-8: {error}"
    media = content_type.split(b";")[0].strip().lower()
    try:
        if media == b"application/json" or media.endswith(b"+json"):
            json.loads(text)
        elif media == b"text/event-stream":
            for line in text.split("\n"):
                if line.startswith("data: "):
                    json.loads(line[len("data: "):])
    except ValueError as error:
        return f"not JSON: {error}"
    return None


def shared_view_faults(client, route):
    """(view, status, why, body) of each shared view that `route` may change
    and that is not a well-formed answer."""
    faults = []
    for view, changed_by in SHARED_VIEWS:
        if changed_by not in route.label:
            continue
        status, content, content_type = client.send(b"GET", view)
        why = "a server error" if status >= 500 else ill_formed(content, content_type)
        if why is not None:
            faults.append((view, status, why, content[:300]))
    return faults


def mcp_error(content):
    """The error of an MCP answer, or None."""
    try:
        answer = json.loads(content)
    except ValueError:
        return None
    error = answer.get("error") if isinstance(answer, dict) else None
    return error if isinstance(error, dict) else None


def server_fault(route, status, content):
    """Whether an answer is a server error: a 5xx other than the 501 of an
    operation not built, or an MCP error carrying a fault's code."""
    if status == 501:
        return not content.startswith(b'{"code":"%s"' % NOT_BUILT.encode())
    if status >= 500:
        return True
    error = mcp_error(content) if route.mcp else None
    return error is not None and isinstance(error.get("data"), dict) and error["data"].get("code") in SERVER_FAULT_CODES


def outcome(route, status, content):
    """What the backends must agree on: the status and the error code, or
    for an MCP tool the error's codes; in POSTGRES_TEXT_REFUSAL's form."""
    error = mcp_error(content) if route.mcp else None
    if error is not None:
        data = error.get("data")
        return ("mcp", error.get("code"), data.get("code") if isinstance(data, dict) else None)
    try:
        answer = json.loads(content)
    except ValueError:
        answer = None
    return (status, answer.get("code") if isinstance(answer, dict) else None)


def pytest_generate_tests(metafunc):
    if "case" in metafunc.fixturenames:
        metafunc.parametrize("case", [pytest.param((route, shape), id=f"{route.label} | {shape.name}")
                                      for route in route_table() for shape in SHAPES])


def test_no_server_error_and_the_backends_agree(servers, case):
    """Besides: every answer well-formed, a target that is not UTF-8
    refused at the door, and the shared views well-formed afterwards."""
    route, shape = case
    refusal = POSTGRES_TEXT_REFUSAL["mcp" if route.mcp else "http"]
    faults, parted = [], []
    for place, method, target, body, headers in requests_of(route, shape):
        answers = {backend: client.send(method, target, body, headers) for backend, client in servers.items()}
        for backend, (status, content, content_type) in answers.items():
            if server_fault(route, status, content):
                faults.append((backend, place, status, content[:300]))
            elif (why := ill_formed(content, content_type)) is not None:
                faults.append((backend, place, status, why, content[:300]))
            elif not is_utf8(target) and status != 400:
                faults.append((backend, place, status, "a target that is not UTF-8 passed the door"))
        on_sqlite, on_postgres = (outcome(route, *answers[backend][:2]) for backend in ("sqlite", "postgres"))
        if on_sqlite != on_postgres and on_postgres != refusal:
            parted.append((place, on_sqlite, on_postgres, answers["postgres"][1][:300]))
    for backend, client in servers.items():
        faults += [(backend, *fault) for fault in shared_view_faults(client, route)]
    assert not faults, faults
    assert not parted, parted


# --- records an older SQLite file holds ------------------------------------------------------

# The texts written straight into the file, each with bytes that are not
# UTF-8 appended: the seeded run's row, its lane messages, the design's and
# the service's events. An earlier server kept such texts where a raw path
# segment named them (a design's id); this one refuses them at the door, so
# only a file written before holds them.
OLDER_TEXTS = {
    "server_runs": ["user_id", "user_turn_node_id"],
    "projected_lane_messages": ["sender_id", "recipient_id", "claimed_by", "step_id", "correlation_id"],
    "entity_events": ["entity_id"],
}


@pytest.fixture(scope="module")
def older_sqlite(tmp_path_factory):
    """A client of a server on a seeded SQLite file (its run claimed) that
    holds OLDER_TEXTS."""
    path = tmp_path_factory.mktemp("older") / "meta.sqlite"
    settings = {"JWT_SECRET": SECRET, "MARNIVOLE_SERVER_REQUIRED_ROLES": "rw", "MARNIVOLE_META_SQLITE_PATH": str(path)}
    with Server(**settings) as server:
        client = RawClient(server.port, AUTHORIZATION)
        seed(client)
        expect(client, b"POST", b"/internal/runtime/claim", {"claimed_by": "w1", "limit": 10}, {200})
        client.close()
    conn = sqlite3.connect(path)
    with conn:
        for table, columns in OLDER_TEXTS.items():
            for column in columns:
                conn.execute(f"UPDATE {table} SET {column} = {column} || CAST(X'FFFEC0' AS TEXT) "
                             f"WHERE {column} IS NOT NULL")
    conn.close()
    with Server(**settings) as server:
        client = RawClient(server.port, AUTHORIZATION)
        yield client
        client.close()


def test_records_an_older_sqlite_file_holds_are_answered_well_formed(older_sqlite):
    """Every route with benign values: no server error, every answer
    well-formed, the texts that are not UTF-8 written with U+FFFD (the run's
    own views and the lists show them)."""
    faults, replaced = [], set()
    for route in route_table():
        status, content, content_type = older_sqlite.send(route.method.encode(), route.target(), benign_body(route))
        if server_fault(route, status, content):
            faults.append((route.label, status, content[:300]))
        elif (why := ill_formed(content, content_type)) is not None:
            faults.append((route.label, status, why, content[:300]))
        if REPLACEMENT in content:
            replaced.add(route.label)
    assert not faults, faults
    assert {"GET /api/workflow/runs/{run_id}", "GET /api/workflow/operator/dashboard"} <= replaced, replaced


# --- the protocol table --------------------------------------------------------------------


def critical_token(header):
    """TOKEN's claims signed under a JOSE header with these members added."""
    claims = jwt.decode(TOKEN, SECRET, algorithms=["HS256"])
    return jwt.encode(claims, SECRET, algorithm="HS256", headers=header).encode()


def get(target, fields=b"", line_end=b"\r\n", version=b"HTTP/1.1"):
    """A GET request, whole: its fields each ended by `line_end`."""
    lines = [b"GET " + target + b" " + version, b"host: 127.0.0.1", *filter(None, fields.split(b"\r\n"))]
    return line_end.join(lines) + line_end + line_end


RUN = b"/api/workflow/runs/r1"
BEARER = AUTHORIZATION.rstrip()
PROTOCOL = [
    ("bare LF line ends", get(RUN, BEARER, line_end=b"\n"), 400),
    ("bare LF after the request line", b"GET /api/workflow/runs/r1 HTTP/1.1\nhost: x\r\n" + AUTHORIZATION + b"\r\n", 400),
    ("bare LF inside the fields", b"GET /api/workflow/runs/r1 HTTP/1.1\r\nhost: x\n" + AUTHORIZATION + b"\r\n", 400),
    ("bare LF ending the head", get(RUN, BEARER)[:-2] + b"\n", 400),
    ("bare LF on HTTP/1.0", get(b"/health", line_end=b"\n", version=b"HTTP/1.0"), 400),
    ("another version, bare LF", get(b"/health", line_end=b"\n", version=b"HTTP/2.0"), 400),
    ("another version", get(b"/health", version=b"HTTP/2.0"), 505),
    ("two Authorization fields", get(RUN, BEARER + b"\r\n" + BEARER), 400),
    ("two Authorization fields, another scheme", get(RUN, BEARER + b"\r\nAuthorization: Basic dzE6eA=="), 400),
    ("two Authorization fields on an open route", get(b"/health", BEARER + b"\r\n" + BEARER), 400),
    ("one Authorization field", get(RUN, BEARER), 200),
    ("crit: an extension", get(RUN, b"authorization: Bearer " + critical_token({"crit": ["x-ext"], "x-ext": 1})), 403),
    ("crit: a registered parameter", get(RUN, b"authorization: Bearer " + critical_token({"crit": ["alg"]})), 403),
    ("crit: an empty list", get(RUN, b"authorization: Bearer " + critical_token({"crit": []})), 403),
    ("crit: not a list", get(RUN, b"authorization: Bearer " + critical_token({"crit": "x-ext"})), 403),
    ("crit: to /api/auth/me", get(b"/api/auth/me", b"authorization: Bearer " + critical_token({"crit": ["x-ext"]})),
     401),
    ("an extension not marked critical", get(RUN, b"authorization: Bearer " + critical_token({"x-ext": 1})), 200),
]


@pytest.mark.parametrize("request_bytes, status", [pytest.param(request, status, id=name)
                                                   for name, request, status in PROTOCOL])
def test_the_door_refuses_what_the_protocol_forbids(servers, request_bytes, status):
    """Each request alone on a connection of its own, on both backends:
    the status, a well-formed answer, and a refusal closes the connection."""
    for backend, client in servers.items():
        fresh = RawClient(client.port)
        try:
            answer_status, content, content_type = fresh.exchange(request_bytes)
            assert (backend, answer_status) == (backend, status), content[:300]
            assert ill_formed(content, content_type) is None, content[:300]
            if status >= 400 and status != 403 and status != 401:
                assert fresh.sock is None, "the connection stays open after a refusal"
        finally:
            fresh.close()

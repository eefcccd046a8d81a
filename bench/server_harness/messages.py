"""What the server benches' clients send, and how they read an answer.

Requests are bytes written by hand (HTTP/1.1, `host: x`), so that a client
may send one whole, by halves, pipelined or never read its answer. A caller
is named by the mode's field: `x-marnivole-roles` in header mode, an HS256
token (minted with the standard library, as the README's Workers section
shows) in token mode, whose server runs with JWT_SECRET set (MODES).
`Answer` reads an answer as it comes, chunked or with a content-length,
keeping only its length and digest: a 234 MB event stream costs the client
no memory.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import time

SECRET = "history-flood-bench-secret"
MODES = {"header": {}, "token": {"JWT_SECRET": SECRET}}

# The seeded store's answers (servers.seed_r1_and_tiny): r1's event stream
# (about 234 MB), its last and largest checkpoint (18 MB of state), and the
# tiny run's event stream.
R1_EVENTS = "/api/workflow/runs/r1/events"
LARGEST_CHECKPOINT = "/api/workflow/runs/r1/checkpoints/11"
TINY_EVENTS = "/api/workflow/runs/tiny/events"

HEALTH = b"GET /health HTTP/1.1\r\nhost: x\r\n\r\n"
OPENAPI = b"GET /openapi.json HTTP/1.1\r\nhost: x\r\n\r\n"  # about 112 kB, static
HALF_HEAD = f"GET {R1_EVENTS} HTTP/1.1\r\nhost: x\r\n".encode()  # a head whose end never comes


def token(subject: str, role: str) -> str:
    """An HS256 token of `subject` with `role`, valid for an hour."""
    def b64(raw: bytes) -> str:
        return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()

    signed = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode()) + "." + b64(json.dumps(
        {"sub": subject, "roles": [role], "exp": int(time.time()) + 3600}).encode())
    return signed + "." + b64(hmac.digest(SECRET.encode(), signed.encode(), "sha256"))


def credential(mode: str, subject: str, role: str) -> str:
    """The header field that names the caller in `mode`."""
    if mode == "header":
        return f"x-marnivole-roles: {role}"
    return f"authorization: Bearer {token(subject, role)}"


def request(method: str, path: str, field: str, body: bytes = b"") -> bytes:
    head = f"{method} {path} HTTP/1.1\r\nhost: x\r\n{field}\r\n"
    if body:
        head += f"content-type: application/json\r\ncontent-length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def reader_get(path: str) -> bytes:
    """GET `path` in header mode, as a reader."""
    return request("GET", path, credential("header", "reader", "ro"))


def events_request(mode: str, subject: str = "flooder", extra: str = "") -> bytes:
    """GET of r1's events as `subject` (in token mode), with `extra` fields."""
    return request("GET", R1_EVENTS, credential(mode, subject, "ro") + extra)


def checkpoint_request(mode: str, subject: str) -> bytes:
    """GET of r1's last checkpoint as `subject` (in token mode)."""
    return request("GET", LARGEST_CHECKPOINT, credential(mode, subject, "ro"))


def mcp_run_events(mode: str, subject: str = "flooder", run_id: str = "r1") -> bytes:
    """An MCP tools/call of workflow.run_events on `run_id`."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "workflow.run_events", "arguments": {"run_id": run_id}}}).encode()
    return request("POST", "/mcp/workflow", credential(mode, subject, "rw"), body)


def probe_requests(mode: str, subject: str = "prober") -> dict[str, bytes]:
    """The probes of a flooded server: GET /health, a worker claim (nothing
    to claim, but a write transaction on the store) and the tiny run's
    events."""
    claim = json.dumps({"claimed_by": subject, "limit": 1, "lease_seconds": 60, "run_id": "no-such-run"}).encode()
    return {"/health": HEALTH,
            "claim": request("POST", "/internal/runtime/claim", credential(mode, subject, "worker"), claim),
            "tiny events": request("GET", TINY_EVENTS, credential(mode, subject, "ro"))}


class Answer:
    """An HTTP/1.1 answer read as it comes: its status, its head's fields
    (names in lower case), the length and digest of its body (chunked or
    with a content-length), and whether it is complete."""

    def __init__(self) -> None:
        self.status = 0
        self.fields: dict[str, str] = {}
        self.length = 0
        self.digest = hashlib.sha256()
        self.done = False
        self._pending = b""
        self._head = False
        self._chunked = False
        self._left = 0  # body bytes left of the current chunk (or of the body)
        self._skip = 0  # bytes of the CRLF after a chunk's data still to come

    def left_over(self) -> bytes:
        """What came past a complete answer's end (a pipelined next answer's bytes)."""
        return self._pending if self.done else b""

    def feed(self, data: bytes) -> None:
        self._pending += data
        while not self.done:
            if not self._head:
                end = self._pending.find(b"\r\n\r\n")
                if end < 0:
                    return
                lines = self._pending[:end].decode("latin-1").lower().split("\r\n")
                self._pending = self._pending[end + 4:]
                self._head = True
                self.status = int(lines[0].split()[1])
                self.fields = {name.strip(): value.strip() for name, _, value in (line.partition(":") for line in lines[1:])}
                self._chunked = self.fields.get("transfer-encoding") == "chunked"
                if not self._chunked:
                    self._left = int(self.fields.get("content-length", "0"))
                    self.done = self._left == 0
            elif self._left:
                piece = self._pending[:self._left]
                self._pending = self._pending[len(piece):]
                self.length += len(piece)
                self.digest.update(piece)
                self._left -= len(piece)
                if self._left:
                    return
                self.done = not self._chunked
                self._skip = 2
            elif self._skip:
                taken = min(self._skip, len(self._pending))
                self._pending = self._pending[taken:]
                self._skip -= taken
                if self._skip:
                    return
            else:
                end = self._pending.find(b"\r\n")
                if end < 0:
                    return
                size = int(self._pending[:end].split(b";")[0], 16)
                self._pending = self._pending[end + 2:]
                self._left = size
                self.done = size == 0

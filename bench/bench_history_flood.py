"""Requests for a large run's history held open at the connection limit, and
steady slow readers of such a history: the HTTP server (`api_run_server`)
with its default settings (256 connections, a memory budget of 512 MiB,
30 s write time limit), ours alone, on SQLite and on PostgreSQL, in header
mode (roles in `x-marnivole-roles`) and in token mode (JWT_SECRET set; HS256
tokens minted with the standard library, as the README's Workers section
shows). Each store is seeded through a header-mode server as
bench_server_memory seeds it: the run r1 (a dozen results of 1.5 MB of state
each: its event stream, GET /api/workflow/runs/r1/events, is about 234 MB)
and a tiny run (one result of a few bytes); the servers measured are fresh
ones over that store.

"history flood <store> <mode>": one client (a child process, asyncio on
uvloop) floods the server with requests for r1's event stream, each on a
socket of its own that takes 4 KiB (SO_RCVBUF) and is never read, until the
server closes it (answered 503, cut after its answer began, or closed with
no answer: each counted); it connects from 127.0.0.1. Meanwhile another
client (this process, from 127.0.0.3: an address of its own, since the
server may turn away a flooding client's newest connections, its other
requests among them) asks, each time from a new connection, GET /health,
a worker claim (POST /internal/runtime/claim for a run that does not
exist: nothing to claim, but a write transaction on the store) and the
tiny run's event stream, in three loops at once (one per request, each
asking again 50 ms after its last answer); a probe's time runs from the
connect to the end of its answer (10,000 ms when it had none within
10 s). In token mode the flood is one subject's and the probes another's. Two floods, each on a fresh server:

- "600 held": 600 such requests kept open, each reopened as soon as the
  server closes it; the probes for 20 s after a warm-up of 5 s;
- "30/s": 30 new such requests a second for 60 s, none closed by the client
  (nor reopened); the probes for those 60 s.

Reported for each flood: p50, p99 and max of each probe's time (ms), how
many it asked, how many took over 1,000 ms, and how many were not answered
200 (no answer included; a 503 for the tiny read is a fault: a small read
has room whatever large reads wait); how many connections the flood opened
and how the server ended them; the server's peak RSS (MB). Target: every
probe's p99 under 1,000 ms.

"steady reader": a header-mode and a token-mode server on every store, all
at once; on each, r1's event stream is first read at full speed (its length,
and the digest of its body), then three clients, each on a connection of
its own with default socket buffers (in token mode each a subject of its
own), read it at a steady 2.2, 5 and 10 kB/s (counting every byte of the
answer, its framing included) for 2 minutes, then at full speed to its end;
every reader of every server at the same time. Reported per rate: the body
bytes received, whether the server closed (or reset) the connection before
the answer's end, and whether the body equals the full-speed read byte for
byte; per server, the stream's length. Target: all bytes at every rate (the
write rule lets a client that takes each 64 KiB within 30 s go on: 2.2 kB/s
is enough).

PostgreSQL: set MARNIVOLE_TEST_PG_DSN (scripts/pg.sh start); without it
only SQLite runs. BENCH_MEMORY_BUDGET_MIB sets the budget as for
bench_server_memory. To measure other code, put its package first on
PYTHONPATH (the servers and the flood are child processes that inherit it).
"""

from __future__ import annotations

import asyncio
import base64
import collections
import contextlib
import hashlib
import hmac
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import bench_http_flood
import bench_server_memory
from bench_server_memory import port_of, seed, server
from run import Report

LARGE = "/api/workflow/runs/r1/events"
SECRET = "history-flood-bench-secret"
MODES = {"header": {}, "token": {"JWT_SECRET": SECRET}}
FLOODS = {  # name: (flood kind, its count, warm-up s, probing s)
    "600 held": ("held", 600, 5.0, 20.0),
    "30/s": ("rate", 30, 0.0, 60.0),
}
FLOOD_SECONDS = 60  # of the "rate" flood
PROBE_TIMEOUT = 10.0
PROBE_PAUSE = 0.05
PROBE_ADDRESS = "127.0.0.3"  # the flood's is 127.0.0.1
RATES_KB = (2.2, 5.0, 10.0)
STEADY_SECONDS = 120.0
FULL_SPEED_TIMEOUT = 60.0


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


def seeded(env) -> None:
    """r1 and the tiny run, written through a header-mode server."""
    with server(env) as (url, _):
        seed(url)
        seed(url, "tiny", 1, 10)


def on_store(store: str, prefix: str, measure):
    """`measure` of the settings of a fresh store: a temporary SQLite file,
    or a PostgreSQL schema of its own."""
    if store == "postgres":
        return bench_server_memory.on_postgres(prefix, measure)
    with tempfile.TemporaryDirectory() as directory:
        return measure(bench_server_memory.sqlite_store(directory))


def stores() -> list[str]:
    return ["sqlite"] + (["postgres"] if os.environ.get("MARNIVOLE_TEST_PG_DSN") else [])


# The flood: a child process.

FLOOD_RECEIVE_BUFFER = 4096
ENDINGS = {b"HTTP/1.1 503": "answered 503", b"HTTP/1.1 200": "cut after its answer began"}


async def held_request(port: int, flood_request: bytes, tally: collections.Counter) -> None:
    """One request on a socket that is never read, until the server closes
    it (its TCP state says so): how its answer began, if it did, is
    counted."""
    loop = asyncio.get_running_loop()
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    connection.setblocking(False)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, FLOOD_RECEIVE_BUFFER)
    try:
        await loop.sock_connect(connection, ("127.0.0.1", port))
        tally["opened"] += 1
        await loop.sock_sendall(connection, flood_request)
        while connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == bench_http_flood.TCP_ESTABLISHED:
            await asyncio.sleep(0.25)
        try:
            begun = connection.recv(12, socket.MSG_PEEK)
        except OSError:
            begun = b""
        tally[ENDINGS.get(begun, "closed unanswered")] += 1
    except OSError:
        await asyncio.sleep(0.05)
    finally:
        connection.close()


async def held_forever(port: int, flood_request: bytes, tally: collections.Counter) -> None:
    while True:
        await held_request(port, flood_request, tally)


async def flood(kind: str, count: int, port: int, flood_request: bytes) -> collections.Counter:
    """Floods until SIGTERM: `count` requests held ("held"), or `count` new
    ones a second for FLOOD_SECONDS ("rate")."""
    tally: collections.Counter = collections.Counter()
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    tasks = []
    if kind == "held":
        tasks = [asyncio.create_task(held_forever(port, flood_request, tally)) for _ in range(count)]
    else:
        start = time.monotonic()
        for index in range(count * FLOOD_SECONDS):
            if stop.is_set():
                break
            await asyncio.sleep(max(0.0, start + index / count - time.monotonic()))
            tasks.append(asyncio.create_task(held_request(port, flood_request, tally)))
    await stop.wait()
    for task in tasks:
        task.cancel()
    return tally


def flood_main(kind: str, count: int, port: int, field: str) -> None:
    """The flooding client (a child process until SIGTERM): prints its
    tally as JSON."""
    try:
        import uvloop

        uvloop.install()
    except ImportError:
        pass
    print(json.dumps(asyncio.run(flood(kind, count, port, request("GET", LARGE, field)))), flush=True)


# The probes.


def probe(port: int, probe_request: bytes, source: str | None = None) -> tuple[float, int]:
    """A new connection (from the loopback address `source` when given),
    one request, its whole answer: (ms from the connect to its end, status;
    0 when it was closed unanswered or had no answer in PROBE_TIMEOUT, whose
    time is then PROBE_TIMEOUT)."""
    start = time.perf_counter()
    answer = Answer()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT,
                                      source_address=(source, 0) if source else None) as connection:
            connection.sendall(probe_request)
            while not answer.done:
                connection.settimeout(max(0.001, PROBE_TIMEOUT - (time.perf_counter() - start)))
                data = connection.recv(65536)
                if not data:
                    break
                answer.feed(data)
    except TimeoutError:
        return PROBE_TIMEOUT * 1000, 0
    except OSError:
        pass
    return (time.perf_counter() - start) * 1000, answer.status if answer.done else 0


def probe_requests(mode: str, subject: str = "prober") -> dict[str, bytes]:
    claim = json.dumps({"claimed_by": subject, "limit": 1, "lease_seconds": 60, "run_id": "no-such-run"}).encode()
    return {"/health": bench_http_flood.HEALTH,
            "claim": request("POST", "/internal/runtime/claim", credential(mode, subject, "worker"), claim),
            "tiny events": request("GET", bench_server_memory.TINY, credential(mode, subject, "ro"))}


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def flooded(env, mode: str, name: str) -> dict[str, float]:
    kind, count, warm_up, window = FLOODS[name]
    with server(env | MODES[mode]) as (url, process):
        port = port_of(url)
        requests = probe_requests(mode)
        client = subprocess.Popen([sys.executable, __file__, "flood", kind, str(count), str(port),
                                   credential(mode, "flooder", "ro")], stdout=subprocess.PIPE, text=True)
        try:
            with bench_server_memory.Sampler(process) as sampler:
                time.sleep(warm_up)
                times: dict[str, list[float]] = {probe_name: [] for probe_name in requests}
                not_200 = collections.Counter()
                end = time.monotonic() + window

                def probing(probe_name: str) -> None:
                    while time.monotonic() < end:
                        taken, status = probe(port, requests[probe_name], PROBE_ADDRESS)
                        times[probe_name].append(taken)
                        not_200[probe_name] += status != 200
                        time.sleep(PROBE_PAUSE)

                probers = [threading.Thread(target=probing, args=(probe_name,)) for probe_name in requests]
                for prober in probers:
                    prober.start()
                for prober in probers:
                    prober.join()
            client.terminate()
            tally = json.loads(client.communicate(timeout=60)[0])
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
    figures: dict[str, float] = {}
    for probe_name, taken in times.items():
        figures |= {f"{probe_name} p50 ms": statistics.median(taken), f"{probe_name} p99 ms": percentile(taken, 0.99),
                    f"{probe_name} max ms": max(taken), f"{probe_name} asked": float(len(taken)),
                    f"{probe_name} over 1000 ms": float(sum(value > 1000 for value in taken)),
                    f"{probe_name} not 200": float(not_200[probe_name])}
    figures["flood connections opened"] = float(tally.get("opened", 0))
    for ending in (*ENDINGS.values(), "closed unanswered"):
        figures[f"flood {ending}"] = float(tally.get(ending, 0))
    figures["RSS MB peak"] = sampler.peak
    return figures


def history_flood(store: str, mode: str):
    def measure_store(env) -> dict[str, float]:
        seeded(env)
        figures: dict[str, float] = {}
        for name in FLOODS:
            figures |= {f"{name} {key}": round(value, 2) for key, value in flooded(env, mode, name).items()}
        return figures

    return lambda: (on_store(store, "bench_flood_", measure_store), {})


# The steady readers.


def read_steadily(port: int, read_request: bytes, rate: float | None) -> tuple[Answer, bool]:
    """The answer to `read_request`, read at `rate` bytes/s (every byte of
    it counted) for STEADY_SECONDS, then at full speed to its end (at full
    speed from the start without a rate): the answer as far as it came, and
    whether the server closed the connection before its end."""
    answer = Answer()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(read_request)
        start, taken = time.monotonic(), 0
        try:
            while not answer.done:
                elapsed = time.monotonic() - start
                if rate and elapsed < STEADY_SECONDS:
                    allowed = int(rate * elapsed) - taken
                    if allowed <= 0:
                        time.sleep(0.1)
                        continue
                    connection.settimeout(1.0)
                    try:
                        data = connection.recv(min(allowed, 65536))
                    except TimeoutError:
                        continue
                else:
                    connection.settimeout(FULL_SPEED_TIMEOUT)
                    data = connection.recv(1 << 20)
                if not data:
                    return answer, True
                taken += len(data)
                answer.feed(data)
        except TimeoutError:
            return answer, False  # no byte for FULL_SPEED_TIMEOUT: not complete, not closed
        except OSError:
            return answer, True
    return answer, False


def steady_on(envs: dict[str, dict[str, str]]) -> dict[str, float]:
    for env in envs.values():
        seeded(env)
    figures: dict[str, float] = {}
    with contextlib.ExitStack() as servers:
        readers = []
        for store, env in envs.items():
            for mode, settings in MODES.items():
                url, _ = servers.enter_context(server(env | settings))
                port = port_of(url)
                whole, _ = read_steadily(port, request("GET", LARGE, credential(mode, "reader-full", "ro")), None)
                if not whole.done or whole.status != 200:
                    raise RuntimeError(f"{store} {mode}: the full-speed read ended at {whole.length} bytes"
                                       f" (status {whole.status})")
                figures[f"{store} {mode} stream bytes"] = float(whole.length)
                for rate in RATES_KB:
                    readers.append((f"{store} {mode} {rate:g} kB/s", port,
                                    request("GET", LARGE, credential(mode, f"reader-{rate:g}", "ro")), rate * 1000,
                                    whole.digest.hexdigest()))
        results: dict[str, tuple[Answer, bool]] = {}

        def one(name: str, port: int, read_request: bytes, rate: float) -> None:
            results[name] = read_steadily(port, read_request, rate)

        threads = [threading.Thread(target=one, args=reader[:4]) for reader in readers]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    for name, _, _, _, digest in readers:
        answer, closed = results[name]
        figures |= {f"{name} received bytes": float(answer.length), f"{name} closed early": float(closed),
                    f"{name} equal": float(answer.done and answer.digest.hexdigest() == digest)}
    return figures


def steady_readers():
    with tempfile.TemporaryDirectory() as directory:
        envs = {"sqlite": bench_server_memory.sqlite_store(directory)}
        if "postgres" in stores():
            return bench_server_memory.on_postgres("bench_steady_", lambda env: steady_on(envs | {"postgres": env})), {}
        return steady_on(envs), {}


def reports():
    for store in stores():
        for mode in MODES:
            yield Report(f"history flood {store} {mode}", history_flood(store, mode),
                         target="p99 of /health, claim and tiny events under 1000 ms; tiny events never 503",
                         higher_is_better=tuple(f"{name} {probe_name} asked" for name in FLOODS
                                                for probe_name in ("/health", "claim", "tiny events")))
    yield Report("steady reader", steady_readers, target="every byte at every rate, none closed early",
                 higher_is_better=tuple(f"{store} {mode} {rate:g} kB/s {figure}" for store in stores() for mode in MODES
                                        for rate in RATES_KB for figure in ("received bytes", "equal")))


if __name__ == "__main__":
    if sys.argv[1:2] == ["flood"]:
        flood_main(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        raise SystemExit("run through bench/run.py history_flood")

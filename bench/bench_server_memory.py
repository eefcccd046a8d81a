"""The memory of the HTTP server (`api_run_server`) under many large reads at
once, ours alone, on SQLite and on PostgreSQL.

The run: submitted through the server, then a dozen worker results (claim,
then result, through the worker endpoints), each adding 1.5 MB of state, so
that its recorded steps hold a state growing to 18 MB (the run's events hold
about 120 MB). Reported per store, each scenario on a fresh server over the
same database (RSS from /proc, sampled every 20 ms):

- seeding: the server's idle RSS before the run is written, its peak while
  it is written and its RSS 2.5 s after (memory goes back: within about
  100 MiB of idle);
- "mix 32": 32 concurrent requests mixing polls (limit 10,000), event
  streams, the checkpoints list, a checkpoint, replays and the steps list:
  every answer compared with the same request's answer alone (all equal: 1),
  the answers that were not 200 (a 503 would be the budget's wait running
  out), the peak RSS against the bound (the budget plus the idle RSS plus
  64 MiB), the RSS 2.5 s after, and whether the server still answers;
- 1 poll, 12 concurrent polls, 1 and 12 concurrent requests of each view:
  the peak RSS over idle (a request alone grows the server by about its
  share of the budget: src/api/runs/run_event_batches.h).

"server fairness" (the budget shared fairly): with
MARNIVOLE_SERVER_MEMORY_BUDGET_MIB=100, the same run, a tiny run (one
result of a few bytes) and a run of 6 MB of state (four results), each
scenario on a fresh server over the same database:

- "4 unread": 4 clients open the run's event stream and never read (their
  sockets take 16 KiB): a tiny run's event stream read every 0.5 s for
  20 s, its latency (max and median) and the answers not 200;
- "slow stream": one client reads the run's event stream at 1.5 MB/s for
  20 s; the same tiny reads;
- "8 unread MCP": 8 MCP `workflow.run_events` calls on the run of a few MB
  of state, 0.5 s apart, never read until 3 s after the last: the peak RSS
  against the bound (budget + idle + 64 MiB), then the answers read: how
  many carried the run's events and how many were refused busy;
- "12 streams": 12 concurrent event streams of the run, read at once: the
  peak RSS against the bound (a stream's text, once taken, goes; its
  share with it);
- "32 checkpoints" (default budget): 32 concurrent checkpoint lists of the
  run, read at once: their p99 latency and the answers not 200, with the
  tiny reads beside them.

"server mcp" (the MCP history answer): a run seeded as r1 but with 13
results, whose event page (the body of MCP `workflow.run_events`, limit 500)
is about 270 MB, at budgets of 64 and 512 MiB (BENCH_MCP_BUDGETS_MIB,
comma-separated), each scenario on a fresh server:

- the growth (peak RSS over idle) of one HTTP poll of the run (the route
  the tool reads, limit 500), of one HTTP event stream of it, and of one
  MCP `workflow.run_events` of it, each read as it comes; the MCP growth
  against the poll's plus 64 MiB (within: 1) and its excess over each;
- whether the MCP answer is, byte for byte, the poll's body inside the
  JSON-RPC envelope (equal: 1; the run's values read back as written);
- 8 MCP `workflow.run_events` at once, read as they come: the peak RSS
  against the bound (budget + idle + 64 MiB).

"server answer files" (budget 64 MiB; the answer files in a directory of
their own under /var/tmp, bounded at 256 MiB): 20 clients, each from an
address of its own, read the run's event stream and its largest checkpoint
(18 MB) in turn at 2.5 kB/s for 60 s, then at full speed to the end, while
two other addresses read the one and the other at full speed in a loop
(retried after a 503's Retry-After). Reported: the peak RSS against the
budget plus the idle RSS plus 8 MB; the peaks of the files' disk blocks
and size (the server's open file in the directory, from /proc/<pid>/fd)
against their bound; the reads; whether any name is left in the directory
once the server ended; then the same slow readers and a full-speed read on
a fresh server, killed (SIGKILL) once the files hold something, and
whether any name is left then.

"server answer files moved" (budget 64 MiB, the answer files as above):
what moving costs two full-speed readers, each from an address of its own
reading r1's event stream in a loop for 60 s (each read larger than 7/8 of
the budget), alone and beside 20 readers of the run's event stream and its
largest checkpoint in turn at 2.5 kB/s (each from an address of its own,
closed at the end): the bytes the server wrote (its write calls, which its
answer files alone make; /proc/<pid>/io) per byte of answer the two
full-speed readers took, the bytes written and taken, and the full-speed
reads; with MARNIVOLE_BENCH_BASELINE=REV, then on a server of REV's
package, as the peer "REV". The target: the slow readers' answers move,
the full-speed readers' pieces stay, so that the bytes written per byte
taken fall to the slow answers' own over the bytes taken, beside them and
alone.

"server full-speed reads" (default budget): each view above and the run's
largest checkpoint read at full speed on a fresh server, 5 rounds
(BENCH_SPEED_ROUNDS); with MARNIVOLE_BENCH_BASELINE=REV also on a server of
REV's package (baseline_sources.py), as the peer "REV", the builds in turn
(each first in every other round): the median time of each view, by build.

MARNIVOLE_SERVER_MEMORY_BUDGET_MIB is left at its default (512) unless
BENCH_MEMORY_BUDGET_MIB sets it (the fairness scenarios: 100, unless
BENCH_FAIR_BUDGET_MIB sets it). A server past BENCH_RSS_CAP_MB (default
8,000) is killed and the scenario reported as such (the code before the
budget grows without bound). PostgreSQL: set MARNIVOLE_TEST_PG_DSN
(scripts/pg.sh start); without it only SQLite runs. To measure other code,
put its package first on PYTHONPATH (the servers are child processes that
inherit it).
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import multiprocessing
import os
import pathlib
import socket
import statistics
import tempfile
import threading
import time
import uuid

import httpx

import http_peers
from run import Report

RESULTS = 12
STATE_BYTES_PER_RESULT = 1_500_000
BUDGET_MIB = int(os.environ.get("BENCH_MEMORY_BUDGET_MIB", "512"))
RSS_CAP_MB = float(os.environ.get("BENCH_RSS_CAP_MB", "8000"))
MARGIN_MB = 64
WORKER = {"x-marnivole-roles": "worker"}
READER = {"x-marnivole-roles": "ro"}
MIDDLE = RESULTS // 2
VIEWS = {
    "poll": "/api/runs/r1/events/poll?limit=10000",
    "events": "/api/workflow/runs/r1/events",
    "checkpoints": "/api/workflow/runs/r1/checkpoints",
    "checkpoint": f"/api/workflow/runs/r1/checkpoints/{MIDDLE}",
    "replay": f"/api/workflow/runs/r1/replay?target_step_seq={RESULTS - 1}",
    "steps": "/api/workflow/runs/r1/steps",
}


def rss_mb(pid: int) -> float:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


class Sampler:
    """The peak RSS of a process while in use; kills it past the cap."""

    def __init__(self, process):
        self.process = process
        self.peak = rss_mb(process.pid)
        self.killed = False
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch)

    def _watch(self):
        while not self._done.is_set():
            try:
                now = rss_mb(self.process.pid)
            except (FileNotFoundError, RuntimeError, ProcessLookupError):
                return
            self.peak = max(self.peak, now)
            if now > RSS_CAP_MB:
                self.killed = True
                self.process.kill()
                return
            time.sleep(0.02)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()


def answer_files_open(pid: int, directory: str) -> list[os.stat_result]:
    """What process `pid` holds open in `directory` (its answer files, which
    have no name there), as /proc shows it."""
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(os.path.join(directory, "")):
                held.append(os.stat(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
    return held


class FilesSampler:
    """A server's answer files in `directory` while in use, sampled every
    50 ms: the most it held open there, and the peaks of their disk blocks
    and of their size (MB, as RSS is)."""

    def __init__(self, process, directory: str) -> None:
        self.process = process
        self.directory = directory
        self.most_open = 0
        self.blocks_peak = 0
        self.size_peak = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch)

    def _watch(self) -> None:
        while not self._done.wait(0.05):
            try:
                held = answer_files_open(self.process.pid, self.directory)
            except OSError:
                return
            self.most_open = max(self.most_open, len(held))
            self.blocks_peak = max(self.blocks_peak, sum(status.st_blocks * 512 for status in held))
            self.size_peak = max(self.size_peak, sum(status.st_size for status in held))

    def figures(self) -> dict[str, float]:
        return {"files open max": float(self.most_open), "files blocks MB peak": self.blocks_peak / (1 << 20),
                "files size MB peak": self.size_peak / (1 << 20)}

    def __enter__(self) -> FilesSampler:
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._done.set()
        self._thread.join()


def server(env, budget_mib: int = BUDGET_MIB):
    settings = dict(env)
    settings["MARNIVOLE_SERVER_MEMORY_BUDGET_MIB"] = str(budget_mib)
    return http_peers.child_process("import marnivole._native as n; n.api_run_server()", http_peers.free_port(),
                                    settings)


def seed(url: str, run_id: str = "r1", results: int = RESULTS, state_bytes: int = STATE_BYTES_PER_RESULT) -> None:
    """A run, its results each adding `state_bytes` of state (the run r1:
    a dozen of 1.5 MB)."""
    routes = [{"source_node_id": f"n{i}", "target_node_id": f"n{i + 1}"} for i in range(results + 1)]
    with httpx.Client(base_url=url, timeout=300) as client:
        submitted = client.post("/api/workflow/runs", headers={"x-marnivole-roles": "rw"},
                                json={"run_id": run_id, "workflow_id": "wf", "conversation_id": "c1",
                                      "runtime_routes": routes, "start_node_id": "n0"})
        assert submitted.status_code == 202, submitted.text
        for index in range(results):
            work = client.post("/internal/runtime/claim", headers=WORKER,
                               json={"claimed_by": "w1", "limit": 1, "lease_seconds": 300, "run_id": run_id}).json()["work"]
            assert len(work) == 1, work
            handoff = {key: work[0][key] for key in ("message_id", "claimed_by", "run_id", "step_id", "correlation_id")}
            update = {f"blob{index:02d}": "x" * state_bytes}
            answer = client.post("/internal/runtime/results", headers=WORKER, json={
                "handoff": handoff, "effect": {"contract_version": 1, "effect_id": f"e{index}" if run_id == "r1" else f"{run_id}-e{index}", "status": "success",
                                               "state_update": [["u", update]], "result": {"step": index}}})
            assert answer.status_code == 200, answer.text[:300]


def fetch(url: str, path: str) -> tuple[int, str, int]:
    """Status, digest and size of one answer, read as it comes."""
    digest = hashlib.sha256()
    size = 0
    with httpx.stream("GET", url + path, headers=READER, timeout=600) as answer:
        for piece in answer.iter_raw():
            digest.update(piece)
            size += len(piece)
        return answer.status_code, digest.hexdigest(), size


def concurrently(url: str, paths: list[str]) -> list[tuple[int, str, int] | str]:
    answers: list[tuple[int, str, int] | str] = [""] * len(paths)

    def one(index: int) -> None:
        try:
            answers[index] = fetch(url, paths[index])
        except httpx.HTTPError as error:
            answers[index] = f"{type(error).__name__}"

    threads = [threading.Thread(target=one, args=(index,)) for index in range(len(paths))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers


def alive(url: str) -> float:
    try:
        return 1.0 if httpx.get(url + "/health", timeout=10).status_code == 200 else 0.0
    except httpx.HTTPError:
        return 0.0


def seeding(env) -> dict[str, float]:
    with server(env) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        with Sampler(process) as sampler:
            seed(url)
        time.sleep(2.5)
        return {"idle MB": idle, "seeding peak MB": sampler.peak, "after seeding MB": rss_mb(process.pid)}


def scenario(env, paths: list[str], lone: dict[str, tuple[int, str, int]] | None = None) -> dict[str, float]:
    with server(env) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        started = time.perf_counter()
        with Sampler(process) as sampler:
            answers = concurrently(url, paths)
        seconds = time.perf_counter() - started
        figures = {"idle MB": idle, "peak MB": sampler.peak, "grew MB": sampler.peak - idle, "s": seconds}
        if sampler.killed:
            figures["killed at cap"] = 1.0
            return figures
        figures["not 200"] = float(sum(1 for answer in answers if not isinstance(answer, tuple) or answer[0] != 200))
        if lone is not None:
            figures["all equal"] = float(all(answer == lone[path] for answer, path in zip(answers, paths)))
            figures["bound MB"] = BUDGET_MIB + idle + MARGIN_MB
        figures["alive"] = alive(url)
        time.sleep(2.5)
        figures["after MB"] = rss_mb(process.pid)
        return figures


def lone_answers(env) -> dict[str, tuple[int, str, int]]:
    with server(env) as (url, _):
        return {path: fetch(url, path) for path in VIEWS.values()}


def sqlite_store(directory):
    return {"MARNIVOLE_BACKEND": "sqlite", "MARNIVOLE_META_SQLITE_PATH": str(pathlib.Path(directory) / "meta.sqlite")}


def measure_backend(env) -> dict[str, float]:
    figures = {f"seed {name}": value for name, value in seeding(env).items()}
    lone = lone_answers(env)
    mix = [list(VIEWS.values())[index % len(VIEWS)] for index in range(32)]
    figures |= {f"mix 32 {name}": value for name, value in scenario(env, mix, lone).items()}
    for name, paths in [("1 poll", [VIEWS["poll"]]), ("12 polls", [VIEWS["poll"]] * 12)] + [
            (f"{count} {view}", [path] * count) for view, path in VIEWS.items() if view != "poll" for count in (1, 12)]:
        result = scenario(env, paths)
        figures[f"{name} grew MB"] = result["grew MB"]
        figures[f"{name} s"] = result["s"]
        if "killed at cap" in result:
            figures[f"{name} killed at cap"] = 1.0
    return {name: round(value, 2) for name, value in figures.items()}


def sqlite_memory():
    with tempfile.TemporaryDirectory() as directory:
        return measure_backend(sqlite_store(directory)), {}


@contextlib.contextmanager
def postgres_store(prefix: str):
    """The settings of a PostgreSQL schema of its own, dropped on leaving."""
    import psycopg

    dsn = os.environ["MARNIVOLE_TEST_PG_DSN"]
    schema = prefix + uuid.uuid4().hex[:8]
    try:
        yield {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": dsn, "MARNIVOLE_PG_SCHEMA_BASE": schema}
    finally:
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def on_postgres(prefix: str, measure) -> dict[str, float]:
    """`measure` of the settings of a PostgreSQL schema of its own, dropped
    afterwards."""
    with postgres_store(prefix) as env:
        return measure(env)


def postgres_memory():
    return on_postgres("bench_memory_", measure_backend), {}


FAIR_BUDGET_MIB = int(os.environ.get("BENCH_FAIR_BUDGET_MIB", "100"))
FAIR_SECONDS = 20
TINY = "/api/workflow/runs/tiny/events"


def raw_request(port: int, request: bytes, receive_buffer: int = 16384) -> socket.socket:
    """A connection that sent `request`; its socket takes `receive_buffer`."""
    connection = socket.socket()
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    connection.connect(("127.0.0.1", port))
    connection.sendall(request)
    return connection


def get_bytes(path: str) -> bytes:
    return f"GET {path} HTTP/1.1\r\nHost: x\r\nX-Marnivole-Roles: ro\r\n\r\n".encode()


def mcp_bytes(run_id: str) -> bytes:
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "workflow.run_events", "arguments": {"run_id": run_id}}}).encode()
    return (b"POST /mcp/workflow HTTP/1.1\r\nHost: x\r\nX-Marnivole-Roles: rw\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def tiny_reads(url: str, seconds: float, stop=None) -> dict[str, float]:
    """A tiny run's event stream read every 0.5 s, from a process of its own
    (so that the bench's other clients do not delay it): latency max and
    median (ms), and the answers that were not 200."""
    context = multiprocessing.get_context("spawn")
    results = context.Queue()
    reader = context.Process(target=tiny_reads_into, args=(results, url, seconds, stop))
    reader.start()
    figures = results.get()
    reader.join()
    return figures


def tiny_reads_into(results, url: str, seconds: float, stop) -> None:
    results.put(tiny_reads_here(url, seconds, stop))


def tiny_reads_here(url: str, seconds: float, stop) -> dict[str, float]:
    latencies = []
    not_200 = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not (stop and stop.is_set()):
        started = time.perf_counter()
        try:
            answer = httpx.get(url + TINY, headers=READER, timeout=120)
            not_200 += answer.status_code != 200
        except httpx.HTTPError:
            not_200 += 1
        latencies.append((time.perf_counter() - started) * 1000)
        time.sleep(max(0.0, 0.5 - (time.perf_counter() - started)))
    return {"tiny max ms": max(latencies), "tiny median ms": statistics.median(latencies),
            "tiny not 200": float(not_200), "tiny reads": float(len(latencies))}


def port_of(url: str) -> int:
    return int(url.rsplit(":", 1)[1])


def four_unread(env) -> dict[str, float]:
    with server(env, FAIR_BUDGET_MIB) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        with Sampler(process) as sampler:
            held = [raw_request(port_of(url), get_bytes("/api/workflow/runs/r1/events")) for _ in range(4)]
            figures = tiny_reads(url, FAIR_SECONDS)
            for connection in held:
                connection.close()
        return figures | {"peak MB": sampler.peak, "bound MB": FAIR_BUDGET_MIB + idle + MARGIN_MB}


def slow_stream(env) -> dict[str, float]:
    with server(env, FAIR_BUDGET_MIB) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        stop = threading.Event()
        received = [0]

        def read_slowly():
            connection = raw_request(port_of(url), get_bytes("/api/workflow/runs/r1/events"), 1 << 20)
            connection.settimeout(60)
            with connection:
                while not stop.is_set():
                    started = time.perf_counter()
                    try:
                        piece = connection.recv(150_000)
                    except OSError:
                        break
                    if not piece:
                        break
                    received[0] += len(piece)
                    # 1.5 MB/s: 150 kB a tenth of a second.
                    time.sleep(max(0.0, 0.1 * len(piece) / 150_000 - (time.perf_counter() - started)))

        reader = threading.Thread(target=read_slowly)
        with Sampler(process) as sampler:
            reader.start()
            time.sleep(1)
            figures = tiny_reads(url, FAIR_SECONDS)
            stop.set()
            reader.join()
        return figures | {"slow stream MB read": received[0] / 1e6, "peak MB": sampler.peak,
                          "bound MB": FAIR_BUDGET_MIB + idle + MARGIN_MB}


def read_until_closed(connection: socket.socket) -> bytes:
    connection.settimeout(120)
    received = b""
    try:
        while piece := connection.recv(1 << 20):
            received += piece
            if b"\r\n\r\n" in received:
                head, _, body = received.partition(b"\r\n\r\n")
                length = [line for line in head.lower().split(b"\r\n") if line.startswith(b"content-length:")]
                if length and len(body) >= int(length[0].split(b":")[1]):
                    break
    except OSError:
        pass
    return received


def eight_unread_mcp(env) -> dict[str, float]:
    with server(env, FAIR_BUDGET_MIB) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        with Sampler(process) as sampler:
            held = []
            for _ in range(8):
                held.append(raw_request(port_of(url), mcp_bytes("r2")))
                time.sleep(0.5)
            time.sleep(3)
        answers = [read_until_closed(connection) for connection in held]
        for connection in held:
            connection.close()
        return {"peak MB": sampler.peak, "bound MB": FAIR_BUDGET_MIB + idle + MARGIN_MB, "idle MB": idle,
                "answered with the events": float(sum(b'"events"' in answer for answer in answers)),
                "answered busy": float(sum(b"MARNIVOLE_SERVER_BUSY" in answer for answer in answers))}


def twelve_streams(env) -> dict[str, float]:
    with server(env, FAIR_BUDGET_MIB) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        with Sampler(process) as sampler:
            answers = concurrently(url, ["/api/workflow/runs/r1/events"] * 12)
        return {"peak MB": sampler.peak, "bound MB": FAIR_BUDGET_MIB + idle + MARGIN_MB,
                "not 200": float(sum(1 for answer in answers if not isinstance(answer, tuple) or answer[0] != 200))}


def thirty_two_checkpoints(env) -> dict[str, float]:
    with server(env) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        latencies: list[float] = []
        statuses: list[int] = []

        def one():
            started = time.perf_counter()
            try:
                status = fetch(url, "/api/workflow/runs/r1/checkpoints")[0]
            except httpx.HTTPError:
                status = 0
            latencies.append(time.perf_counter() - started)
            statuses.append(status)

        stop = multiprocessing.get_context("spawn").Event()
        tiny: dict[str, float] = {}
        with Sampler(process) as sampler:
            threads = [threading.Thread(target=one) for _ in range(32)]
            for thread in threads:
                thread.start()
            watcher = threading.Thread(target=lambda: tiny.update(tiny_reads(url, 600, stop)))
            watcher.start()
            for thread in threads:
                thread.join()
            stop.set()
            watcher.join()
        latencies.sort()
        return tiny | {"p99 s": latencies[int(0.99 * (len(latencies) - 1))], "max s": latencies[-1],
                       "not 200": float(sum(status != 200 for status in statuses)), "peak MB": sampler.peak,
                       "bound MB": BUDGET_MIB + idle + MARGIN_MB}


def measure_fairness(env) -> dict[str, float]:
    with server(env) as (url, _):
        seed(url)
        seed(url, "tiny", 1, 10)
        seed(url, "r2", 4)
    figures: dict[str, float] = {}
    for name, scenario_of in [("4 unread", four_unread), ("slow stream", slow_stream),
                              ("8 unread MCP", eight_unread_mcp), ("12 streams", twelve_streams),
                              ("32 checkpoints", thirty_two_checkpoints)]:
        figures |= {f"{name} {key}": value for key, value in scenario_of(env).items()}
    return {name: round(value, 2) for name, value in figures.items()}


def sqlite_fairness():
    with tempfile.TemporaryDirectory() as directory:
        return measure_fairness(sqlite_store(directory)), {}


def postgres_fairness():
    return on_postgres("bench_fair_", measure_fairness), {}


MCP_BUDGETS_MIB = [int(budget) for budget in os.environ.get("BENCH_MCP_BUDGETS_MIB", "64,512").split(",")]
MCP_RUN = "big"
MCP_RESULTS = 13
MCP_POLL = f"/api/runs/{MCP_RUN}/events/poll?after_seq=0&limit=500"
MCP_ENVELOPE = b'{"jsonrpc":"2.0","id":1,"result":'


def fetch_mcp(url: str) -> tuple[int, str, int]:
    """Status, digest and size of one MCP workflow.run_events answer of the
    run, read as it comes."""
    digest = hashlib.sha256()
    size = 0
    call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "workflow.run_events", "arguments": {"run_id": MCP_RUN}}}
    with httpx.stream("POST", url + "/mcp/workflow", headers={"x-marnivole-roles": "rw"}, json=call,
                      timeout=600) as answer:
        for piece in answer.iter_raw():
            digest.update(piece)
            size += len(piece)
        return answer.status_code, digest.hexdigest(), size


def enveloped_poll(url: str) -> tuple[int, str, int]:
    """The HTTP poll of the tool's route, read as it comes: its status, and
    the digest and size of its body inside the JSON-RPC envelope."""
    digest = hashlib.sha256(MCP_ENVELOPE)
    size = len(MCP_ENVELOPE) + 1
    with httpx.stream("GET", url + MCP_POLL, headers=READER, timeout=600) as answer:
        for piece in answer.iter_raw():
            digest.update(piece)
            size += len(piece)
        digest.update(b"}")
        return answer.status_code, digest.hexdigest(), size


def grown(env, budget_mib: int, read) -> tuple[float, float, object]:
    """(idle RSS, growth of the peak over it, what `read(url)` answered) on a
    fresh server."""
    with server(env, budget_mib) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        with Sampler(process) as sampler:
            answer = read(url)
        return idle, sampler.peak - idle, answer


def measure_mcp(env) -> dict[str, float]:
    with server(env) as (url, _):
        seed(url, MCP_RUN, MCP_RESULTS)
    figures: dict[str, float] = {}
    for budget in MCP_BUDGETS_MIB:
        _, poll_grew, poll = grown(env, budget, enveloped_poll)
        _, events_grew, _ = grown(env, budget, lambda url: fetch(url, f"/api/workflow/runs/{MCP_RUN}/events"))
        _, mcp_grew, mcp = grown(env, budget, fetch_mcp)
        idle, eight_grew, eight = grown(env, budget, lambda url: concurrently_mcp(url, 8))
        figures |= {
            f"budget {budget} answer MB": mcp[2] / 1e6,
            f"budget {budget} http poll grew MB": poll_grew,
            f"budget {budget} http events grew MB": events_grew,
            f"budget {budget} mcp grew MB": mcp_grew,
            f"budget {budget} mcp over poll MB": mcp_grew - poll_grew,
            f"budget {budget} mcp over events MB": mcp_grew - events_grew,
            f"budget {budget} mcp within poll + 64": float(mcp_grew <= poll_grew + MARGIN_MB),
            f"budget {budget} mcp equals poll": float(mcp[0] == 200 and mcp[1:] == poll[1:]),
            f"budget {budget} 8 mcp peak MB": idle + eight_grew,
            f"budget {budget} 8 mcp bound MB": budget + idle + MARGIN_MB,
            f"budget {budget} 8 mcp all equal": float(all(answer == mcp for answer in eight)),
        }
    return {name: round(value, 2) for name, value in figures.items()}


def concurrently_mcp(url: str, count: int) -> list[tuple[int, str, int] | str]:
    answers: list[tuple[int, str, int] | str] = [""] * count

    def one(index: int) -> None:
        try:
            answers[index] = fetch_mcp(url)
        except httpx.HTTPError as error:
            answers[index] = f"{type(error).__name__}"

    threads = [threading.Thread(target=one, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers


def sqlite_mcp():
    with tempfile.TemporaryDirectory() as directory:
        return measure_mcp(sqlite_store(directory)), {}


def postgres_mcp():
    return on_postgres("bench_mcp_", measure_mcp), {}


# The answer files: slow readers of many addresses beside full-speed ones.

FILES_BUDGET_MIB = 64
FILES_BOUND_MIB = 256
SLOW_FILE_READERS = 20
SLOW_FILE_SECONDS = 60.0
FEW_MB = 8
LARGEST_CHECKPOINT = f"/api/workflow/runs/r1/checkpoints/{RESULTS - 1}"
KILL_WAIT = 30.0  # for the files to hold something before the kill


def slow_file_readers(port: int, seconds: float, results: dict) -> list[threading.Thread]:
    """SLOW_FILE_READERS readers, started, each from an address of its own
    (127.0.2.N): r1's event stream and its largest checkpoint in turn, read
    at 2.5 kB/s for `seconds`, then at full speed to the end; each one's
    reading put in `results` by its index."""
    import bench_client_fairness as fairness

    requests = [get_bytes(VIEWS["events"]), get_bytes(LARGEST_CHECKPOINT)]

    def one(index: int) -> None:
        results[index] = fairness.read(port, requests[index % 2], f"127.0.2.{index + 1}", None,
                                       lambda elapsed: 2_500 * elapsed, seconds)

    threads = [threading.Thread(target=one, args=(index,)) for index in range(SLOW_FILE_READERS)]
    for thread in threads:
        thread.start()
    return threads


def answer_files(env) -> dict[str, float]:
    import bench_client_fairness as fairness

    with server(env) as (url, _):
        seed(url)
    figures: dict[str, float] = {}
    with tempfile.TemporaryDirectory(dir="/var/tmp") as parent:
        directory = os.path.join(parent, "answers")
        settings = env | {"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY": directory,
                          "MARNIVOLE_SERVER_ANSWER_FILES_MIB": str(FILES_BOUND_MIB)}
        with server(settings, FILES_BUDGET_MIB) as (url, process):
            port = port_of(url)
            httpx.get(url + "/health")
            idle = rss_mb(process.pid)
            digests = [fairness.read(port, get_bytes(path), "127.0.0.3").answer.digest.hexdigest()
                       for path in (VIEWS["events"], LARGEST_CHECKPOINT)]
            slow: dict[int, object] = {}
            with Sampler(process) as sampler, FilesSampler(process, directory) as files:
                readers = slow_file_readers(port, SLOW_FILE_SECONDS, slow)
                end = time.monotonic() + SLOW_FILE_SECONDS
                looped: dict[str, list] = {}
                loops = [threading.Thread(target=lambda path=path, source=source: looped.update({
                             path: fairness.reads_in_a_loop(port, get_bytes(path), source, lambda: (
                                 time.monotonic() >= end or process.poll() is not None))}))
                         for path, source in ((VIEWS["events"], "127.0.0.3"), (LARGEST_CHECKPOINT, "127.0.0.4"))]
                for thread in loops:
                    thread.start()
                for thread in (*loops, *readers):
                    thread.join()
            alive_after = alive(url)
            ended_early = float(process.poll() is not None)
        left_after_end = len(os.listdir(directory))
        figures |= {"idle MB": idle, "peak MB": sampler.peak, "bound MB": FILES_BUDGET_MIB + idle + FEW_MB,
                    "over budget + idle MB": sampler.peak - idle - FILES_BUDGET_MIB,
                    "files bound MB": float(FILES_BOUND_MIB), "alive": alive_after,
                    "server ended early": ended_early, "server exit status": float(process.returncode or 0),
                    "slow readers whole": float(sum(reading.whole(digests[index % 2])
                                                    for index, reading in slow.items())),
                    "left after the end": float(left_after_end)} | files.figures()
        for path, name in ((VIEWS["events"], "events"), (LARGEST_CHECKPOINT, "checkpoint")):
            readings = looped[path]
            digest = digests[0] if name == "events" else digests[1]
            figures |= {f"full speed {name} reads": float(len(readings)),
                        f"full speed {name} whole": float(sum(reading.whole(digest) for reading in readings)),
                        f"full speed {name} 503": float(sum(reading.answer.status == 503 for reading in readings))}
        # Killed while answers are in the files: nothing of them is left.
        with server(settings, FILES_BUDGET_MIB) as (url, process):
            port = port_of(url)
            with FilesSampler(process, directory) as killed:
                readers = slow_file_readers(port, 600.0, {})
                time.sleep(3.0)
                reader = threading.Thread(target=fairness.read, args=(port, get_bytes(VIEWS["events"]), "127.0.0.3"))
                reader.start()
                deadline = time.monotonic() + KILL_WAIT
                while killed.blocks_peak == 0 and time.monotonic() < deadline:
                    time.sleep(0.1)
                process.kill()
                process.wait()
            for thread in (*readers, reader):
                thread.join()
        figures |= {"files blocks MB at the kill": killed.blocks_peak / (1 << 20),
                    "left after kill -9": float(len(os.listdir(directory)))}
    figures["holds"] = float(not ended_early and sampler.peak <= figures["bound MB"]
                             and files.blocks_peak <= FILES_BOUND_MIB << 20
                             and left_after_end == 0 and figures["left after kill -9"] == 0
                             and figures["files blocks MB at the kill"] > 0)
    return {name: round(value, 2) for name, value in figures.items()}


def sqlite_answer_files():
    with tempfile.TemporaryDirectory() as directory:
        return answer_files(sqlite_store(directory)), {}


def postgres_answer_files():
    return on_postgres("bench_files_", answer_files), {}


# What moving costs full-speed readers: the bytes written per byte taken.

MOVED_SECONDS = 60.0
FULL_SPEED_ADDRESSES = ("127.0.0.3", "127.0.0.4")


def bytes_written(pid: int) -> int:
    """The bytes process `pid` has passed to its write calls (its answer
    files' writes; a socket's sends are not counted there)."""
    for line in pathlib.Path(f"/proc/{pid}/io").read_text().splitlines():
        if line.startswith("wchar:"):
            return int(line.split()[1])
    raise RuntimeError("no wchar")


def paced_until(port: int, request: bytes, source: str, rate: float, end: float) -> int:
    """`request` from `source`, its answer read at `rate` bytes/s until the
    monotonic time `end`, then closed: the bytes taken."""
    import bench_client_fairness as fairness

    taken = 0
    start = time.monotonic()
    with fairness.client_socket(source) as connection:
        connection.connect((fairness.HOST, port))
        connection.sendall(request)
        while (now := time.monotonic()) < end:
            room = int(rate * (now - start)) - taken
            if room <= 0:
                time.sleep(0.1)
                continue
            connection.settimeout(max(0.1, end - now))
            try:
                data = connection.recv(min(room, 65536))
            except TimeoutError:
                continue
            if not data:
                break
            taken += len(data)
    return taken


def moved_for_full_speed(settings, slow_readers: int) -> dict[str, float]:
    """Two full-speed readers of r1's event stream in a loop for
    MOVED_SECONDS on a fresh server, beside `slow_readers` readers at
    2.5 kB/s: what the server wrote per byte they took."""
    import bench_client_fairness as fairness

    requests = [get_bytes(VIEWS["events"]), get_bytes(LARGEST_CHECKPOINT)]
    with server(settings, FILES_BUDGET_MIB) as (url, process):
        port = port_of(url)
        httpx.get(url + "/health")
        slow: dict[int, int] = {}
        end = time.monotonic() + MOVED_SECONDS
        readers = [threading.Thread(target=lambda index=index: slow.update({index: paced_until(
                       port, requests[index % 2], f"127.0.2.{index + 1}", 2_500, end)}))
                   for index in range(slow_readers)]
        written_before = bytes_written(process.pid)
        looped: dict[str, list] = {}
        loops = [threading.Thread(target=lambda source=source: looped.update({
                     source: fairness.reads_in_a_loop(port, requests[0], source, lambda: (
                         time.monotonic() >= end or process.poll() is not None))}))
                 for source in FULL_SPEED_ADDRESSES]
        for thread in (*readers, *loops):
            thread.start()
        for thread in loops:
            thread.join()
        written = bytes_written(process.pid) - written_before
        for thread in readers:
            thread.join()
        taken = sum(reading.answer.length for readings in looped.values() for reading in readings)
        return {"written MB": written / 1e6, "full speed taken MB": taken / 1e6,
                "written per byte taken": written / taken if taken else float("nan"),
                "slow taken MB": sum(slow.values()) / 1e6,
                "full speed reads": float(sum(len(readings) for readings in looped.values())),
                "full speed 503": float(sum(reading.answer.status == 503 for readings in looped.values()
                                            for reading in readings))}


def answer_files_moved(env) -> dict[str, float]:
    """Both cases on the run seeded in `env`'s store."""
    figures: dict[str, float] = {}
    with tempfile.TemporaryDirectory(dir="/var/tmp") as parent:
        settings = env | {"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY": os.path.join(parent, "answers"),
                          "MARNIVOLE_SERVER_ANSWER_FILES_MIB": str(FILES_BOUND_MIB)}
        for name, slow_readers in (("alone", 0), (f"beside {SLOW_FILE_READERS} slow", SLOW_FILE_READERS)):
            figures |= {f"{name}: {figure}": value
                        for figure, value in moved_for_full_speed(settings, slow_readers).items()}
    return {name: round(value, 3) for name, value in figures.items()}


def answer_files_moved_by_build(env) -> tuple[dict[str, float], dict[str, dict[str, float]]]:
    """Ours, then (with MARNIVOLE_BENCH_BASELINE=REV) REV's package, as the
    peer "REV"."""
    from baseline_sources import baseline_peers

    with server(env) as (url, _):
        seed(url)
    ours = answer_files_moved(env)
    return ours, baseline_peers(lambda site: answer_files_moved(env | {"PYTHONPATH": str(site)}))


def sqlite_answer_files_moved():
    with tempfile.TemporaryDirectory() as directory:
        return answer_files_moved_by_build(sqlite_store(directory))


def postgres_answer_files_moved():
    return on_postgres("bench_moved_", answer_files_moved_by_build)


# Full-speed reads against another build's (MARNIVOLE_BENCH_BASELINE=REV).

SPEED_ROUNDS = int(os.environ.get("BENCH_SPEED_ROUNDS", "5"))
SPEED_VIEWS = VIEWS | {"largest checkpoint": LARGEST_CHECKPOINT}


def full_speed_read(port: int, path: str) -> float:
    """Seconds to read the answer to GET `path` at full speed, from the
    connect to its last byte (which must be a 200's)."""
    from bench_history_flood import Answer

    answer = Answer()
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=120) as connection:
        connection.sendall(get_bytes(path))
        while not answer.done:
            data = connection.recv(1 << 20)
            if not data:
                break
            answer.feed(data)
    if not answer.done or answer.status != 200:
        raise RuntimeError(f"GET {path} ended at {answer.length} bytes (status {answer.status})")
    return time.perf_counter() - started


def full_speed_reads(env) -> tuple[dict[str, float], dict[str, dict[str, float]]]:
    """Each view read at full speed on a fresh server of each build, the
    builds in turn (one first in a round, the other in the next), round after
    round: the median of each view's times, by build."""
    from baseline_sources import baseline_site

    with server(env) as (url, _):
        seed(url)
    builds: dict[str, pathlib.Path | None] = {"ours": None}
    if os.environ.get("MARNIVOLE_BENCH_BASELINE"):
        short, site = baseline_site(os.environ["MARNIVOLE_BENCH_BASELINE"])
        builds[short] = site
    times = {build: {view: [] for view in SPEED_VIEWS} for build in builds}
    for index in range(SPEED_ROUNDS):
        for build in list(builds)[::1 if index % 2 == 0 else -1]:
            site = builds[build]
            with server(env | ({"PYTHONPATH": str(site)} if site else {})) as (url, _):
                for view, path in SPEED_VIEWS.items():
                    times[build][view].append(full_speed_read(port_of(url), path))
    medians = {build: {f"{view} s": statistics.median(taken) for view, taken in by_view.items()}
               for build, by_view in times.items()}
    return medians.pop("ours"), medians


def sqlite_full_speed():
    with tempfile.TemporaryDirectory() as directory:
        return full_speed_reads(sqlite_store(directory))


def postgres_full_speed():
    return on_postgres("bench_speed_", full_speed_reads)


def reports():
    target = "mix 32: all equal, peak under the bound; after seeding within 100 MB of idle"
    yield Report("server memory sqlite", sqlite_memory, target=target, higher_is_better=())
    if os.environ.get("MARNIVOLE_TEST_PG_DSN"):
        yield Report("server memory postgres", postgres_memory, target=target, higher_is_better=())
    fair = "tiny reads within 1 s beside 4 unread streams or a slow stream; 8 unread MCP answers under the bound"
    yield Report("server fairness sqlite", sqlite_fairness, target=fair, higher_is_better=())
    if os.environ.get("MARNIVOLE_TEST_PG_DSN"):
        yield Report("server fairness postgres", postgres_fairness, target=fair, higher_is_better=())
    mcp = "MCP grows by at most the HTTP poll's growth + 64 MB and equals it; 8 at once under budget + idle + 64 MB"
    yield Report("server mcp sqlite", sqlite_mcp, target=mcp, higher_is_better=())
    if os.environ.get("MARNIVOLE_TEST_PG_DSN"):
        yield Report("server mcp postgres", postgres_mcp, target=mcp, higher_is_better=())
    files = (f"peak RSS within budget {FILES_BUDGET_MIB} MiB + idle + {FEW_MB} MB; the files' blocks within their"
             f" bound ({FILES_BOUND_MIB} MiB); nothing left in their directory after the end or kill -9")
    yield Report("server answer files sqlite", sqlite_answer_files, target=files, higher_is_better=())
    if os.environ.get("MARNIVOLE_TEST_PG_DSN"):
        yield Report("server answer files postgres", postgres_answer_files, target=files, higher_is_better=())
    moved = ("two full-speed readers' bytes written per byte taken, alone and beside 20 slow readers, as low as can"
             " be: the slow answers move, the full-speed pieces stay")
    yield Report("server answer files moved sqlite", sqlite_answer_files_moved, target=moved, higher_is_better=())
    if os.environ.get("MARNIVOLE_TEST_PG_DSN"):
        yield Report("server answer files moved postgres", postgres_answer_files_moved, target=moved,
                     higher_is_better=())
    speed = "each view's full-speed read within 10 % of the baseline's (ratio 0.91 or more)"
    yield Report("server full-speed reads sqlite", sqlite_full_speed, target=speed, higher_is_better=())
    if os.environ.get("MARNIVOLE_TEST_PG_DSN"):
        yield Report("server full-speed reads postgres", postgres_full_speed, target=speed, higher_is_better=())


if __name__ == "__main__":
    raise SystemExit("run through bench/run.py server_memory")

"""The memory of the HTTP server (`api_run_server`) under many large reads at
once, the budget shared fairly, the MCP history answer and the answer files,
ours alone, on SQLite and on PostgreSQL.

The run r1: submitted through the server, then a dozen worker results
(claim, then result, through the worker endpoints), each adding 1.5 MB of
state, so that its recorded steps hold a state growing to 18 MB (the run's
events hold about 120 MB). Each case seeds a store of its own and runs each
of its scenarios on a fresh server over it; RSS is sampled every 20 ms from
/proc. The servers, the stores, the samplers and the loopback clients are
the harness's (bench/server_harness); the cases are the rows of CASES, each
written above its function. BENCH_SERVER_MEMORY_CASES selects rows by key
("memory", "fairness", "mcp", "answer files", "answer files moved",
"full-speed reads", "full-speed reads at once"; comma-separated; default
all).

MARNIVOLE_SERVER_MEMORY_BUDGET_MIB is left at its default (512) unless
BENCH_MEMORY_BUDGET_MIB sets it (the fairness scenarios: 100, unless
BENCH_FAIR_BUDGET_MIB sets it). A server past BENCH_RSS_CAP_MB (default
8,000) is killed and the scenario reported as such (the code before the
budget grows without bound). With MARNIVOLE_BENCH_BASELINE=REV, "answer
files moved" and the full-speed reads measure REV's package too
(baseline_sources.py), as the peer "REV". PostgreSQL: set
MARNIVOLE_TEST_PG_DSN (scripts/pg.sh start); without it only SQLite runs.
To measure other code, put its package first on PYTHONPATH (the servers are
child processes that inherit it).
"""

from __future__ import annotations

import hashlib
import multiprocessing
import os
import pathlib
import socket
import statistics
import tempfile
import threading
import time

import httpx

from server_harness.cases import CaseTable, over
from server_harness.clients import HOST, Reading, at_rate, client_socket, read, reads_in_a_loop, unread_request
from server_harness.messages import LARGEST_CHECKPOINT, R1_EVENTS, TINY_EVENTS, Answer, mcp_run_events, reader_get
from server_harness.samplers import FilesSampler, Sampler, bytes_written, rss_mb
from server_harness.servers import (BUDGET_MIB, RESULTS, alive, on_store, port_of, seed, seed_r1_and_tiny, server,
                                    stores)

CASES = CaseTable("BENCH_SERVER_MEMORY_CASES")

MARGIN_MB = 64
READER = {"x-marnivole-roles": "ro"}
MIDDLE = RESULTS // 2
VIEWS = {
    "poll": "/api/runs/r1/events/poll?limit=10000",
    "events": R1_EVENTS,
    "checkpoints": "/api/workflow/runs/r1/checkpoints",
    "checkpoint": f"/api/workflow/runs/r1/checkpoints/{MIDDLE}",
    "replay": f"/api/workflow/runs/r1/replay?target_step_seq={RESULTS - 1}",
    "steps": "/api/workflow/runs/r1/steps",
}


def fetch(url: str, path: str) -> tuple[int, str, int]:
    """Status, digest and size of one answer, read as it comes."""
    digest = hashlib.sha256()
    size = 0
    with httpx.stream("GET", url + path, headers=READER, timeout=600) as answer:
        for piece in answer.iter_raw():
            digest.update(piece)
            size += len(piece)
        return answer.status_code, digest.hexdigest(), size


def at_once(count: int, fetch_one) -> list[tuple[int, str, int] | str]:
    """`fetch_one(index)` for each of `count` indexes, all at once (a
    thread each): each answer, or the name of the error that ended it."""
    answers: list[tuple[int, str, int] | str] = [""] * count

    def one(index: int) -> None:
        try:
            answers[index] = fetch_one(index)
        except httpx.HTTPError as error:
            answers[index] = f"{type(error).__name__}"

    threads = [threading.Thread(target=one, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers


def concurrently(url: str, paths: list[str]) -> list[tuple[int, str, int] | str]:
    return at_once(len(paths), lambda index: fetch(url, paths[index]))


def not_200(answers: list[tuple[int, str, int] | str]) -> float:
    return float(sum(1 for answer in answers if not isinstance(answer, tuple) or answer[0] != 200))


# Many large reads at once.


def rss_while_seeding(env) -> dict[str, float]:
    """The server's idle RSS before r1 is written, its peak while it is
    written and its RSS 2.5 s after."""
    with server(env) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        with Sampler(process) as sampler:
            seed(url)
        time.sleep(2.5)
        return {"idle MB": idle, "seeding peak MB": sampler.peak, "after seeding MB": rss_mb(process.pid)}


def views_at_once(env, paths: list[str], lone: dict[str, tuple[int, str, int]] | None = None
                  ) -> dict[str, float]:
    """`paths` read at once on a fresh server: its idle and peak RSS, the
    growth, the time; then (unless the cap killed it) the answers not 200,
    with `lone` whether each equals the same request's answer alone and the
    bound (budget + idle + MARGIN_MB), whether it still answers, and its RSS
    2.5 s after."""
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
        figures["not 200"] = not_200(answers)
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


def memory_of_views(env) -> dict[str, float]:
    """The RSS while seeding (rss_while_seeding); "mix 32" (views_at_once against the lone
    answers); then, for 1 poll, 12 concurrent polls, 1 and 12 concurrent
    requests of each view, the peak RSS over idle and the time."""
    figures = {f"seed {name}": value for name, value in rss_while_seeding(env).items()}
    lone = lone_answers(env)
    mix = [list(VIEWS.values())[index % len(VIEWS)] for index in range(32)]
    figures |= {f"mix 32 {name}": value for name, value in views_at_once(env, mix, lone).items()}
    for name, paths in [("1 poll", [VIEWS["poll"]]), ("12 polls", [VIEWS["poll"]] * 12)] + [
            (f"{count} {view}", [path] * count) for view, path in VIEWS.items() if view != "poll" for count in (1, 12)]:
        result = views_at_once(env, paths)
        figures[f"{name} grew MB"] = result["grew MB"]
        figures[f"{name} s"] = result["s"]
        if "killed at cap" in result:
            figures[f"{name} killed at cap"] = 1.0
    return figures


@CASES.row("memory", "server memory {store}",
           sets_up="r1 seeded through a server (its idle RSS before, its peak while, its RSS 2.5 s after); then, "
                   "each on a fresh server: 'mix 32', 32 concurrent requests mixing polls (limit 10,000), event "
                   "streams, the checkpoints list, a checkpoint, replays and the steps list, every answer compared "
                   "with the same request's answer alone; 1 poll, 12 concurrent polls, 1 and 12 concurrent "
                   "requests of each view (a request alone grows the server by about its share of the budget: "
                   "src/api/runs/run_event_batches.h)",
           holds="mix 32: every answer equal to its lone answer, none refused (a 503 would be the budget's wait "
                 "running out), the peak RSS under the budget plus the idle RSS plus 64 MiB, the server alive; "
                 "memory goes back after seeding, to within about 100 MiB of idle",
           target="mix 32: all equal, peak under the bound; after seeding within 100 MB of idle",
           variants=over(store=stores))
def memory_under_large_reads(store: str) -> dict[str, float]:
    return on_store(store, "bench_memory_", memory_of_views)


# The budget shared fairly.

FAIR_BUDGET_MIB = int(os.environ.get("BENCH_FAIR_BUDGET_MIB", "100"))
FAIR_SECONDS = 20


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
    refused = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not (stop and stop.is_set()):
        started = time.perf_counter()
        try:
            answer = httpx.get(url + TINY_EVENTS, headers=READER, timeout=120)
            refused += answer.status_code != 200
        except httpx.HTTPError:
            refused += 1
        latencies.append((time.perf_counter() - started) * 1000)
        time.sleep(max(0.0, 0.5 - (time.perf_counter() - started)))
    return {"tiny max ms": max(latencies), "tiny median ms": statistics.median(latencies),
            "tiny not 200": float(refused), "tiny reads": float(len(latencies))}


def tiny_reads_beside_four_unread(env) -> dict[str, float]:
    """4 clients open r1's event stream and never read (their sockets take
    16 KiB); the tiny reads for FAIR_SECONDS beside them."""
    with server(env, FAIR_BUDGET_MIB) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        with Sampler(process) as sampler:
            held = [unread_request(port_of(url), reader_get(R1_EVENTS), HOST, 16384) for _ in range(4)]
            figures = tiny_reads(url, FAIR_SECONDS)
            for connection in held:
                connection.close()
        return figures | {"peak MB": sampler.peak, "bound MB": FAIR_BUDGET_MIB + idle + MARGIN_MB}


def tiny_reads_beside_slow_stream(env) -> dict[str, float]:
    """One client reads r1's event stream at 1.5 MB/s; the tiny reads for
    FAIR_SECONDS beside it, and what it read."""
    with server(env, FAIR_BUDGET_MIB) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        stop = threading.Event()
        received = [0]

        def read_slowly():
            connection = unread_request(port_of(url), reader_get(R1_EVENTS), HOST, 1 << 20)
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
    """8 MCP workflow.run_events calls on r2, 0.5 s apart, never read until
    3 s after the last: the peak RSS against the bound, then the answers
    read: how many carried the run's events, how many were refused busy."""
    with server(env, FAIR_BUDGET_MIB) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        with Sampler(process) as sampler:
            held = []
            for _ in range(8):
                held.append(unread_request(port_of(url), mcp_run_events("header", run_id="r2"), HOST, 16384))
                time.sleep(0.5)
            time.sleep(3)
        answers = [read_until_closed(connection) for connection in held]
        for connection in held:
            connection.close()
        return {"peak MB": sampler.peak, "bound MB": FAIR_BUDGET_MIB + idle + MARGIN_MB, "idle MB": idle,
                "answered with the events": float(sum(b'"events"' in answer for answer in answers)),
                "answered busy": float(sum(b"MARNIVOLE_SERVER_BUSY" in answer for answer in answers))}


def twelve_streams(env) -> dict[str, float]:
    """12 concurrent event streams of r1, read at once: the peak RSS
    against the bound (a stream's text, once taken, goes; its share with
    it)."""
    with server(env, FAIR_BUDGET_MIB) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        with Sampler(process) as sampler:
            answers = concurrently(url, [R1_EVENTS] * 12)
        return {"peak MB": sampler.peak, "bound MB": FAIR_BUDGET_MIB + idle + MARGIN_MB,
                "not 200": not_200(answers)}


def thirty_two_checkpoint_lists(env) -> dict[str, float]:
    """32 concurrent checkpoint lists of r1 at the default budget, read at
    once: their p99 and max latency (s), the answers not 200, with the tiny
    reads beside them."""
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


def tiny_reads_and_peaks(env) -> dict[str, float]:
    seed_r1_and_tiny(env, ("r2", 4))
    figures: dict[str, float] = {}
    for name, scenario in [("4 unread", tiny_reads_beside_four_unread), ("slow stream", tiny_reads_beside_slow_stream),
                           ("8 unread MCP", eight_unread_mcp), ("12 streams", twelve_streams),
                           ("32 checkpoints", thirty_two_checkpoint_lists)]:
        figures |= {f"{name} {key}": value for key, value in scenario(env).items()}
    return figures


@CASES.row("fairness", "server fairness {store}",
           sets_up="MARNIVOLE_SERVER_MEMORY_BUDGET_MIB=100; r1, the tiny run and r2 (6 MB of state, four "
                   "results); each scenario on a fresh server: '4 unread', 4 clients open r1's event stream and "
                   "never read (16 KiB sockets) while the tiny run's events are read every 0.5 s for 20 s; 'slow "
                   "stream', one client reads r1's events at 1.5 MB/s, the same tiny reads; '8 unread MCP', 8 MCP "
                   "workflow.run_events calls on r2, 0.5 s apart, never read until 3 s after the last; '12 "
                   "streams', 12 event streams of r1 read at once; '32 checkpoints' (default budget), 32 checkpoint "
                   "lists of r1 read at once beside the tiny reads",
           holds="the tiny reads within 1 s and answered beside unread streams or a slow stream; the 8 unread MCP "
                 "answers and the 12 streams under the budget plus idle plus 64 MiB",
           target="tiny reads within 1 s beside 4 unread streams or a slow stream; 8 unread MCP answers under the"
                  " bound",
           variants=over(store=stores))
def budget_shared_by_readers(store: str) -> dict[str, float]:
    return on_store(store, "bench_fair_", tiny_reads_and_peaks)


# The MCP history answer.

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


def growth_of(env, budget_mib: int, read_it) -> tuple[float, float, object]:
    """(idle RSS, growth of the peak over it, what `read_it(url)` answered)
    on a fresh server."""
    with server(env, budget_mib) as (url, process):
        httpx.get(url + "/health")
        idle = rss_mb(process.pid)
        with Sampler(process) as sampler:
            answer = read_it(url)
        return idle, sampler.peak - idle, answer


def mcp_and_poll_growth(env) -> dict[str, float]:
    """At each budget: the growth of one HTTP poll of the run, one HTTP
    event stream and one MCP workflow.run_events, each read as it comes;
    the MCP growth against the poll's + 64 MiB and its excess over each;
    whether the MCP answer is the poll's body in the envelope; 8 MCP calls
    at once: the peak RSS against the bound, all equal."""
    with server(env) as (url, _):
        seed(url, MCP_RUN, MCP_RESULTS)
    figures: dict[str, float] = {}
    for budget in MCP_BUDGETS_MIB:
        _, poll_grew, poll = growth_of(env, budget, enveloped_poll)
        _, events_grew, _ = growth_of(env, budget, lambda url: fetch(url, f"/api/workflow/runs/{MCP_RUN}/events"))
        _, mcp_grew, mcp = growth_of(env, budget, fetch_mcp)
        idle, eight_grew, eight = growth_of(env, budget, lambda url: at_once(8, lambda _: fetch_mcp(url)))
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
    return figures


@CASES.row("mcp", "server mcp {store}",
           sets_up="a run seeded as r1 but with 13 results, whose event page (the body of MCP "
                   "workflow.run_events, limit 500) is about 270 MB, at budgets of 64 and 512 MiB "
                   "(BENCH_MCP_BUDGETS_MIB, comma-separated), each scenario on a fresh server: one HTTP poll of "
                   "the run (the route the tool reads, limit 500), one HTTP event stream of it, one MCP "
                   "workflow.run_events of it, each read as it comes; 8 MCP workflow.run_events at once",
           holds="the MCP answer grows the server by at most the HTTP poll's growth plus 64 MiB, and is, byte for "
                 "byte, the poll's body inside the JSON-RPC envelope (the run's values read back as written); 8 at "
                 "once stay under the budget plus idle plus 64 MiB, all equal",
           target="MCP grows by at most the HTTP poll's growth + 64 MB and equals it; 8 at once under budget + idle"
                  " + 64 MB",
           variants=over(store=stores))
def mcp_answer_against_poll(store: str) -> dict[str, float]:
    return on_store(store, "bench_mcp_", mcp_and_poll_growth)


# The answer files: slow readers of many addresses beside full-speed ones.

FILES_BUDGET_MIB = 64
FILES_BOUND_MIB = 256
SLOW_FILE_READERS = 20
SLOW_FILE_SECONDS = 60.0
FEW_MB = 8
KILL_WAIT = 30.0  # for the files to hold something before the kill


def answer_files_settings(env, parent: str) -> dict[str, str]:
    """`env` with the answer files in a directory of their own under
    `parent`, bounded at FILES_BOUND_MIB."""
    return env | {"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY": os.path.join(parent, "answers"),
                  "MARNIVOLE_SERVER_ANSWER_FILES_MIB": str(FILES_BOUND_MIB)}


def slow_file_readers(port: int, seconds: float, results: dict) -> list[threading.Thread]:
    """SLOW_FILE_READERS readers, started, each from an address of its own
    (127.0.2.N): r1's event stream and its largest checkpoint in turn, read
    at 2.5 kB/s for `seconds`, then at full speed to the end; each one's
    reading put in `results` by its index."""
    requests = [reader_get(R1_EVENTS), reader_get(LARGEST_CHECKPOINT)]

    def one(index: int) -> None:
        results[index] = read(port, requests[index % 2], f"127.0.2.{index + 1}", None, at_rate(2_500), seconds)

    threads = [threading.Thread(target=one, args=(index,)) for index in range(SLOW_FILE_READERS)]
    for thread in threads:
        thread.start()
    return threads


def answer_files_under_slow_readers(env) -> dict[str, float]:
    """The slow file readers beside two addresses' full-speed loops on a
    server with its answer files; then the same readers on a fresh server
    killed once the files hold something. Reported: the peak RSS against
    the bound; the files' most open, blocks' and size's peaks; the reads;
    the names left in the directory after the end and after the kill."""
    with server(env) as (url, _):
        seed(url)
    figures: dict[str, float] = {}
    with tempfile.TemporaryDirectory(dir="/var/tmp") as parent:
        settings = answer_files_settings(env, parent)
        directory = settings["MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY"]
        with server(settings, FILES_BUDGET_MIB) as (url, process):
            port = port_of(url)
            httpx.get(url + "/health")
            idle = rss_mb(process.pid)
            digests = [read(port, reader_get(path), "127.0.0.3").answer.digest.hexdigest()
                       for path in (R1_EVENTS, LARGEST_CHECKPOINT)]
            slow: dict[int, Reading] = {}
            with Sampler(process) as sampler, FilesSampler(process, directory) as files:
                readers = slow_file_readers(port, SLOW_FILE_SECONDS, slow)
                end = time.monotonic() + SLOW_FILE_SECONDS
                looped: dict[str, list[Reading]] = {}
                loops = [threading.Thread(target=lambda path=path, source=source: looped.update({
                             path: reads_in_a_loop(port, reader_get(path), source, lambda: (
                                 time.monotonic() >= end or process.poll() is not None))}))
                         for path, source in ((R1_EVENTS, "127.0.0.3"), (LARGEST_CHECKPOINT, "127.0.0.4"))]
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
        for path, name in ((R1_EVENTS, "events"), (LARGEST_CHECKPOINT, "checkpoint")):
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
                reader = threading.Thread(target=read, args=(port, reader_get(R1_EVENTS), "127.0.0.3"))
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
    return figures


@CASES.row("answer files", "server answer files {store}",
           sets_up=f"budget {FILES_BUDGET_MIB} MiB; the answer files in a directory of their own under /var/tmp, "
                   f"bounded at {FILES_BOUND_MIB} MiB; 20 clients, each from an address of its own, read r1's event "
                   "stream and its largest checkpoint (18 MB) in turn at 2.5 kB/s for 60 s, then at full speed to "
                   "the end, while two other addresses read the one and the other at full speed in a loop "
                   "(retried after a 503's Retry-After); then the same slow readers and a full-speed read on a "
                   "fresh server, killed (SIGKILL) once the files hold something",
           holds="the peak RSS within the budget plus the idle RSS plus 8 MB; the files' disk blocks within their "
                 "bound; no name left in their directory once the server ended, nor after kill -9",
           target=f"peak RSS within budget {FILES_BUDGET_MIB} MiB + idle + {FEW_MB} MB; the files' blocks within "
                  f"their bound ({FILES_BOUND_MIB} MiB); nothing left in their directory after the end or kill -9",
           variants=over(store=stores))
def answer_files_within_bounds(store: str) -> dict[str, float]:
    return on_store(store, "bench_files_", answer_files_under_slow_readers)


# What moving costs full-speed readers: the bytes written per byte taken.

MOVED_SECONDS = 60.0
FULL_SPEED_ADDRESSES = ("127.0.0.3", "127.0.0.4")


def paced_until(port: int, request: bytes, source: str, rate: float, end: float) -> int:
    """`request` from `source`, its answer read at `rate` bytes/s until the
    monotonic time `end`, then closed: the bytes taken."""
    taken = 0
    start = time.monotonic()
    with client_socket(source) as connection:
        connection.connect((HOST, port))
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


def written_per_byte_taken(settings, slow_readers: int) -> dict[str, float]:
    """Two full-speed readers of r1's event stream in a loop for
    MOVED_SECONDS on a fresh server, beside `slow_readers` readers at
    2.5 kB/s: what the server wrote per byte they took."""
    requests = [reader_get(R1_EVENTS), reader_get(LARGEST_CHECKPOINT)]
    with server(settings, FILES_BUDGET_MIB) as (url, process):
        port = port_of(url)
        httpx.get(url + "/health")
        slow: dict[int, int] = {}
        end = time.monotonic() + MOVED_SECONDS
        readers = [threading.Thread(target=lambda index=index: slow.update({index: paced_until(
                       port, requests[index % 2], f"127.0.2.{index + 1}", 2_500, end)}))
                   for index in range(slow_readers)]
        written_before = bytes_written(process.pid)
        looped: dict[str, list[Reading]] = {}
        loops = [threading.Thread(target=lambda source=source: looped.update({
                     source: reads_in_a_loop(port, requests[0], source, lambda: (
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
    """Alone and beside the slow readers, on the run seeded in `env`'s store."""
    figures: dict[str, float] = {}
    with tempfile.TemporaryDirectory(dir="/var/tmp") as parent:
        settings = answer_files_settings(env, parent)
        for name, slow_readers in (("alone", 0), (f"beside {SLOW_FILE_READERS} slow", SLOW_FILE_READERS)):
            figures |= {f"{name}: {figure}": value
                        for figure, value in written_per_byte_taken(settings, slow_readers).items()}
    return figures


def answer_files_moved_by_build(env) -> tuple[dict[str, float], dict[str, dict[str, float]]]:
    """Ours, then (with MARNIVOLE_BENCH_BASELINE=REV) REV's package, as the
    peer "REV"."""
    from baseline_sources import baseline_peers

    with server(env) as (url, _):
        seed(url)
    ours = answer_files_moved(env)
    return ours, baseline_peers(lambda site: answer_files_moved(env | {"PYTHONPATH": str(site)}))


@CASES.row("answer files moved", "server answer files moved {store}",
           sets_up=f"budget {FILES_BUDGET_MIB} MiB, the answer files as in 'answer files'; two full-speed "
                   "readers, each from an address of its own, read r1's event stream in a loop for 60 s (each "
                   "read larger than 7/8 of the budget), alone and beside 20 readers of the run's event stream "
                   "and its largest checkpoint in turn at 2.5 kB/s (each from an address of its own, closed at "
                   "the end): the bytes the server wrote (its write calls, which its answer files alone make; "
                   "/proc/<pid>/io) per byte of answer the two full-speed readers took",
           holds="the slow readers' answers move, the full-speed readers' pieces stay, so that the bytes written "
                 "per byte taken fall to the slow answers' own over the bytes taken, beside them and alone",
           target="two full-speed readers' bytes written per byte taken, alone and beside 20 slow readers, as low"
                  " as can be: the slow answers move, the full-speed pieces stay",
           variants=over(store=stores), digits=3)
def answer_files_moved_cost(store: str) -> tuple[dict[str, float], dict[str, dict[str, float]]]:
    return on_store(store, "bench_moved_", answer_files_moved_by_build)


# Full-speed reads against another build's (MARNIVOLE_BENCH_BASELINE=REV).

SPEED_ROUNDS = int(os.environ.get("BENCH_SPEED_ROUNDS", "5"))
SPEED_VIEWS = VIEWS | {"largest checkpoint": LARGEST_CHECKPOINT}


def full_speed_answer(port: int, path: str) -> tuple[float, str]:
    """Seconds to read the answer to GET `path` at full speed, from the
    connect to its last byte (which must be a 200's), and its body's
    digest."""
    answer = Answer()
    started = time.perf_counter()
    with socket.create_connection((HOST, port), timeout=120) as connection:
        connection.sendall(reader_get(path))
        while not answer.done:
            data = connection.recv(1 << 20)
            if not data:
                break
            answer.feed(data)
    if not answer.done or answer.status != 200:
        raise RuntimeError(f"GET {path} ended at {answer.length} bytes (status {answer.status})")
    return time.perf_counter() - started, answer.digest.hexdigest()


def full_speed_read(port: int, path: str) -> float:
    return full_speed_answer(port, path)[0]


def builds_in_turn(env, once) -> dict[str, list]:
    """`once(port)` on a fresh server over `env` of each build (ours, and
    with MARNIVOLE_BENCH_BASELINE=REV REV's package), the builds in turn
    (one first in a round, the other in the next), SPEED_ROUNDS rounds:
    {build: what `once` answered, round by round}."""
    from baseline_sources import baseline_site

    builds: dict[str, pathlib.Path | None] = {"ours": None}
    if os.environ.get("MARNIVOLE_BENCH_BASELINE"):
        short, site = baseline_site(os.environ["MARNIVOLE_BENCH_BASELINE"])
        builds[short] = site
    measured: dict[str, list] = {build: [] for build in builds}
    for index in range(SPEED_ROUNDS):
        for build in list(builds)[::1 if index % 2 == 0 else -1]:
            site = builds[build]
            with server(env | ({"PYTHONPATH": str(site)} if site else {})) as (url, _):
                measured[build].append(once(port_of(url)))
    return measured


def full_speed_reads(env) -> tuple[dict[str, float], dict[str, dict[str, float]]]:
    """Each view read at full speed on a fresh server of each build, the
    builds in turn, round after round: the median of each view's times, by
    build."""
    with server(env) as (url, _):
        seed(url)
    measured = builds_in_turn(env, lambda port: {view: full_speed_read(port, path)
                                                 for view, path in SPEED_VIEWS.items()})
    medians = {build: {f"{view} s": statistics.median(one[view] for one in rounds) for view in SPEED_VIEWS}
               for build, rounds in measured.items()}
    return medians.pop("ours"), medians


@CASES.row("full-speed reads", "server full-speed reads {store}",
           sets_up="default budget; each view above and r1's largest checkpoint read at full speed on a fresh "
                   "server, 5 rounds (BENCH_SPEED_ROUNDS); with MARNIVOLE_BENCH_BASELINE=REV also on a server of "
                   "REV's package, the builds in turn (each first in every other round): the median time of each "
                   "view, by build",
           holds="no view's full-speed read slower than the baseline's by more than 10 %",
           target="each view's full-speed read within 10 % of the baseline's (ratio 0.91 or more)",
           variants=over(store=stores))
def full_speed_read_times(store: str) -> tuple[dict[str, float], dict[str, dict[str, float]]]:
    return on_store(store, "bench_speed_", full_speed_reads)


# Full-speed reads, one and many connections at once, against another
# build's (MARNIVOLE_BENCH_BASELINE=REV).

# name: (path, connections at once, reads each, one after another). Each
# takes a good part of a second at least: a shorter time is within the
# machine's noise of a tenth of it.
AT_ONCE_READS = {
    "openapi, one connection": ("/openapi.json", 1, 1000),
    "openapi, 16 at once": ("/openapi.json", 16, 50),
    "3 MB page, one connection": ("/api/runs/r1/events/poll?limit=3", 1, 20),
    "3 MB page, 8 at once": ("/api/runs/r1/events/poll?limit=3", 8, 5),
    "largest checkpoint, 4 at once": (LARGEST_CHECKPOINT, 4, 3),
}


def reads_at_once(port: int, path: str, connections: int, each: int) -> tuple[float, set[str]]:
    """`connections` clients at once, each reading `path` at full speed
    `each` times in turn (a new connection each): seconds from the first
    connect to the last byte, and the answers' digests."""
    digests: set[str] = set()

    def one() -> None:
        for _ in range(each):
            digests.add(full_speed_answer(port, path)[1])

    started = time.perf_counter()
    threads = [threading.Thread(target=one) for _ in range(connections)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - started, digests


def reads_at_once_by_build(env) -> tuple[dict[str, float], dict[str, dict[str, float]]]:
    """Each of AT_ONCE_READS on a fresh server of each build, the builds in
    turn, round after round: the median time of each, by build, and whether
    every answer of a read was the same bytes in both builds ("answers
    alike": 1)."""
    with server(env) as (url, _):
        seed(url)
    measured = builds_in_turn(env, lambda port: {name: reads_at_once(port, *read)
                                                 for name, read in AT_ONCE_READS.items()})
    alike = float(all(len(set().union(*(one[name][1] for rounds in measured.values() for one in rounds))) == 1
                      for name in AT_ONCE_READS))
    figures = {build: {f"{name} s": statistics.median(one[name][0] for one in rounds) for name in AT_ONCE_READS}
               | {"answers alike": alike} for build, rounds in measured.items()}
    return figures.pop("ours"), figures


@CASES.row("full-speed reads at once", "server full-speed reads at once {store}",
           sets_up="default budget; /openapi.json (about 112 kB) 1,000 times on one connection after another and "
                   "50 times each on 16 at once; r1's first three events (about 3.0 MB) 20 times on one, 5 times "
                   "each on 8 at once; r1's largest checkpoint (18 MB) 3 times each on 4 at once; all at full "
                   "speed, a new connection for each read, on a fresh server, 5 rounds (BENCH_SPEED_ROUNDS); with "
                   "MARNIVOLE_BENCH_BASELINE=REV also on a server of REV's package, the builds in turn: the median "
                   "time of each, by build, and whether each read's answers were the same bytes throughout",
           holds="none slower than the baseline's by more than 10 %; every answer of a read byte-identical "
                 "in both builds",
           target="each within 10 % of the baseline's (ratio 0.91 or more); answers alike",
           variants=over(store=stores), digits=3)
def full_speed_reads_at_once(store: str) -> tuple[dict[str, float], dict[str, dict[str, float]]]:
    return on_store(store, "bench_at_once_", reads_at_once_by_build)


reports = CASES.reports


if __name__ == "__main__":
    CASES.show()

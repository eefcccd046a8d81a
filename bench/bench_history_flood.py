"""Requests for a large run's history held open at the connection limit, and
steady slow readers of such a history: the HTTP server (`api_run_server`)
with its default settings (256 connections, a memory budget of 512 MiB,
30 s write time limit), ours alone, on SQLite and on PostgreSQL, in header
mode (roles in `x-marnivole-roles`) and in token mode (JWT_SECRET set; HS256
tokens). Each store is seeded through a header-mode server with r1 (its
event stream, GET /api/workflow/runs/r1/events, is about 234 MB) and the
tiny run; the servers measured are fresh ones over that store. The servers,
the stores, the flood (a child process), the probes and the readers are
the harness's (bench/server_harness); the cases are the rows of CASES,
each written above its function. BENCH_HISTORY_FLOOD_CASES selects rows by
key ("history flood", "steady reader"; comma-separated; default all).

PostgreSQL: set MARNIVOLE_TEST_PG_DSN (scripts/pg.sh start); without it
only SQLite runs. BENCH_MEMORY_BUDGET_MIB sets the budget as for
bench_server_memory. To measure other code, put its package first on
PYTHONPATH (the servers and the flood are child processes that inherit it).
"""

from __future__ import annotations

import contextlib
import statistics
import tempfile
import threading
import time

from server_harness.cases import CaseTable, over
from server_harness.clients import HOST, Reading, at_rate, read
from server_harness.figures import percentile
from server_harness.floods import closed_by_the_server, flooding, held_part, rate_part
from server_harness.messages import MODES, R1_EVENTS, credential, probe_requests, request
from server_harness.probes import probe_loops
from server_harness.samplers import Sampler
from server_harness.servers import on_postgres, on_store, port_of, seed_r1_and_tiny, server, sqlite_store, stores

CASES = CaseTable("BENCH_HISTORY_FLOOD_CASES")

FLOODS = {  # name: (flood kind, its count, warm-up s, probing s)
    "600 held": ("held", 600, 5.0, 20.0),
    "30/s": ("rate", 30, 0.0, 60.0),
}
FLOOD_SECONDS = 60  # of the "rate" flood
FLOOD_LOOK = 0.25  # how often the flood looks at each of its connections (s)
PROBE_ADDRESS = "127.0.0.3"  # the flood's is HOST's own
PROBES = ("/health", "claim", "tiny events")
RATES_KB = (2.2, 5.0, 10.0)
STEADY_SECONDS = 120.0


def flood_endings(tally: dict[str, float]) -> dict[str, float]:
    """The connections the flood opened, and how the server ended those it
    closed: answered 503, cut after its answer (a 200) began, or closed
    unanswered (nothing of an answer, or anything else)."""
    endings = {"answered 503": 0.0, "cut after its answer began": 0.0, "closed unanswered": 0.0}
    opened = 0.0
    for key, count in tally.items():
        ended = key.split(": ", 1)[1]
        if ended == "opened":
            opened += count
        elif closed_by_the_server(ended):
            kind = ("answered 503" if ended.startswith("503") else
                    "cut after its answer began" if ended == "answered 200" else "closed unanswered")
            endings[kind] += count
    return {"flood connections opened": opened} | {f"flood {ending}": count for ending, count in endings.items()}


def probes_beside_flood(env, mode: str, name: str) -> dict[str, float]:
    """One flood on a fresh server, the probes beside it: each probe's
    p50, p99 and max (ms, 10,000 when it had no answer within 10 s), how
    many were asked, how many took over 1,000 ms, how many were not answered
    200 (no answer included); the flood's connections, and the server's
    peak RSS (MB)."""
    kind, count, warm_up, window = FLOODS[name]
    flood_request = request("GET", R1_EVENTS, credential(mode, "flooder", "ro"))
    part = (held_part(count, [("r1 events", flood_request)], look=FLOOD_LOOK) if kind == "held" else
            rate_part(count, [("r1 events", flood_request)], FLOOD_SECONDS))
    with server(env | MODES[mode]) as (url, process):
        port = port_of(url)
        requests = probe_requests(mode)
        with Sampler(process) as sampler, flooding(port, [part], HOST) as tally:
            time.sleep(warm_up)
            probed = probe_loops(port, {name: (PROBE_ADDRESS, requests[name]) for name in PROBES}, window)
    figures: dict[str, float] = {}
    for probe_name, answers in probed.items():
        taken = [ms for ms, _ in answers]
        figures |= {f"{probe_name} p50 ms": statistics.median(taken), f"{probe_name} p99 ms": percentile(taken, 0.99),
                    f"{probe_name} max ms": max(taken), f"{probe_name} asked": float(len(taken)),
                    f"{probe_name} over 1000 ms": float(sum(value > 1000 for value in taken)),
                    f"{probe_name} not 200": float(sum(status != 200 for _, status in answers))}
    figures |= flood_endings(tally)
    figures["RSS MB peak"] = sampler.peak
    return figures


@CASES.row("history flood", "history flood {store} {mode}",
           sets_up="one client (127.0.0.1; in token mode one subject) floods a fresh server with requests for r1's "
                   "event stream, each on a socket of its own that takes 4 KiB and is never read, until the server "
                   "closes it: '600 held' keeps 600 open, each reopened as the server closes it (probes for 20 s "
                   "after a warm-up of 5 s); '30/s' opens 30 new ones a second for 60 s, none reopened (probes for "
                   "those 60 s). Beside it another client (127.0.0.3, another subject) asks, each from a new "
                   "connection, GET /health, a worker claim for a run that does not exist (a write transaction on "
                   "the store) and the tiny run's event stream, in three loops (each asking again 50 ms after its "
                   "last answer)",
           holds="every probe's p99 under 1,000 ms; the tiny read never refused (a small read has room whatever "
                 "large reads wait)",
           target="p99 of /health, claim and tiny events under 1000 ms; tiny events never 503",
           variants=over(store=stores, mode=MODES),
           higher_is_better=tuple(f"{name} {probe_name} asked" for name in FLOODS for probe_name in PROBES))
def probes_beside_history_floods(store: str, mode: str) -> dict[str, float]:
    """Both floods (probes_beside_flood) on a store seeded with r1 and the tiny run."""
    def measure_store(env) -> dict[str, float]:
        seed_r1_and_tiny(env)
        figures: dict[str, float] = {}
        for name in FLOODS:
            figures |= {f"{name} {key}": value for key, value in probes_beside_flood(env, mode, name).items()}
        return figures

    return on_store(store, "bench_flood_", measure_store)


def steady_reads_on(envs: dict[str, dict[str, str]]) -> dict[str, float]:
    """On a header-mode and a token-mode server of every store in `envs`,
    r1's events read at full speed (its length and digest), then by three
    readers each at its rate, all at once: per rate, the body bytes
    received, whether the server closed (or reset) the connection before
    the answer's end, whether the body equals the full-speed read byte for
    byte; per server, the stream's length."""
    for env in envs.values():
        seed_r1_and_tiny(env)
    figures: dict[str, float] = {}
    with contextlib.ExitStack() as servers:
        readers = []
        for store, env in envs.items():
            for mode, settings in MODES.items():
                url, _ = servers.enter_context(server(env | settings))
                port = port_of(url)
                whole = read(port, request("GET", R1_EVENTS, credential(mode, "reader-full", "ro")), HOST)
                if not whole.answer.done or whole.answer.status != 200:
                    raise RuntimeError(f"{store} {mode}: the full-speed read ended at {whole.answer.length} bytes"
                                       f" (status {whole.answer.status})")
                figures[f"{store} {mode} stream bytes"] = float(whole.answer.length)
                for rate in RATES_KB:
                    readers.append((f"{store} {mode} {rate:g} kB/s", port,
                                    request("GET", R1_EVENTS, credential(mode, f"reader-{rate:g}", "ro")), rate * 1000,
                                    whole.answer.digest.hexdigest()))
        results: dict[str, Reading] = {}

        def steadily(name: str, port: int, read_request: bytes, rate: float) -> None:
            results[name] = read(port, read_request, HOST, None, at_rate(rate), STEADY_SECONDS)

        threads = [threading.Thread(target=steadily, args=reader[:4]) for reader in readers]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    for name, _, _, _, digest in readers:
        reading = results[name]
        figures |= {f"{name} received bytes": float(reading.answer.length),
                    f"{name} closed early": float(reading.ended in ("closed", "reset")),
                    f"{name} equal": float(reading.whole(digest))}
    return figures


@CASES.row("steady reader", "steady reader",
           sets_up="a header-mode and a token-mode server on every store, all at once; on each, three clients (in "
                   "token mode each a subject of its own; default socket buffers) read r1's event stream at a "
                   "steady 2.2, 5 and 10 kB/s (every byte of the answer counted, its framing included) for 2 "
                   "minutes, then at full speed to its end; every reader of every server at the same time",
           holds="every reader gets every byte, none closed early: the write rule lets a client that takes each "
                 "64 KiB within 30 s go on, which 2.2 kB/s does",
           target="every byte at every rate, none closed early",
           higher_is_better=tuple(f"{store} {mode} {rate:g} kB/s {figure}" for store in stores() for mode in MODES
                                  for rate in RATES_KB for figure in ("received bytes", "equal")))
def steady_readers() -> dict[str, float]:
    with tempfile.TemporaryDirectory() as directory:
        envs = {"sqlite": sqlite_store(directory)}
        if "postgres" in stores():
            return on_postgres("bench_steady_", lambda env: steady_reads_on(envs | {"postgres": env}))
        return steady_reads_on(envs)


reports = CASES.reports


if __name__ == "__main__":
    CASES.show()

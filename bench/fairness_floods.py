"""Cases of bench_client_fairness: floods and crowds at the connection cap,
and what the clients beside them meet.

A flood is one address's (127.0.0.2) or many addresses' connections
(server_harness.floods); probes and readers come from other addresses. In
7, 8, 10 and 21 many clients are set alike against one: "the victim" is one
address (127.0.0.7) that reads r1's events at full speed in a loop (a new
connection each read), beside, in 8, 10 and 21, a reader of default
buffers at 20 kB/s for a while, then at full speed to its end; both ask
again after the Retry-After of a 503. Each of its reads is counted by its
outcome (server_harness.clients.outcome): "whole"; "503 before any byte"
(allowed); "cut after its first byte" (its answer began, then was taken
back; by how: reset, closed, or stalled with no byte for 120 s); "no
answer" (closed, reset or stalled before any byte). Fairness is by client:
the victim is one client among many, and holds two places (its two
readers) where its equal part is about one, so a read of its own may be
refused with a 503 for another client's sake. Its target (VICTIM_TARGET):
no read that began is cut; every other read is a 503 with Retry-After
(none has no answer); the reader that retries gets every byte of any answer
of its that begins; /health, asked in a loop from another address (a new
connection each, 50 ms after its last answer) while the victim reads, has
its p99 under 1,000 ms.
"""

from __future__ import annotations

import math
import os
import statistics
import threading
import time

from fairness_settings import (FIRST_BYTE_LIMIT, OTHER_ADDRESS, SLOW_SECONDS, SMALL_BUDGET_MIB, SMALL_CAP, WARM_UP,
                               idle_clients, pairs_of, runs)
from server_harness.cases import CaseTable, beside_load, over, repeated
from server_harness.clients import (SMALL_RECEIVE_BUFFER, Reading, address, at_rate, lone_read, many_addresses,
                                    outcome, paced_with_retries, read, reads_in_a_loop)
from server_harness.figures import paced_figures, reading_figures, readings_figures
from server_harness.floods import bursts_part, flood_figures, flooding, held_part, rate_part
from server_harness.messages import HALF_HEAD, HEALTH, MODES, OPENAPI, events_request, mcp_run_events, probe_requests
from server_harness.probes import ASK_LIMIT, asked_figures, asked_in_a_loop, probing
from server_harness.samplers import ListenQueue, Sampler
from server_harness.servers import fresh, port_of, server_ended, stores

CASES = CaseTable("BENCH_FAIRNESS_CASES")


# 1. Floods at the connection cap; probes from two other addresses.

CAPS = (64, 256)
SECOND_PROBE_ADDRESS = address(8)
PROBE_SECONDS = 15.0
FLOODS = ("300/s openapi x4", "300/s r1 events", "300/s mix", "3000/s silent")


def flood_parts(name: str, mode: str) -> list[dict]:
    events = events_request(mode)
    return [{"300/s openapi x4": rate_part(300, [("openapi x4", OPENAPI * 4)]),
             "300/s r1 events": rate_part(300, [("r1 events", events)]),
             "300/s mix": rate_part(300, [("idle", b""), ("r1 events", events),
                                          ("mcp run_events", mcp_run_events(mode)), ("half head", HALF_HEAD)]),
             "3000/s silent": rate_part(3000, [("silent", b"")])}[name]]


@CASES.row("1", "1 floods {store} {mode} cap {cap}",
           sets_up="four floods, each on a fresh server: 300 new connections a second that send four pipelined GET "
                   "/openapi.json (no credentials), or GET of r1's events, or a mix (an idle socket, r1's events, an "
                   "MCP tools/call of workflow.run_events on r1, a head sent by half), and 3,000 new connections a "
                   "second that send nothing. After a warm-up of 3 s, for 15 s, GET /health, a worker claim (nothing "
                   "to claim) and the tiny run's events are asked in loops (each from a new connection, 50 ms after "
                   "its last answer), from another address (as another subject) and from a second one (127.0.0.8, "
                   "as a third subject; these were once asked from the flood's own address, as its subject in token "
                   "mode: requests of the flooding client, which the server may turn away as its newest)",
           holds="every probe's p99 under 1,000 ms; the listen queue (sampled every 100 ms) below the cap",
           target="every probe's p99 under 1000 ms; listen queue below the cap",
           variants=over(store=stores, mode=MODES, cap=CAPS))
def floods_at_cap(store: str, mode: str, cap: int) -> dict[str, float]:
    """Per flood: each probe's p50, p99 and max (ms, 10,000 when unanswered
    in 10 s), how many were asked, not answered 200, had no answer at all;
    the listen queue's longest and its samples at the cap or over; the
    flood's connections and how the server ended them; the peak RSS."""
    figures: dict[str, float] = {}
    holds = True
    for name in FLOODS:
        with fresh(store, mode, cap) as (url, process):
            port = port_of(url)
            probes = {f"{probe_name} from {who}": (source, probe_request)
                      for who, source, subject in (("other", OTHER_ADDRESS, "prober"),
                                                   ("second other", SECOND_PROBE_ADDRESS, "second prober"))
                      for probe_name, probe_request in probe_requests(mode, subject).items()}
            with Sampler(process) as sampler, ListenQueue(port) as queue, \
                    flooding(port, flood_parts(name, mode)) as tally:
                time.sleep(WARM_UP)
                probing_from = time.monotonic()
                probed = probing(port, probes, PROBE_SECONDS)
        queued = queue.figures(cap, probing_from)
        holds &= all(probed[f"{probe_name} p99 ms"] < 1000 for probe_name in probes) and \
            queued["listen queue max"] < cap
        figures |= {f"{name} {key}": value for key, value in probed.items()}
        figures |= {f"{name} {key}": value for key, value in queued.items()}
        figures[f"{name} RSS MB peak"] = sampler.peak
        figures |= {f"{name} {key}": value for key, value in flood_figures(tally).items()}
    figures["holds"] = float(holds)
    return figures


# 2. Readers from other addresses beside a flood of never-read streams and idle bursts.

STREAM_RATES = (8, 100)
SLOW_READERS = {  # name: (address, receive buffer, bytes/s)
    "20 kB/s": (address(4), None, 20_000),
    "2.5 kB/s 4 KiB buffer": (address(5), SMALL_RECEIVE_BUFFER, 2_500),
}
LOOP_ADDRESS = address(6)


@CASES.row("2", "2 readers beside a flood {store} {mode} {per_second}/s",
           sets_up="cap 64: one address asks r1's events on R new connections a second (8 and 100), and opens 300 "
                   "idle sockets at once every 5 s. Three other addresses read r1's events: at 20 kB/s (default "
                   "socket buffers) and at 2.5 kB/s (a 4 KiB receive buffer), each for 60 s then at full speed to "
                   "its end, and at full speed in a loop (a new connection each read) until those two are done",
           holds="every read whole; none reset, none answered 503",
           target="every read whole: none reset, none 503",
           variants=over(store=stores, mode=MODES, per_second=STREAM_RATES))
def readers_beside_flood(store: str, mode: str, per_second: int) -> dict[str, float]:
    with fresh(store, mode, 64) as (url, process):
        port = port_of(url)
        lone = lone_read(port, mode, LOOP_ADDRESS)
        digest = lone.answer.digest.hexdigest()
        parts = [rate_part(per_second, [("r1 events", events_request(mode))]),
                 bursts_part(300, 5.0, [("idle", b"")])]
        slow: dict[str, Reading] = {}
        looped: list[Reading] = []
        with Sampler(process) as sampler, flooding(port, parts) as tally:
            time.sleep(WARM_UP)

            def slowly(name: str) -> None:
                source, receive_buffer, rate = SLOW_READERS[name]
                slow[name] = read(port, events_request(mode, f"reader {name}"), source, receive_buffer,
                                  at_rate(rate), SLOW_SECONDS)

            def in_a_loop() -> None:
                deadline = time.monotonic() + 900
                while len(slow) < len(SLOW_READERS) and time.monotonic() < deadline:
                    looped.append(read(port, events_request(mode, "full-speed reader"), LOOP_ADDRESS))

            threads = [threading.Thread(target=slowly, args=(name,)) for name in SLOW_READERS]
            threads.append(threading.Thread(target=in_a_loop))
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
    figures = {"lone s": lone.seconds, "stream bytes": float(lone.answer.length)}
    for name, reading in slow.items():
        figures |= reading_figures(name, reading, digest)
    figures |= {"full speed reads": float(len(looped)),
                "full speed whole": float(sum(reading.whole(digest) for reading in looped)),
                "full speed reset": float(sum(reading.ended == "reset" for reading in looped)),
                "full speed 503": float(sum(reading.answer.status == 503 for reading in looped)),
                "full speed max s": max(reading.seconds for reading in looped)}
    figures |= flood_figures(tally)
    figures["RSS MB peak"] = sampler.peak
    figures["holds"] = float(all(reading.whole(digest) for reading in (*slow.values(), *looped)))
    return figures


# 3. A full-speed read beside 200 never-read streams of one address, below the cap.

BESIDE_SECONDS = 75.0  # past the flood's first cuts (35 s) and its first waits' limit (60 s)


@CASES.row("3", "3 full-speed read beside 200 unread {store}",
           sets_up="header mode, default cap 256: the lone full-speed read of r1's events (median of 3), then the "
                   "same read again and again for 75 s (past the flood's first cuts and 503s) while one address "
                   "holds 200 never-read requests for it (each reopened once the server closes it), from 5 s after "
                   "they began",
           holds="each read whole, within 3 times the lone time",
           target="each read whole within 3 times the lone time",
           variants=over(store=stores))
def read_beside_unread(store: str) -> dict[str, float]:
    with fresh(store, "header") as (url, process):
        port = port_of(url)
        lone = [lone_read(port, "header", OTHER_ADDRESS) for _ in range(3)]
        digest = lone[0].answer.digest.hexdigest()
        lone_seconds = statistics.median(reading.seconds for reading in lone)
        with Sampler(process) as sampler, flooding(port, [held_part(200, [("r1 events", events_request(
                "header"))])]) as tally:
            time.sleep(5.0)
            beside = []
            end = time.monotonic() + BESIDE_SECONDS
            while time.monotonic() < end:
                beside.append(read(port, events_request("header", "reader"), OTHER_ADDRESS))
    times = [reading.seconds for reading in beside]
    ratio = max(times) / lone_seconds
    figures = {"lone s": lone_seconds, "reads": float(len(beside)),
               "reads whole": float(sum(reading.whole(digest) for reading in beside)),
               "read p50 s": statistics.median(times), "read max s": max(times), "slowest / lone": ratio,
               "RSS MB peak": sampler.peak} | flood_figures(tally)
    figures["holds"] = float(ratio <= 3 and all(reading.whole(digest) for reading in beside))
    return figures


# 6a. Requests that give way at the cap: how each ended.

HELD_SECONDS = 30.0


@CASES.row("6a", "6a giving way at the cap {store} {mode}",
           sets_up="cap 64, budget 64 MiB: one address keeps 200 never-read requests for r1's events open for 30 s, "
                   "each reopened as the server closes it (beside a /health probe from another address)",
           holds="each request the server closed got a 503 with Retry-After or its answer's start; no bare reset "
                 "or close (a request sent late, after the flood's event loop turned, may have been taken as idle "
                 "for 10 ms: only those sent as their connection opened decide)",
           target="each closed request got a 503 with Retry-After or its answer's start; no bare reset",
           variants=over(store=stores, mode=MODES))
def giving_way(store: str, mode: str) -> dict[str, float]:
    """How the requests the server closed ended (the flood's tally), the
    bare ones by when their request was sent; the /health probe's figures."""
    with fresh(store, mode, 64, SMALL_BUDGET_MIB) as (url, process):
        port = port_of(url)
        with Sampler(process) as sampler, flooding(port, [held_part(200, [("r1 events", events_request(
                mode))])]) as tally:
            time.sleep(WARM_UP)
            probed = probing(port, {"/health from other": (OTHER_ADDRESS, HEALTH)}, HELD_SECONDS)
    figures = flood_figures(tally)
    figures |= probed | {"RSS MB peak": sampler.peak}
    bare = sum(count for key, count in tally.items() if key.endswith((": bare reset", ": bare close")))
    figures["flood bare, request sent at once"] = bare
    figures["flood bare, request sent late"] = sum(
        count for key, count in tally.items() if ": bare" in key and key.endswith("sent late"))
    figures["holds"] = float(figures["flood closed by the server"] > 0 and bare == 0
                             and not any(key.endswith(": 503 without Retry-After") for key in tally))
    return figures


# The victim of cases 7, 8, 10 and 21.

VICTIM_ADDRESS = address(7)
VICTIM_TARGET = ("no read cut once begun; every other read a 503 with Retry-After; the retrying reader gets every "
                 "byte of each answer that begins; /health p99 under 1000 ms")


def victim_beside(store: str, cap: int, parts: list[dict], paced_seconds: float = SLOW_SECONDS) -> dict[str, float]:
    """The victim's 20 kB/s reader (for `paced_seconds`) and full-speed
    reads, and the /health loop, at `cap` beside the flood `parts`, after a
    warm-up: the victim's reads by outcome, the /health loop, the listen
    queue, the flood; "holds" is the victim's target."""
    with fresh(store, "header", cap) as (url, process):
        port = port_of(url)
        digest = lone_read(port, "header", VICTIM_ADDRESS).answer.digest.hexdigest()
        paced: list[Reading] = []
        probed: dict[str, float] = {}
        with Sampler(process) as sampler, ListenQueue(port) as queue, flooding(port, parts) as tally:
            time.sleep(WARM_UP)
            since = time.monotonic()
            threads = [threading.Thread(target=lambda: paced.extend(paced_with_retries(
                           port, events_request("header", "paced"), VICTIM_ADDRESS, 20_000, paced_seconds))),
                       threading.Thread(target=lambda: probed.update(probing(
                           port, {"/health from other": (OTHER_ADDRESS, HEALTH)}, paced_seconds)))]
            for thread in threads:
                thread.start()
            # The full-speed reads go on while the paced reader reads, for `paced_seconds` at least.
            looped = reads_in_a_loop(port, events_request("header", "full speed"), VICTIM_ADDRESS, lambda: (
                not threads[0].is_alive() and time.monotonic() > since + paced_seconds))
            for thread in threads:
                thread.join()
    figures = readings_figures("full speed", looped, digest) | paced_figures("20 kB/s", paced, digest)
    figures |= probed | queue.figures(cap, since) | {"RSS MB peak": sampler.peak} | flood_figures(tally)
    reads = [*looped, *paced]
    figures["victim reads cut after their first byte"] = float(sum(
        outcome(reading, digest) == "cut after its first byte" for reading in reads))
    figures["victim reads neither whole nor 503 with Retry-After"] = float(sum(
        not reading.whole(digest) and not (reading.answer.status == 503 and "retry-after" in reading.answer.fields)
        for reading in reads))
    figures["20 kB/s answers begun, not whole"] = float(sum(
        not math.isnan(reading.first_byte) and reading.answer.status != 503 and not reading.whole(digest)
        for reading in paced))
    figures["holds"] = float(figures["victim reads cut after their first byte"] == 0
                             and figures["victim reads neither whole nor 503 with Retry-After"] == 0
                             and figures["20 kB/s answers begun, not whole"] == 0
                             and figures["/health from other p99 ms"] < 1000)
    return figures


# 7. Full-speed reads beside 200 addresses' never-read streams, below the cap.

MANY_STREAMS_CAP = 1024
MANY_STREAMS = 200


@CASES.row("7", "7 full-speed reads beside 200 addresses' unread {store}",
           sets_up="header mode, cap 1024, default budget: 200 addresses (127.1.x.y) hold one never-read request "
                   "for r1's events each (reopened once the server closes it); from 5 s after they began, the "
                   "victim's full-speed reads for 75 s (the listen queue watched from the start)",
           holds="every read whole, each one's first byte within 5 s",
           target=f"every read whole; first byte within {FIRST_BYTE_LIMIT:g} s",
           variants=over(store=stores))
def reads_beside_many_unread(store: str) -> dict[str, float]:
    """The victim's reads by outcome, the time to their first byte (p50,
    max) and of the whole ones."""
    with fresh(store, "header", MANY_STREAMS_CAP) as (url, process):
        port = port_of(url)
        digest = lone_read(port, "header", VICTIM_ADDRESS).answer.digest.hexdigest()
        streams = held_part(MANY_STREAMS, [("r1 events", events_request("header"))], many_addresses(MANY_STREAMS))
        with Sampler(process) as sampler, ListenQueue(port) as queue, flooding(port, [streams]) as tally:
            time.sleep(5.0)
            end = time.monotonic() + BESIDE_SECONDS
            looped = reads_in_a_loop(port, events_request("header", "reader"), VICTIM_ADDRESS,
                                     lambda: time.monotonic() >= end)
    figures = readings_figures("full speed", looped, digest)
    figures |= queue.figures(MANY_STREAMS_CAP, 0.0) | {"RSS MB peak": sampler.peak} | flood_figures(tally)
    figures["holds"] = float(figures["full speed whole"] == len(looped)
                             and figures["full speed first byte max s"] <= FIRST_BYTE_LIMIT)
    return figures


# 8. The victim at the cap, beside 249 addresses' never-read streams and idle sockets.

CROWD_ADDRESSES = 249


def crowd(mode: str, count: int) -> dict:
    """From each of `count` addresses 1 to 3 connections (the k-th address:
    1 + k % 3), never-read streams of r1's events and idle sockets in turn."""
    sources, payloads = [], []
    for index, source in enumerate(many_addresses(count)):
        for slot in range(1 + index % 3):
            sources.append(source)
            payloads.append(("r1 events", events_request(mode, f"crowd {index}")) if (index + slot) % 2 == 0
                            else ("idle", b""))
    return held_part(len(sources), payloads, sources)


@CASES.row("8", "8 victim among 249 addresses {store} cap {cap}",
           sets_up="header mode, caps 64 and 256: from each of 249 addresses 1 to 3 connections (about 500), "
                   "never-read requests for r1's events and idle sockets in turn, each reopened once the server "
                   "closes it; after a warm-up of 3 s, the victim's 20 kB/s reader (60 s) and its full-speed reads "
                   "until that reader is done (60 s at least), beside the /health loop",
           holds="the victim's (VICTIM_TARGET). At cap 64 each of the 249 addresses holds at most its part of the "
                 "places, so no answer of theirs is taken to make room: the victim's reads and /health may be "
                 "answered 503 with Retry-After until the write rule ends the flood's never-read answers; nothing "
                 "is cut",
           target=VICTIM_TARGET,
           variants=over(store=stores, cap=CAPS))
def victim_among_crowd(store: str, cap: int) -> dict[str, float]:
    return victim_beside(store, cap, [crowd("header", CROWD_ADDRESSES)])


# 9. /health at a cap full of idle addresses and one client's never-read streams.

IDLE_CAP = 64
IDLE_ADDRESSES = {"header": IDLE_CAP - 1, "token": 249}
STREAMS_OF_ONE = 30
IDLE_PROBE_SECONDS = 20.0


def health_beside(store: str, mode: str, parts: list[dict], holds) -> dict[str, float]:
    """At IDLE_CAP, beside the flood `parts`, after a warm-up, GET /health
    from another address in a loop for IDLE_PROBE_SECONDS: its figures, the
    listen queue, the flood; "holds" as `holds(figures)` says."""
    with fresh(store, mode, IDLE_CAP) as (url, process):
        port = port_of(url)
        with Sampler(process) as sampler, ListenQueue(port) as queue, flooding(port, parts) as tally:
            time.sleep(WARM_UP)
            since = time.monotonic()
            probed = probing(port, {"/health from other": (OTHER_ADDRESS, HEALTH)}, IDLE_PROBE_SECONDS)
    figures = probed | queue.figures(IDLE_CAP, since) | {"RSS MB peak": sampler.peak} | flood_figures(tally)
    figures["holds"] = float(holds(figures))
    return figures


@CASES.row("9", "9 /health beside idle addresses {store} {mode}",
           sets_up="cap 64: in header mode, 63 addresses hold one idle socket each and one address 30 never-read "
                   "requests for r1's events; in token mode, 249 addresses hold one idle socket each and one "
                   "address 30 such requests of one token; each reopened once the server closes it. After a "
                   "warm-up of 3 s, for 20 s, GET /health from another address in a loop",
           holds="/health's p99 under 100 ms",
           target="/health p99 under 100 ms",
           variants=over(store=stores, mode=MODES))
def health_beside_idle(store: str, mode: str) -> dict[str, float]:
    return health_beside(store, mode, [
        held_part(IDLE_ADDRESSES[mode], [("idle", b"")], many_addresses(IDLE_ADDRESSES[mode])),
        held_part(STREAMS_OF_ONE, [("r1 events", events_request(mode))])],
        lambda figures: figures["/health from other p99 ms"] < 100)


# 10. A reader's reads at a small cap filled by idle clients.


@CASES.row("10", "10 reads at a cap of idle clients {store}",
           sets_up="header mode, cap 16: 64 addresses hold one idle socket each (reopened once the server closes "
                   "it); after a warm-up of 3 s, the victim's 20 kB/s reader (60 s) and its full-speed reads until "
                   "that reader is done (60 s at least), beside the /health loop",
           holds="the victim's (VICTIM_TARGET)",
           target=VICTIM_TARGET,
           variants=over(store=stores))
def victim_at_cap_of_idle_clients(store: str) -> dict[str, float]:
    return victim_beside(store, SMALL_CAP, idle_clients())


# 21. A client's 20 kB/s reader beside its own full-speed reads, at a small cap of idle addresses.


READER_RUNS = 20
IDLE_NEIGHBOURS = 30
READER_PACED_SECONDS = 20.0  # past the first fill of its receive buffer, where a reader may look like a never-reader
READER_SUMMED = ("whole", "reset", "503", "attempts", "503 before any byte", "cut after its first byte",
                 "cut after their first byte", "cut, reset", "cut, closed", "cut, stalled", "no answer", "reads",
                 "with Retry-After", "not whole", "asked", "not 200", "unanswered")
READER_LARGEST = ("first byte max s", "longest stall s", "longest read s", "p99 ms", "max ms", "RSS MB peak",
                  "listen queue max", "20 kB/s s")


@CASES.row("21", "21 20 kB/s reader beside its own full-speed reads {store}",
           sets_up="header mode, cap 16: 30 addresses keep an idle socket each (reopened once the server closes "
                   "it); the victim's 20 kB/s reader (default buffers) for 20 s, then at full speed to its end (20 s "
                   "is past the first fill of its receive buffer, while which a reader that reads slowly and one "
                   "that never reads may look alike), and its full-speed reads until that reader is done, beside "
                   "the /health loop, as in 10. 20 runs of about 30 s on fresh servers (BENCH_FAIRNESS_RUNS), beside "
                   "BENCH_FAIRNESS_LOAD when it is set (a shell command run again and again, each time in a process "
                   "group of its own, ended with the case: the test command's load, BENCH_FAIRNESS_LOAD='taskset -c "
                   "0,1 bash scripts/test.sh'); reported: the load's runs and failures, the runs that met the "
                   "victim's target, counts summed over the runs, times at their largest",
           holds="the 20 kB/s reader never cut after its first byte, in any run",
           target=f"the 20 kB/s reader never cut in {runs(READER_RUNS)} runs",
           variants=over(store=stores))
def paced_reader_runs(store: str) -> dict[str, float]:
    neighbours = [held_part(IDLE_NEIGHBOURS, [("idle", b"")], many_addresses(IDLE_NEIGHBOURS))]
    with beside_load(os.environ.get("BENCH_FAIRNESS_LOAD")) as load:
        figures = repeated(lambda: victim_beside(store, SMALL_CAP, neighbours, READER_PACED_SECONDS),
                           runs(READER_RUNS), READER_SUMMED, READER_LARGEST,
                           lambda sums, _: sums["20 kB/s cut after its first byte"] == 0)
    return load | figures


# 27. /health beside 200 addresses' silent pairs, at a cap of 64.

SILENT_ADDRESSES = 200


@CASES.row("27", "27 /health beside 200 addresses' silent pairs at cap 64 {store}",
           sets_up="cap 64: 200 addresses each keep 2 connections that never send anything (each reopened once the "
                   "server closes it); after a warm-up of 3 s, for 20 s, GET /health from another address in a "
                   "loop, reported as 9",
           holds="every /health answered 200",
           target="every /health 200",
           variants=over(store=stores))
def health_beside_silent_pairs(store: str) -> dict[str, float]:
    sources = pairs_of(many_addresses(SILENT_ADDRESSES))
    return health_beside(store, "header", [held_part(len(sources), [("silent", b"")], sources)],
                         lambda figures: figures["/health from other not 200"] == 0)


# 28. /health sent late on its connection, at a small cap of idle clients.

LATE_SEND = 0.3  # s after connecting
LATE_ASKS = 20


@CASES.row("28", "28 late /health among 64 idle addresses at cap 16 {store}",
           sets_up="cap 16: the 64 idle addresses of 10; after a warm-up of 3 s, another address connects and "
                   "sends GET /health 300 ms later, 20 times (a new connection each, 50 ms after the last ended); "
                   "each classed as server_harness.probes' ASKED_KINDS",
           holds="each, in time, what the README says a late sender meets: closed unanswered, or (its request "
                 "whole by the close) a 503 with Retry-After, or 200 when it got a place; nothing else",
           target=f"each /health answered 200, or 503 with Retry-After, or closed unanswered, within {ASK_LIMIT:g} s",
           variants=over(store=stores))
def late_health_beside_idle(store: str) -> dict[str, float]:
    """How many of each kind, and their p50, p99 and max; the flood."""
    with fresh(store, "header", SMALL_CAP) as (url, process):
        port = port_of(url)
        with flooding(port, idle_clients()) as tally:
            time.sleep(WARM_UP)
            asks = asked_in_a_loop(port, HEALTH, OTHER_ADDRESS, lambda asks: len(asks) >= LATE_ASKS, LATE_SEND)
        figures = server_ended(process)
    figures |= asked_figures("late /health", asks) | flood_figures(tally)
    figures["holds"] = float(all(asked.in_time() for asked in asks))
    return figures

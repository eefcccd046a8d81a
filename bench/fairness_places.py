"""Cases of bench_client_fairness: the cap's places shared by client, down to
the last resort and at its edges.

A client within its equal part of the places (the cap over the clients
that hold places or wait for one, at least one) that waits while nothing
else may give way takes a place from a client beyond its part: of the
clients holding most that have an answer begun, the answer its client has
gone longest without taking a byte of (of those it takes alike, its
newest) gives way: reset. "A holder"
(server_harness.clients.HeldReads) is a client whose paced reads of r1's
events hold places: at 2.5 kB/s with 4 KiB receive buffers, or at 20 kB/s
with default ones, opened one after another (read 1 first, 20 ms apart),
each going until the server ends it or the case stops it (25 s after the
last one opened at the latest, so that a newcomer kept out gets in at
last: its times show how long it waited). "The newcomer" comes from
another address (as another subject) 5 s after the holders' last read
opened: GET /health on a fresh connection, then a read of r1's last
checkpoint (18 MB) at full speed on another, compared with a lone read of
it. Its target (NEWCOMER_TARGET): /health 200 within 1 s; the read whole,
its first byte within 2 s. Where a case asks on fresh connections, each
request is classed as server_harness.probes' ASKED_KINDS; a read of r1's
events "began" with its answer's first byte (a 200), its wait from
connecting to that byte, or to its end without one.
"""

from __future__ import annotations

import collections
import contextlib
import math
import statistics
import threading
import time

from fairness_settings import DEFAULT_CAP, HEALTH_LIMIT_MS, NEWCOMER_ADDRESS, OTHER_ADDRESS, SMALL_CAP, WARM_UP
from server_harness.cases import CaseTable, over
from server_harness.clients import (HOLDER_PACES, OUTCOMES, RECEIVE_BUFFERS, HeldReads, Reading, address,
                                    lone_read, many_addresses, outcome, paced_events, read, stopped_read, waited)
from server_harness.figures import ended_at_figures, reading_figures, stopped_figures
from server_harness.floods import FLOOD_ADDRESS, flood_figures, flooding, held_part
from server_harness.messages import HEALTH, MODES, checkpoint_request, events_request
from server_harness.probes import (ASK_LIMIT, ask, asked_figures, asked_in_a_loop, on_uvloop, probe, probing,
                                   read_in_time)
from server_harness.samplers import ListenQueue, Sampler
from server_harness.servers import fresh, port_of, server_ended, stores

CASES = CaseTable("BENCH_FAIRNESS_CASES")


# The newcomer of cases 16 to 20, beside one client's (or two clients') paced reads.

HOLDER_READS = SMALL_CAP  # every place of the small cap
NEWCOMER_AT = 5.0  # after the holders' last read opened (s)
NEWCOMER_FIRST_BYTE_LIMIT = 2.0
SECOND_HOLDER_ADDRESS = address(4)
NEWCOMER_TARGET = (f"/health 200 within {HEALTH_LIMIT_MS:g} ms; the checkpoint read whole, its first byte within "
                   f"{NEWCOMER_FIRST_BYTE_LIMIT:g} s; ")


def newcomer(port: int, mode: str, source: str, subject: str) -> tuple[float, int, Reading]:
    """A client's GET /health on a fresh connection (ms, status: 0 without
    an answer within 10 s), then its read of r1's last checkpoint at full
    speed on another (as `subject` in token mode)."""
    taken, status = probe(port, HEALTH, source)
    return taken, status, read(port, checkpoint_request(mode, subject), source)


def newcomer_figures(name: str, came: tuple[float, int, Reading], digest: str) -> dict[str, float]:
    taken, status, reading = came
    return {f"{name} /health ms": taken, f"{name} /health status": float(status),
            f"{name} checkpoint status": float(reading.answer.status),
            f"{name} checkpoint first byte s": reading.first_byte,
            f"{name} checkpoint ended {reading.ended}": 1.0} | reading_figures(f"{name} checkpoint", reading, digest)


def newcomer_held(came: tuple[float, int, Reading], digest: str) -> bool:
    """The newcomer's target: /health answered 200 within HEALTH_LIMIT_MS;
    its read whole, its first byte within NEWCOMER_FIRST_BYTE_LIMIT."""
    taken, status, reading = came
    return (status == 200 and taken <= HEALTH_LIMIT_MS and reading.whole(digest)
            and reading.first_byte <= NEWCOMER_FIRST_BYTE_LIMIT)


def checkpoint_digest(port: int, mode: str) -> str:
    return lone_read(port, mode, NEWCOMER_ADDRESS, checkpoint_request(mode, "lone reader")).answer.digest.hexdigest()


def newcomer_beside_holders(store: str, mode: str, holders: dict[str, tuple[str, int]], pace: str
                            ) -> dict[str, float]:
    """At SMALL_CAP, each holder (name: its address, its reads) keeps its
    reads at `pace` going; NEWCOMER_AT after they opened, the newcomer
    comes. Reported: the newcomer's /health (time, status) and read (status,
    first byte, whole); each holder's reads begun by its arrival, those
    going at the end of its read, and each one the server ended: how (reset,
    closed, 503) and when (s from its arrival). The target: the newcomer's
    (newcomer_held), and each holder keeps its equal part of the places
    going to the end of the newcomer's read (the cap over the clients, the
    newcomer one of them)."""
    keep = SMALL_CAP // (len(holders) + 1)
    with fresh(store, mode, SMALL_CAP) as (url, process):
        port = port_of(url)
        with contextlib.ExitStack() as holding:
            held = {name: holding.enter_context(HeldReads(port, mode, source, name, count, pace))
                    for name, (source, count) in holders.items()}
            for reads in held.values():
                reads.opened.wait()
            time.sleep(NEWCOMER_AT)
            arrived = time.monotonic()
            came = newcomer(port, mode, NEWCOMER_ADDRESS, "newcomer")
            done = time.monotonic()
        digest = checkpoint_digest(port, mode)
        figures = server_ended(process)
    figures |= newcomer_figures("newcomer", came, digest)
    for name, reads in held.items():
        figures |= reads.figures(name, arrived, done)
    figures["holds"] = float(newcomer_held(came, digest) and all(
        reads.going(done) >= keep for reads in held.values()))
    return figures


@CASES.row("16", "16 newcomer beside one address's {pace} reads {store} {mode}",
           sets_up="cap 16: a holder with 16 reads at 2.5 kB/s (4 KiB buffers), every place; the newcomer",
           holds="the newcomer's (NEWCOMER_TARGET); the holder keeps 8 of its reads going (its equal part: the cap "
                 "over two clients)",
           target=NEWCOMER_TARGET + "the holder keeps 8 reads going",
           variants=over(store=stores, mode=MODES, pace=("2.5 kB/s",)))
@CASES.row("17", "17 newcomer beside one address's {pace} reads {store} {mode}",
           sets_up="as 16, with the holder's 16 reads at 20 kB/s (default buffers)",
           holds="as in 16",
           target=NEWCOMER_TARGET + "the holder keeps 8 reads going",
           variants=over(store=stores, mode=MODES, pace=("20 kB/s",)))
def newcomer_beside_one_holder(store: str, mode: str, pace: str) -> dict[str, float]:
    return newcomer_beside_holders(store, mode, {"holder": (FLOOD_ADDRESS, HOLDER_READS)}, pace)


@CASES.row("18", "18 newcomer beside two addresses' {pace} reads {store} {mode}",
           sets_up="cap 16: two holders with 8 reads each, at 2.5 kB/s or at 20 kB/s (a server each); the newcomer",
           holds="the newcomer's (NEWCOMER_TARGET); each holder keeps 5 reads going (16 over 3 clients)",
           target=NEWCOMER_TARGET + "each holder keeps 5 reads going",
           variants=over(store=stores, mode=MODES, pace=HOLDER_PACES))
def newcomer_beside_two_holders(store: str, mode: str, pace: str) -> dict[str, float]:
    return newcomer_beside_holders(store, mode, {"holder a": (FLOOD_ADDRESS, HOLDER_READS // 2),
                                                 "holder b": (SECOND_HOLDER_ADDRESS, HOLDER_READS // 2)}, pace)


# 19. Newcomers at the default cap, which one client's paced reads hold.

NEWCOMERS = 10


@CASES.row("19", "19 newcomers at the default cap {store} {mode}",
           sets_up="cap 256: a holder with 256 reads at 2.5 kB/s (4 KiB buffers); then 10 newcomers at once, each "
                   "from an address of its own (127.1.0.x); reported for the newcomers: /health's p50 and max, "
                   "their reads' first bytes (p50, max) and outcomes (server_harness.clients.outcome), and each one "
                   "that missed the target in full",
           holds="every /health 200 within 1 s; every read whole",
           target=f"every /health 200 within {HEALTH_LIMIT_MS:g} ms; every checkpoint read whole",
           variants=over(store=stores, mode=MODES))
def newcomers_at_default_cap(store: str, mode: str) -> dict[str, float]:
    came: dict[int, tuple[float, int, Reading]] = {}
    with fresh(store, mode) as (url, process):
        port = port_of(url)
        with HeldReads(port, mode, FLOOD_ADDRESS, "holder", DEFAULT_CAP, "2.5 kB/s") as held:
            held.opened.wait()
            time.sleep(NEWCOMER_AT)
            arrived = time.monotonic()
            threads = [threading.Thread(target=lambda index=index, source=source: came.__setitem__(
                           index, newcomer(port, mode, source, f"newcomer {index}")))
                       for index, source in enumerate(many_addresses(NEWCOMERS), 1)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            done = time.monotonic()
        digest = checkpoint_digest(port, mode)
        figures = server_ended(process)
    figures |= held.figures("holder", arrived, done)
    healths = [taken for taken, _, _ in came.values()]
    firsts = [reading.first_byte for *_, reading in came.values() if not math.isnan(reading.first_byte)]
    figures |= {"newcomers": float(len(came)), "newcomers' /health p50 ms": statistics.median(healths),
                "newcomers' /health max ms": max(healths),
                "newcomers' /health not 200": float(sum(status != 200 for _, status, _ in came.values())),
                "newcomers' checkpoint first byte p50 s": statistics.median(firsts) if firsts else math.nan,
                "newcomers' checkpoint first byte max s": max(firsts, default=math.nan)}
    figures |= {f"newcomers' checkpoints {kind}": float(sum(outcome(reading, digest) == kind
                                                             for *_, reading in came.values()))
                for kind in OUTCOMES}
    missed = {index: one for index, one in came.items()
              if not (one[1] == 200 and one[0] <= HEALTH_LIMIT_MS and one[2].whole(digest))}
    for index, one in sorted(missed.items()):  # each newcomer that missed the target, in full
        figures |= newcomer_figures(f"newcomer {index}", one, digest)
    figures["holds"] = float(not missed)
    return figures


# 20. /health beside one client's flood queued behind its paced reads at the cap.

QUEUED_FLOOD = 3000
QUEUED_PROBE_SECONDS = 10.0
QUEUED_HEALTH_LIMIT_MS = 2000.0


@CASES.row("20", "20 /health beside a flood queued behind its reads {store} {mode}",
           sets_up="cap 16: the flood's address (its subject in token mode) holds every place with 16 reads at "
                   "2.5 kB/s (4 KiB buffers); 3 s after they opened, it keeps 3,000 never-read requests for r1's "
                   "events (each reopened once the server closes it), most of them queued in the waiting room and "
                   "the listen backlog; after a warm-up of 3 s, for 10 s, GET /health from another address in a "
                   "loop; reported besides: the flood's reads as a holder's (the /health loop its newcomer), the "
                   "listen queue, the flood's connections",
           holds="every /health 200 within 2 s",
           target=f"every /health 200 within {QUEUED_HEALTH_LIMIT_MS:g} ms",
           variants=over(store=stores, mode=MODES))
def health_beside_queued_flood(store: str, mode: str) -> dict[str, float]:
    with fresh(store, mode, SMALL_CAP) as (url, process):
        port = port_of(url)
        with Sampler(process) as sampler, ListenQueue(port) as queue, \
                HeldReads(port, mode, FLOOD_ADDRESS, "flooder", HOLDER_READS, "2.5 kB/s", None) as held:
            held.opened.wait()
            time.sleep(WARM_UP)
            with flooding(port, [held_part(QUEUED_FLOOD, [("r1 events", events_request(mode))])]) as tally:
                time.sleep(WARM_UP)
                since = time.monotonic()
                probed = probing(port, {"/health from other": (OTHER_ADDRESS, HEALTH)}, QUEUED_PROBE_SECONDS)
                done = time.monotonic()
        figures = server_ended(process)
    figures |= probed | held.figures("flood's paced", since, done) | queue.figures(SMALL_CAP, since)
    figures |= {"RSS MB peak": sampler.peak} | flood_figures(tally)
    figures["holds"] = float(figures["/health from other max ms"] <= QUEUED_HEALTH_LIMIT_MS
                             and figures["/health from other not 200"] == 0)
    return figures


# 23. A client's stopped answer beside its live read and another client's, at a cap of 3.

TINY_CAP = 3
STOPPED_AFTER = 5_900_000  # bytes X takes at full speed before it stops
NEWCOMER_SECONDS = 13.0  # from the start
LIVE_SECONDS = 60.0
X_ADDRESS, Y_ADDRESS = address(4), address(5)


@CASES.row("23", "23 stopped answer beside live reads at cap 3 {store}",
           sets_up="cap 3: client X (127.0.0.4) reads r1's events at full speed for 5.9 MB (the answer's head "
                   "counted), then stops reading, its socket kept open, and opens a second read of them that it "
                   "takes at 20 kB/s; client Y (127.0.0.5) takes a read of them at 20 kB/s from the start (default "
                   "buffers, all); 13 s from the start, a newcomer (127.0.0.3) asks GET /health on a fresh "
                   "connection; at 60 s the case ends the reads still going. Reported: /health's time and status; "
                   "for X's stopped answer, X's live read and Y's read, how each ended (reset or closed by the "
                   "server, a 503, or 'stopped': still going when the case ended it) and when (s from the start); "
                   "the bytes X's stopped read took, and the most its system held unread",
           holds="/health 200 within 1 s; X's live read and Y's never cut; X's stopped answer reset (of the chosen "
                 "client's answers, the stopped one goes first)",
           target=f"/health 200 within {HEALTH_LIMIT_MS:g} ms; X's live read and Y's never cut; X's stopped answer "
                  "reset",
           variants=over(store=stores))
def stopped_beside_live(store: str) -> dict[str, float]:
    with fresh(store, "header", TINY_CAP) as (url, process):
        port = port_of(url)
        until = threading.Event()
        got: dict[str, tuple] = {}
        live = {name: threading.Thread(target=lambda name=name, source=source: got.__setitem__(
                    name, paced_events(port, source, 20_000, None, until, name)))
                for name, source in (("X live", X_ADDRESS), ("Y", Y_ADDRESS))}
        start = time.monotonic()
        stopper = threading.Thread(target=lambda: got.__setitem__("X stopped", stopped_read(
            port, events_request("header", "X"), X_ADDRESS, STOPPED_AFTER, until, live["X live"].start)))
        stopper.start()
        live["Y"].start()
        time.sleep(max(0.0, start + NEWCOMER_SECONDS - time.monotonic()))
        arrived = time.monotonic()
        taken, status = probe(port, HEALTH, NEWCOMER_ADDRESS)
        until.wait(max(0.0, start + LIVE_SECONDS - time.monotonic()))
        until.set()
        for thread in (stopper, *live.values()):
            if thread.ident is not None:  # X's live read opens once X stopped
                thread.join()
        figures = server_ended(process)
    stopped = got["X stopped"]
    figures |= {"newcomer came at s": arrived - start, "newcomer /health ms": taken,
                "newcomer /health status": float(status)} | stopped_figures("X stopped", stopped, start)
    for name in live:
        if name in got:
            figures |= ended_at_figures(name, *got[name], start)
    figures["holds"] = float(status == 200 and taken <= HEALTH_LIMIT_MS and stopped.how == "reset"
                             and all(name in got and got[name][0].ended == "stopped"
                                     and got[name][0].answer.status != 503 for name in live))
    return figures


# 25. Paced reads of more addresses than places, beside a newcomer's /health loop.

PACED_ADDRESSES = 20
PACED_OPEN_SECONDS = 60.0
NEWCOMER_LOOP_AFTER = 5.0  # s after the reads opened


@CASES.row("25", "25 paced reads of 20 addresses at cap 16 {buffers} buffers {store}",
           sets_up="cap 16; 4 KiB receive buffers, or default ones, a server each: 20 addresses (127.1.0.1 on) "
                   "each open one read of r1's events at once and take it at 2.5 kB/s; from 5 s after they opened, "
                   "GET /health from another address in a loop (a new connection each, 50 ms after the last "
                   "ended); at 60 s the case ends the reads. Reported: the reads that began and those of them cut "
                   "(by how); those that did not begin by how they ended (a 503 with Retry-After, closed before any "
                   "byte, still waiting at the end) and their longest wait; the first cut's time (s from the "
                   "opening); the reads not in time; /health's answers by kind (and of those with no answer, how "
                   "many never connected), p50, p99 and max",
           holds="no read that began is cut; every read and every /health in time (none waits longer than the "
                 "waiting room's 10 s). At 16 places held by 16 clients each within its part, taking its answer, "
                 "no place is made for /health: it waits in the room and is turned away at 10 s",
           target=f"no read cut once begun; every read and /health answered (200, or 503 with Retry-After) or closed "
                  f"within {ASK_LIMIT:g} s",
           variants=over(store=stores, buffers=RECEIVE_BUFFERS))
def paced_reads_of_many(store: str, buffers: str) -> dict[str, float]:
    receive_buffer = RECEIVE_BUFFERS[buffers]
    with fresh(store, "header", SMALL_CAP) as (url, process):
        port = port_of(url)
        until = threading.Event()
        got: dict[int, tuple[Reading, float]] = {}
        threads = [threading.Thread(target=lambda index=index, source=source: got.__setitem__(
                       index, paced_events(port, source, 2_500, receive_buffer, until, f"reader {index}")))
                   for index, source in enumerate(many_addresses(PACED_ADDRESSES))]
        opened = time.monotonic()
        for thread in threads:
            thread.start()
        time.sleep(NEWCOMER_LOOP_AFTER)
        asks = asked_in_a_loop(port, HEALTH, OTHER_ADDRESS, lambda _: time.monotonic() >= opened + PACED_OPEN_SECONDS)
        until.set()
        for thread in threads:
            thread.join()
        figures = server_ended(process)
    readings = [reading for reading, _ in got.values()]
    cut_at = [ended - opened for reading, ended in got.values()
              if reading.answer.status == 200 and reading.ended != "stopped"]
    began = [reading for reading in readings if reading.answer.status == 200]
    others = [reading for reading in readings if reading.answer.status != 200]
    cut = collections.Counter(reading.ended for reading in began if reading.ended != "stopped")
    figures |= {"reads": float(len(readings)), "reads begun": float(len(began)),
                "reads begun then cut": float(cut.total()),
                **{f"reads begun, cut, {how}": float(count) for how, count in sorted(cut.items())},
                "reads begun, first cut at s": min(cut_at, default=math.nan),
                "reads begun, first byte max s": max((reading.first_byte for reading in began), default=math.nan),
                "reads not begun, 503 with Retry-After": float(sum(
                    reading.answer.status == 503 and "retry-after" in reading.answer.fields for reading in others)),
                "reads not begun, closed before any byte": float(sum(
                    math.isnan(reading.first_byte) and reading.ended in ("closed", "reset") for reading in others)),
                "reads not begun, still waiting at the end": float(sum(
                    math.isnan(reading.first_byte) and reading.ended == "stopped" for reading in others)),
                "reads not begun, longest wait s": max((waited(reading) for reading in others), default=math.nan),
                "reads not in time": float(sum(not read_in_time(reading) for reading in readings))}
    figures |= asked_figures("/health from other", asks)
    figures["holds"] = float(not cut and figures["reads not in time"] == 0
                             and figures["/health from other not in time"] == 0)
    return figures


# 26. A newcomer beside 300 addresses' never-read requests, at the default cap.

UNREAD_ADDRESSES = 300


@CASES.row("26", "26 newcomer beside 300 addresses' unread at cap 256 {store}",
           sets_up="cap 256: 300 addresses each keep one never-read request for r1's events open (4 KiB receive "
                   "buffers, each reopened once the server closes it); after a warm-up of 3 s, a newcomer from "
                   "another address asks GET /health on a fresh connection, then reads r1's events at full speed "
                   "on another. Reported: /health's time, status and kind; the read's status, time to its first "
                   "byte, how it ended and whether whole; the flood's connections",
           holds="/health and the read in time (answered 200 or 503 with Retry-After, or closed, within 10.5 s)",
           target=f"/health and the read answered (200, or 503 with Retry-After) or closed within {ASK_LIMIT:g} s",
           variants=over(store=stores))
def newcomer_beside_many_unread(store: str) -> dict[str, float]:
    parts = [held_part(UNREAD_ADDRESSES, [("r1 events", events_request("header"))], many_addresses(UNREAD_ADDRESSES))]
    with fresh(store, "header", DEFAULT_CAP) as (url, process):
        port = port_of(url)
        digest = lone_read(port, "header", NEWCOMER_ADDRESS).answer.digest.hexdigest()
        with Sampler(process) as sampler, flooding(port, parts) as tally:
            time.sleep(WARM_UP)
            health = on_uvloop(ask(port, HEALTH, NEWCOMER_ADDRESS))
            reading = read(port, events_request("header", "newcomer"), NEWCOMER_ADDRESS)
        figures = server_ended(process)
    figures |= {"/health ms": health.ms, "/health status": float(health.status), f"/health {health.kind}": 1.0,
                "read status": float(reading.answer.status), "read first byte s": reading.first_byte,
                f"read ended {reading.ended}": 1.0, "read whole": float(reading.whole(digest)),
                "read s": reading.seconds, "RSS MB peak": sampler.peak} | flood_figures(tally)
    figures["holds"] = float(health.in_time() and read_in_time(reading))
    return figures

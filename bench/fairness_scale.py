"""Case 29 of bench_client_fairness: what an accept costs at a large cap,
beside as many held connections.

Each held connection sets TCP_MAXSEG 536 and a 4 KiB receive buffer before
it connects. For reads, it asks GET /openapi.json (about 112 kB, static: no
share of the memory budget) three times at once (pipelined) and reads at
2.5 kB/s, above the write pace, asking once more as each answer ends: about
45 requests a second at cap 2,048. The server's send buffer holds more than
one answer here (Linux grows it with the congestion window, to some 390 kB
of memory within a minute, whatever the segment or the receive buffer:
bbr), so a single answer would lie whole in it within a second or two, its
connection idle in the server's books until closed as one after 30 s; three
asked ahead keep a write waiting. What each costs bounds the cap: some
350 kB of the kernel's TCP memory (2,048 hold some 730 MB; the system's
pressure begins at tcp_mem's middle bound), and the server's look at its
client's progress 40 times a second (2,048 take about a core: 13 to 18 s of
the server's CPU time a window, beside which the accepts of 200/s, about
1 s, may not show, and "net" is then not above 0).
"""

from __future__ import annotations

import dataclasses
import math
import threading
import time

import http_peers
from fairness_settings import pairs_of
from server_harness.cases import CaseTable, over
from server_harness.clients import many_addresses
from server_harness.floods import flooding, held_part
from server_harness.messages import HEALTH, OPENAPI
from server_harness.probes import Asked, asked_at_rate, asked_figures
from server_harness.samplers import (Sampler, ServerSockets, established_connections, open_files_limit,
                                     tcp_memory_bounds)
from server_harness.servers import fresh, port_of, server_ended, stores

CASES = CaseTable("BENCH_FAIRNESS_CASES")

SCALE_ASKERS = 500
SCALE_RATES = (200, 1_000)
# The holders first open over 30 s, the time the server lets a connection be
# silent: the idle ones it closes then come back evenly, not all at once.
SCALE_SPREAD = 30.0
SCALE_WINDOW = 15.0
SCALE_LOOK = 1.0  # how often the holders look at each of their connections (s)
SLOW_READ_PACE = 2_500.0  # bytes/s: above the write pace (2.2 kB/s)
OPENAPI_BYTES = 112_000  # about the answer of /openapi.json


@dataclasses.dataclass(frozen=True)
class Holding:
    """The caps (the large one first; cap: the addresses holding 2
    connections each), what each held connection sends (nothing: an idle
    one), the pace it reads its answers at (bytes/s), its TCP_MAXSEG, the
    requests it keeps asked ahead, and the warm-up before the windows (s):
    past the first openings, and, for reads, past the first answers' ends,
    when every connection asks again in its turn."""
    caps: dict[int, int]
    payload: bytes
    pace: float = 0.0
    segment: int | None = None
    ahead: int = 1
    warm_up: float = SCALE_SPREAD + 5.0


HOLDINGS = {
    "idle pairs": Holding({10_000: 5_000, 256: 128}, b""),
    # The server's write waits for each (three answers asked ahead, more than
    # its send buffer holds): some 350 KB of the kernel's TCP memory and 40
    # looks a second of the server's each, which 2,048 of them bear here.
    "slow reads": Holding({2_048: 1_024, 256: 128}, OPENAPI, SLOW_READ_PACE, 536, 3,
                          SCALE_SPREAD + OPENAPI_BYTES / SLOW_READ_PACE + 5.0),
}
SEND_QUEUE_LOOK = 3.0  # how often the server's send queues are sampled (s)
CPU_RATIO_LIMIT, P99_RATIO_LIMIT = 1.5, 2.0


def opened(snapshot: dict[str, float]) -> float:
    """The connections a flood had opened by its `snapshot`."""
    return sum(count for key, count in snapshot.items() if key.endswith(": opened"))


def accept_cost(store: str, cap: int, holding: str) -> dict[str, float]:
    """At `cap`, the holding's addresses of that cap holding 2 connections each (the
    holding's), after a warm-up: windows of SCALE_WINDOW s, the holders
    alone, then new connections at each of SCALE_RATES from SCALE_ASKERS
    other addresses (each asking GET /health), then the holders alone again.
    For each rate: the server's CPU time and the connections it accepted
    (the /health ones and the holders' reopened ones), the CPU ms per 1,000
    accepts, also less the holders alone (the mean of their two windows:
    "net"), and /health's figures; the server's send queues through the
    windows."""
    held = HOLDINGS[holding]
    sources = pairs_of(many_addresses(held.caps[cap]))
    askers = many_addresses(max(held.caps.values()) + SCALE_ASKERS)[-SCALE_ASKERS:]
    name = f"cap {cap}"
    cpu: list[float] = []  # the server's CPU time at each window's start, and at the last one's end
    asked: list[list[Asked]] = []  # each window's asks
    with fresh(store, "header", cap) as (url, process):
        port = port_of(url)
        with Sampler(process) as sampler, flooding(port, [held_part(
                len(sources), [(holding, held.payload)], sources, SCALE_LOOK, held.pace, SCALE_SPREAD,
                held.segment, held.ahead)]) as tally:
            time.sleep(held.warm_up)
            figures = {f"{name} held at the start": float(established_connections(port)),
                       f"{name} server open files limit": open_files_limit(process)}
            # The windows follow one another, each flood snapshot ending one and
            # starting the next (snapshots asked closer than that may come as one).
            asking = threading.Thread()
            with ServerSockets(port, SEND_QUEUE_LOOK) as sockets:
                for rate in (0, *SCALE_RATES, 0, None):  # the holders alone first and last
                    tally.snapshot()
                    cpu.append(http_peers.cpu_seconds(process))
                    if asking.ident is not None:
                        asking.join()  # the last answers of the window before
                    if rate is None:
                        break
                    asked.append([])
                    asking = threading.Thread(target=lambda rate=rate, asks=asked[-1]: asks.extend(asked_at_rate(
                        port, HEALTH, askers, rate, SCALE_WINDOW)) if rate else None)
                    asking.start()
                    time.sleep(SCALE_WINDOW)
        figures |= server_ended(process, f"{name} ") | {f"{name} RSS MB peak": sampler.peak}
        figures |= sockets.send_queue_figures(name)
    if len(tally.snapshots) != len(cpu):
        raise RuntimeError(f"the holders' flood answered {len(tally.snapshots)} snapshots of {len(cpu)}")
    windows = [(after - before, asks) for before, after, asks in zip(cpu, cpu[1:], asked)]
    reopened = [opened(after) - opened(before) for before, after in zip(tally.snapshots, tally.snapshots[1:])]
    alone_cpu = (windows[0][0] + windows[-1][0]) / 2
    alone_reopened = (reopened[0] + reopened[-1]) / 2
    figures |= {f"{name} holders alone CPU s": alone_cpu, f"{name} holders alone reopened": alone_reopened}
    for rate, (spent, asks), holders_reopened in zip(SCALE_RATES, windows[1:], reopened[1:]):
        accepts = len(asks) + holders_reopened
        figures |= {f"{name} {rate}/s accepts": float(accepts), f"{name} {rate}/s holders reopened": holders_reopened,
                    f"{name} {rate}/s CPU s": spent,
                    f"{name} {rate}/s CPU ms per 1000 accepts": spent / accepts * 1e6,
                    f"{name} {rate}/s net CPU ms per 1000 accepts": (spent - alone_cpu) / (
                        accepts - alone_reopened) * 1e6} | asked_figures(f"{name} {rate}/s /health", asks)
    return figures


@CASES.row("29", "29 accept cost at scale {holding} {store}",
           sets_up="at a large cap and at cap 256 (a server each), addresses (127.1.x.y) each hold 2 connections, as "
                   "many as places: 'idle pairs' (sockets that never send anything; 5,000 addresses at cap 10,000, "
                   "128 at cap 256) or 'slow reads' (1,024 addresses at cap 2,048, 128 at cap 256: answers being "
                   "taken slowly, the server's write waiting for its client, so that a newcomer's place comes from "
                   "far down the order of giving way, an idle connection when there is one, else the last resort, "
                   "rather than from idle ones; the module's docstring says how). Each is reopened once the server "
                   "closes it; they first open evenly over 30 s (the time the server lets a silent one be), and the "
                   "holders (a child process) look at each once a second. After a warm-up of 35 s (80 s for slow "
                   "reads: past their first answers' ends), four windows of 15 s: the holders alone; new "
                   "connections from 500 other addresses at 200/s, then at 1,000/s, each sending GET /health and "
                   "reading its answer; the holders alone again. Reported, at each cap and rate: the server's CPU "
                   "time (user + system) per 1,000 connections it accepted in the window (the /health ones and the "
                   "holders' reopened ones), and the same less the holders alone ('net': the mean CPU time and "
                   "reopened connections of their two windows taken off; not above 0 when the server had no CPU "
                   "time to spare for them); /health's answers by kind, p50, p99 and max; the connections "
                   "established at the first window's start; the server's open files limit (it raises its soft "
                   "limit to the hard one, which must exceed the cap) and peak RSS; the server's established "
                   "connections' send queues (`ss`, every 3 s): the share with bytes queued (mean and least), the "
                   "mean queued of those, the most queued in all; the system's TCP memory at the first sample and "
                   "at its most, and tcp_mem's bounds (MB); the ratios of the large cap to cap 256 (nan where a "
                   "figure is not above 0). About 12 minutes a store",
           holds="at each rate, the net CPU time per 1,000 accepts at the large cap within 1.5 times cap 256's, and "
                 "/health's p99 within 2 times",
           target=lambda store, holding: (
               f"at each rate, net CPU per 1000 accepts at cap {max(HOLDINGS[holding].caps)} within "
               f"{CPU_RATIO_LIMIT:g}x cap {min(HOLDINGS[holding].caps)}'s; /health p99 within {P99_RATIO_LIMIT:g}x"),
           variants=over(store=stores, holding=HOLDINGS))
def accept_cost_at_scale(store: str, holding: str) -> dict[str, float]:
    figures = tcp_memory_bounds()
    large_cap, small_cap = HOLDINGS[holding].caps
    for cap in (large_cap, small_cap):
        figures |= accept_cost(store, cap, holding)
    holds = True
    for rate in SCALE_RATES:
        large, small = f"cap {large_cap} {rate}/s", f"cap {small_cap} {rate}/s"
        # nan where a figure is not above 0: a net CPU time the holders' windows
        # did not leave (the server had none to spare for the accepts).
        ratios = {f"{rate}/s {what}, cap {large_cap} / cap {small_cap}": (
                      figures[f"{large} {what}"] / figures[f"{small} {what}"]
                      if min(figures[f"{large} {what}"], figures[f"{small} {what}"]) > 0 else math.nan)
                  for what in ("net CPU ms per 1000 accepts", "CPU ms per 1000 accepts", "/health p99 ms")}
        figures |= ratios
        cpu_ratio, _, p99_ratio = ratios.values()
        holds &= cpu_ratio <= CPU_RATIO_LIMIT and p99_ratio <= P99_RATIO_LIMIT
    figures["holds"] = float(holds)
    return figures

"""Cases of bench_client_fairness: the write pace, on every store at once.

The write rule lets a reader that keeps its pace go on, however slow within
it, and cuts one that stops taking within the README's bound (Connections
and requests). Each case runs a server of every store (and mode) at once,
its readers side by side, each from an address of its own.
"""

from __future__ import annotations

import contextlib
import math
import threading
import time

from server_harness.cases import CaseTable
from server_harness.clients import Reading, Stopped, address, lone_read, read, stopped_read
from server_harness.figures import reading_figures
from server_harness.messages import MODES, events_request
from server_harness.samplers import tcp_rmem
from server_harness.servers import fresh, port_of, stores

CASES = CaseTable("BENCH_FAIRNESS_CASES")


# 5. Readers that take 64 KiB every 29 s, or 128 KiB every 58 s.

PACED_SECONDS = 180.0
PACES = {  # name: (bytes a take, seconds between takes, the first take's time in periods)
    "64 KiB every 29 s": (65536, 29.0, 1), "128 KiB every 58 s": (131072, 58.0, 1),
    "64 KiB every 29 s from the start": (65536, 29.0, 0), "128 KiB every 58 s from the start": (131072, 58.0, 0),
}


@CASES.row("5", "5 paced readers",
           sets_up="on a header-mode and a token-mode server of every store, all at once, readers (default "
                   "buffers, each from an address of its own) that take 64 KiB every 29 s, or 128 KiB every 58 s "
                   "(every byte of the answer counted; the first take one period after the request, or 'from the "
                   "start': as it is sent), for 3 minutes, then at full speed to the end",
           holds="every read whole",
           target="every read whole")
def paced_readers() -> dict[str, float]:
    figures: dict[str, float] = {}
    with contextlib.ExitStack() as servers:
        readers = []
        for store in stores():
            for mode in MODES:
                url, _ = servers.enter_context(fresh(store, mode))
                port = port_of(url)
                lone = lone_read(port, mode, address(3))
                for index, (name, (size, period, first)) in enumerate(PACES.items()):
                    readers.append((f"{store} {mode} {name}", port, events_request(mode, f"reader {index}"),
                                    address(4 + len(readers)),
                                    lambda elapsed, s=size, p=period, f=first: s * (elapsed // p + 1 - f),
                                    lone.answer.digest.hexdigest()))
        results: dict[str, Reading] = {}

        def one(name, port, read_request, source, pace, _) -> None:
            results[name] = read(port, read_request, source, None, pace, PACED_SECONDS)

        threads = [threading.Thread(target=one, args=reader) for reader in readers]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    for name, *_, digest in readers:
        figures |= reading_figures(name, results[name], digest)
    figures["holds"] = float(all(results[name].whole(digest) for name, *_, digest in readers))
    return figures


# 24. Readers that stop: each cut within the README's bound.

# README, Connections and requests: one that stops taking is cut within 18
# minutes of when it stopped (34 times 30 s at 64 KiB per 30 s: the 64 KiB it
# may have taken ahead, 64 KiB behind and 2 MiB its system may hold unread).
STOPPED_TAKER_CUT_MINUTES = 18
STOPPING_READERS = {"5 MiB": 5 << 20, "50 MiB": 50 << 20}  # name: the bytes it takes before it stops


@CASES.row("24", "24 stopped readers",
           sets_up="on a server of every store (the default cap and budget), all at once, two readers (default "
                   "socket buffers) take 5 MiB and 50 MiB of r1's events at full speed, then stop reading, their "
                   "sockets kept open, until the server ends their reads (its TCP state tells: a reset, or a FIN), "
                   "or 18 minutes and 10 s have passed since the last one stopped. Reported: each one's time from "
                   "its stop to its cut (nan when not cut), how long it was watched after its stop, how it ended, "
                   "the bytes it took and the most its system held unread, and the host's tcp_rmem (its min, "
                   "default and max bytes: how far the system's receive buffer may grow as its reader reads fast). "
                   "Some 19 minutes when one is not cut",
           holds="each cut within 18 minutes of its stop (README, Connections and requests: one that stops taking "
                 "is cut within 18 minutes of when it stopped, however fast it read before: what it took ahead of "
                 "the pace counts as far as 64 KiB, what its system may hold unread as far as 2 MiB)",
           target=f"each cut within {STOPPED_TAKER_CUT_MINUTES} minutes of its stop")
def stopping_readers() -> dict[str, float]:
    limit = STOPPED_TAKER_CUT_MINUTES * 60.0
    figures = tcp_rmem()
    with contextlib.ExitStack() as servers:
        readers = [(f"{store} {name}:", port_of(servers.enter_context(fresh(store, "header"))[0]), size)
                   for store in stores() for name, size in STOPPING_READERS.items()]
        until = threading.Event()
        got = {name: Stopped() for name, *_ in readers}
        threads = [threading.Thread(target=stopped_read, args=(port, events_request("header", name),
                                                               address(4 + index), size, until),
                                    kwargs={"stopped": got[name]})
                   for index, (name, port, size) in enumerate(readers)]
        for thread in threads:
            thread.start()
        # Each is let be until the server ends it, or for the limit (and 10 s) from the last stop.
        while any(thread.is_alive() for thread in threads):
            if all(not thread.is_alive() or not math.isnan(one.stopped) for thread, one in zip(threads, got.values())):
                stops = [one.stopped for one in got.values() if not math.isnan(one.stopped)]
                if time.monotonic() > max(stops, default=0.0) + limit + 10.0:
                    break
            time.sleep(1.0)
        until.set()
        ended = time.monotonic()
        for thread in threads:
            thread.join()
    holds = True
    for name, *_ in readers:
        stopped = got[name]
        cut = stopped.how in ("reset", "closed") and stopped.ended - stopped.stopped <= limit
        figures |= {f"{name} {stopped.how}": 1.0, f"{name} taken bytes": float(stopped.taken),
                    f"{name} unread max bytes": float(stopped.unread),
                    f"{name} stop to cut s": stopped.ended - stopped.stopped, f"{name} cut in time": float(cut),
                    f"{name} watched after its stop s": (
                        ended if math.isnan(stopped.ended) else stopped.ended) - stopped.stopped}
        holds &= cut
    figures["holds"] = float(holds)
    return figures

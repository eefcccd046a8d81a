"""Cases of bench_client_fairness: the memory budget shared by client, and
held to the making of answers.

An answer waiting for its client moves to the answer files when another
read needs its room (MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY and _MIB), so
that no client's pace holds memory another client's read needs. Each client
reads from an address of its own, but where a case names subjects. A read
"whole" is answered 200, every byte, its digest equal to a lone full-speed
read's on the same server.
"""

from __future__ import annotations

import collections
import contextlib
import math
import os
import statistics
import subprocess
import tempfile
import threading
import time

from fairness_settings import FIRST_BYTE_LIMIT, OTHER_ADDRESS, SLOW_SECONDS, SMALL_BUDGET_MIB, runs
from server_harness.cases import CaseTable, beside_load, over, repeated
from server_harness.clients import (RECEIVE_BUFFERS, Reading, address, at_rate, ending, established, lone_read,
                                    many_addresses, read, reads_in_a_loop, unread_request)
from server_harness.figures import reading_figures, readings_figures
from server_harness.floods import FLOOD_ADDRESS
from server_harness.messages import MODES, checkpoint_request, events_request
from server_harness.samplers import FilesSampler
from server_harness.servers import fresh, port_of, server_ended, stores

CASES = CaseTable("BENCH_FAIRNESS_CASES")


# 4. Two unread requests of one client, a full-speed reader of another, a budget of 64 MiB.


@CASES.row("4", "4 budget share {store} {mode}",
           sets_up="budget 64 MiB (a read of r1 needs more than 7/8 of it): client A (one address and subject) "
                   "holds two never-read requests for r1's events; 2 s later client B (another) asks for it and "
                   "reads at full speed. Token mode is the case; header mode (clients by address) is shown too",
           holds="B's read whole",
           target="B's read whole",
           variants=over(store=stores, mode=("token", "header")))
def budget_share(store: str, mode: str) -> dict[str, float]:
    """B's status, bytes, time to its first byte and to its end, and how A's
    requests stand after."""
    with fresh(store, mode, budget_mib=SMALL_BUDGET_MIB) as (url, _):
        port = port_of(url)
        lone = lone_read(port, mode, address(5))
        held = [unread_request(port, events_request(mode, "client-a"), FLOOD_ADDRESS) for _ in range(2)]
        try:
            time.sleep(2.0)
            b = read(port, events_request(mode, "client-b"), OTHER_ADDRESS)
            a_endings = [(ending(connection), not established(connection)) for connection in held]
        finally:
            for connection in held:
                connection.close()
    figures = reading_figures("B", b, lone.answer.digest.hexdigest())
    figures |= {"B status": float(b.answer.status), "B first byte s": b.first_byte}
    for index, (ended, closed) in enumerate(a_endings, 1):
        figures |= {f"A request {index} answered 200": float(ended == "answered 200"),
                    f"A request {index} answered 503": float(ended.startswith("503")),
                    f"A request {index} closed by the server": float(closed)}
    figures["holds"] = figures["B whole"]
    return figures


# 6b. A half-closed request waiting for its share.

HOLDER_SECONDS = 75.0
HOLDERS = ("holder never reads", "holder reads 20 kB/s")


@CASES.row("6b", "6b half-closed wait {store}",
           sets_up="budget 64 MiB, in each mode, a server for each holder, all at once: another client holds a "
                   "read of r1 (one that never reads, 4 KiB receive buffer: cut some 35 s later; or one that reads "
                   "at 20 kB/s for 75 s, then at full speed); 1 s after it, a request for r1's events with "
                   "`Connection: close`, then shut for writing (SHUT_WR), waits for its share; read to its end at "
                   "full speed",
           holds="a 503 with Retry-After (after the 60 s wait limit) or the whole answer; never a bare reset",
           target="503 with Retry-After or the whole answer; never a bare reset",
           variants=over(store=stores))
def half_closed_waits(store: str) -> dict[str, float]:
    figures: dict[str, float] = {}
    holds = True
    with contextlib.ExitStack() as servers:
        runs_of = [(mode, holder, port_of(servers.enter_context(fresh(store, mode, budget_mib=SMALL_BUDGET_MIB))[0]))
                   for mode in MODES for holder in HOLDERS]
        results: dict[tuple[str, str], tuple[Reading, Reading | None, Reading]] = {}

        def one(mode: str, holder: str, port: int) -> None:
            lone = lone_read(port, mode, address(5))
            holding: list[Reading] = []
            if holder == "holder never reads":
                connection = unread_request(port, events_request(mode, "holder"), FLOOD_ADDRESS)
                reader = None
            else:
                connection = None
                reader = threading.Thread(target=lambda: holding.append(read(
                    port, events_request(mode, "holder"), FLOOD_ADDRESS, None, at_rate(20_000), HOLDER_SECONDS)))
                reader.start()
            time.sleep(1.0)
            waiting = read(port, events_request(mode, "half-closer", "\r\nconnection: close"), OTHER_ADDRESS,
                           shut=True)
            if connection is not None:
                connection.close()
            if reader is not None:
                reader.join()
            results[mode, holder] = (waiting, holding[0] if holding else None, lone)

        threads = [threading.Thread(target=one, args=run) for run in runs_of]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    for (mode, holder), (waiting, holding, lone) in results.items():
        digest = lone.answer.digest.hexdigest()
        retry = waiting.answer.status == 503 and "retry-after" in waiting.answer.fields
        bare = math.isnan(waiting.first_byte) and waiting.ended in ("reset", "closed")
        name = f"{mode} {holder}:"
        figures |= {f"{name} status": float(waiting.answer.status), f"{name} whole": float(waiting.whole(digest)),
                    f"{name} 503 with Retry-After": float(retry), f"{name} bare reset or close": float(bare),
                    f"{name} body bytes": float(waiting.answer.length), f"{name} first byte s": waiting.first_byte}
        if holding is not None:
            figures[f"{name} holder's read whole"] = float(holding.whole(digest))
        holds &= retry or waiting.whole(digest)
    figures["holds"] = float(holds)
    return figures


# 11. Two clients of one stream: P in bursts, F at 20 kB/s then at full speed.

PAIR_BUDGETS_MIB = (32, 64, 128)
BURST_BYTES = 131072
BURST_PERIOD = 58.0
# P reads in bursts past F's whole read and past the time 2f00e20 cut P
# (116 s at 128 MiB), then at full speed to its end.
BURST_SECONDS = 180.0
BURST_FIRSTS = {"from the start": 0, "after one period": 1}  # P's first burst, in periods
FOLLOWER_DELAY = 1.0
P_ADDRESS, F_ADDRESS = address(3), address(4)


def bursts(first: int):
    """BURST_BYTES every BURST_PERIOD, the first `first` periods in."""
    return lambda elapsed: BURST_BYTES * (elapsed // BURST_PERIOD + 1 - first)


@CASES.row("11", "11 burst reader and follower {store}",
           sets_up="header mode; budgets 32, 64 and 128 MiB, each with P's first burst at its start or one period "
                   "in, a server each, all at once: client P reads r1's events 128 KiB every 58 s for 180 s, then "
                   "at full speed to its end (P cannot read 234 MB at that pace, so it reads in bursts past F's "
                   "whole read and past the time the code before the answer files cut it, 116 s at 128 MiB, then "
                   "at full speed); 1 s after P, client F reads it at 20 kB/s for 60 s, then at full speed",
           holds="P and F whole; F's first byte within 5 s",
           target=f"P and F whole; F's first byte within {FIRST_BYTE_LIMIT:g} s",
           variants=over(store=stores))
def burst_reader_and_follower(store: str) -> dict[str, float]:
    with contextlib.ExitStack() as servers:
        runs_of = [(f"{budget} MiB P {first_name}", servers.enter_context(fresh(store, "header", budget_mib=budget)),
                    first)
                   for budget in PAIR_BUDGETS_MIB for first_name, first in BURST_FIRSTS.items()]
        results: dict[str, tuple[str, Reading, Reading]] = {}
        ended: dict[str, float] = {}

        def one(name: str, started: tuple, first: int) -> None:
            port = port_of(started[0])
            digest = lone_read(port, "header", address(5)).answer.digest.hexdigest()
            follower: list[Reading] = []

            def follow() -> None:
                time.sleep(FOLLOWER_DELAY)
                follower.append(read(port, events_request("header", "F"), F_ADDRESS, None, at_rate(20_000),
                                     SLOW_SECONDS))

            thread = threading.Thread(target=follow)
            thread.start()
            p = read(port, events_request("header", "P"), P_ADDRESS, None, bursts(first), BURST_SECONDS)
            thread.join()
            results[name] = (digest, p, follower[0])
            ended.update(server_ended(started[1], f"{name}: "))

        threads = [threading.Thread(target=one, args=run) for run in runs_of]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    figures: dict[str, float] = dict(ended)
    holds = True
    for name, (digest, p, f) in results.items():
        figures |= reading_figures(f"{name}: P", p, digest) | reading_figures(f"{name}: F", f, digest)
        figures[f"{name}: F first byte s"] = f.first_byte
        holds &= p.whole(digest) and f.whole(digest) and f.first_byte <= FIRST_BYTE_LIMIT
    figures["holds"] = float(holds)
    return figures


# 12. A steady reader at 16 MB/s beside never-read requests of many addresses.

STEADY_RATE = 16_000_000
NEVER_READER_COUNTS = (5, 10, 20)
LONGEST_WAIT_LIMIT = 2.0


@CASES.row("12", "12 16 MB/s reader beside never-readers {store}",
           sets_up="budget 64 MiB: a reader takes r1's events at 16 MB/s; as its first byte comes, 5, 10 or 20 "
                   "addresses each send the same request and never read it (4 KiB or default receive buffers; a "
                   "fresh server each); reported: its longest wait for a byte after its first, how the never-read "
                   "requests stand at its end",
           holds="the reader's read whole; its longest wait for a byte under 2 s",
           target=f"whole; its longest wait for a byte under {LONGEST_WAIT_LIMIT:g} s",
           variants=over(store=stores))
def steady_beside_never_readers(store: str) -> dict[str, float]:
    figures: dict[str, float] = {}
    holds = True
    for buffer_name, receive_buffer in RECEIVE_BUFFERS.items():
        for count in NEVER_READER_COUNTS:
            with fresh(store, "header", budget_mib=SMALL_BUDGET_MIB) as (url, process):
                port = port_of(url)
                digest = lone_read(port, "header", address(4)).answer.digest.hexdigest()
                held = []
                opener = threading.Thread(target=lambda: held.extend(
                    unread_request(port, events_request("header"), address(10 + index), receive_buffer)
                    for index in range(count)))
                try:
                    steady = read(port, events_request("header", "steady"), address(3), None, at_rate(STEADY_RATE),
                                  math.inf, on_first_byte=opener.start)
                finally:
                    opener.join()
                    endings = collections.Counter(ending(connection) for connection in held)
                    for connection in held:
                        connection.close()
                    name = f"{count} never-readers {buffer_name} buffers:"
                    figures |= server_ended(process, name + " ")
            figures |= {f"{name} whole": float(steady.whole(digest)), f"{name} s": steady.seconds,
                        f"{name} longest wait s": steady.longest_wait, f"{name} ended {steady.ended}": 1.0}
            figures |= {f"{name} never-readers {ended}": float(number) for ended, number in sorted(endings.items())}
            holds &= steady.whole(digest) and steady.longest_wait < LONGEST_WAIT_LIMIT
    figures["holds"] = float(holds)
    return figures


# 13. A read at the default budget beside many clients' never-read requests.

NEVER_READ_CLIENTS = (20, 40, 60)
CROWD_SETTLE = 3.0
READER_ADDRESS = address(7)


@CASES.row("13", "13 read beside never-read clients {store} {mode}",
           sets_up="default budget and cap: 20, 40 or 60 clients (header mode: an address each; token mode: a "
                   "subject each, of one address) each send one request for r1's events and never read it (default "
                   "buffers); 3 s later another client reads it at full speed",
           holds="the read whole; its first byte within 5 s",
           target=f"whole; its first byte within {FIRST_BYTE_LIMIT:g} s",
           variants=over(store=stores, mode=MODES))
def read_beside_never_read_clients(store: str, mode: str) -> dict[str, float]:
    figures: dict[str, float] = {}
    holds = True
    for count in NEVER_READ_CLIENTS:
        with fresh(store, mode) as (url, process):
            port = port_of(url)
            digest = lone_read(port, mode, READER_ADDRESS).answer.digest.hexdigest()
            # Header mode: an address each; token mode: a subject each, of one address.
            sources = many_addresses(count) if mode == "header" else [FLOOD_ADDRESS] * count
            held = [unread_request(port, events_request(mode, f"never-reader {index}"), source, None)
                    for index, source in enumerate(sources)]
            try:
                time.sleep(CROWD_SETTLE)
                reading = read(port, events_request(mode, "reader"), READER_ADDRESS)
            finally:
                endings = collections.Counter(ending(connection) for connection in held)
                for connection in held:
                    connection.close()
                name = f"{count} never-read clients:"
                figures |= server_ended(process, name + " ")
        figures |= {f"{name} whole": float(reading.whole(digest)), f"{name} status": float(reading.answer.status),
                    f"{name} first byte s": reading.first_byte, f"{name} s": reading.seconds}
        figures |= {f"{name} never-readers {ended}": float(number) for ended, number in sorted(endings.items())}
        holds &= reading.whole(digest) and reading.first_byte <= FIRST_BYTE_LIMIT
    figures["holds"] = float(holds)
    return figures


# 14. A full-speed read of a large checkpoint beside three slow readers of it.

CHECKPOINT_BUDGET_MIB = 128
SLOW_CHECKPOINT_READERS = 3
CHECKPOINT_READS = 3


@CASES.row("14", "14 checkpoint beside slow readers {store}",
           sets_up="budget 128 MiB: r1's largest checkpoint (18 MB) read alone at full speed (median of 3); then 3 "
                   "addresses read it at 2.5 kB/s (default buffers) for 60 s, then at full speed, and, once their "
                   "answers began, a 4th reads it at full speed 3 times",
           holds="each of those 3 reads whole, within 3 times the lone time",
           target="each full-speed read whole within 3 times the lone time",
           variants=over(store=stores))
def checkpoint_beside_slow_readers(store: str) -> dict[str, float]:
    checkpoint = checkpoint_request("header", "reader")
    with fresh(store, "header", budget_mib=CHECKPOINT_BUDGET_MIB) as (url, process):
        port = port_of(url)
        lone = [read(port, checkpoint, address(3)) for _ in range(CHECKPOINT_READS)]
        digest = lone[0].answer.digest.hexdigest()
        if not all(reading.whole(digest) for reading in lone):
            raise RuntimeError("a lone read of the checkpoint was not whole")
        lone_seconds = statistics.median(reading.seconds for reading in lone)
        slow: dict[int, Reading] = {}
        begun = [threading.Event() for _ in range(SLOW_CHECKPOINT_READERS)]

        def slowly(index: int) -> None:
            slow[index] = read(port, checkpoint, address(4 + index), None, at_rate(2_500), SLOW_SECONDS,
                               on_first_byte=begun[index].set)

        threads = [threading.Thread(target=slowly, args=(index,)) for index in range(SLOW_CHECKPOINT_READERS)]
        for thread in threads:
            thread.start()
        for event in begun:
            event.wait(30)
        beside = [read(port, checkpoint, address(4 + SLOW_CHECKPOINT_READERS)) for _ in range(CHECKPOINT_READS)]
        for thread in threads:
            thread.join()
        ended = server_ended(process)
    worst = max(reading.seconds for reading in beside)
    figures = {"lone s": lone_seconds, "checkpoint bytes": float(lone[0].answer.length),
               "beside whole": float(sum(reading.whole(digest) for reading in beside)),
               "beside p50 s": statistics.median(reading.seconds for reading in beside), "beside max s": worst,
               "slowest / lone": worst / lone_seconds,
               "slow readers whole": float(sum(reading.whole(digest) for reading in slow.values()))} | ended
    figures["holds"] = float(all(reading.whole(digest) for reading in beside) and worst <= 3 * lone_seconds)
    return figures


# 15. The answer files bound small, or on a full disk: one address's stalled reads beside others.

FILES_CASE_BUDGET_MIB = 256  # 7/8 of it less its half holds a read of r1's events (the row's holds)
SMALL_FILES_MIB = 32
TINY_DISK_MIB = 32
STALLED_READS = 20
FILES_SECONDS = 75.0
STALLED_ADDRESS, KEPT_ADDRESS, BURST_ADDRESS, LOOPING_ADDRESS = address(2), address(3), address(4), address(5)


@contextlib.contextmanager
def answer_files_directory(kind: str):
    """(settings, the directory) of answer files bounded at SMALL_FILES_MIB
    ("bound small"), or on an ext4 file system of TINY_DISK_MIB mounted from
    a loop device ("full disk": as root, where mount works; None there
    otherwise), under /var/tmp."""
    with tempfile.TemporaryDirectory(dir="/var/tmp") as parent:
        directory = os.path.join(parent, "answers")
        if kind == "bound small":
            yield {"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY": directory,
                   "MARNIVOLE_SERVER_ANSWER_FILES_MIB": str(SMALL_FILES_MIB)}, directory
            return
        image, mounted = os.path.join(parent, "disk.img"), os.path.join(parent, "disk")
        os.mkdir(mounted)
        with open(image, "wb") as disk:
            disk.truncate(TINY_DISK_MIB << 20)
        made = subprocess.run(["mkfs.ext4", "-q", "-F", image], capture_output=True).returncode == 0 and \
            subprocess.run(["mount", "-o", "loop", image, mounted], capture_output=True).returncode == 0
        if not made:
            yield None
            return
        try:
            directory = os.path.join(mounted, "answers")
            yield {"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY": directory}, directory
        finally:
            subprocess.run(["umount", "-l", mounted], capture_output=True)


@CASES.row("15", "15 answer files {kind} {store}",
           sets_up="budget 256 MiB: the answer files bounded at 32 MiB ('bound small'), or on an ext4 file system "
                   "of 32 MiB on a loop device ('full disk': made as root where mount works, else reported as not "
                   "made); one address holds 20 never-read requests for r1's events (default buffers: the write "
                   "rule keeps them for this case's 75 s); beside it, from other addresses, a reader at 20 kB/s for "
                   "60 s and one of 128 KiB every 58 s (from its start) for 75 s, each then at full speed (readers "
                   "the write rule keeps), and from 5 s on full-speed reads in a loop (retried after a 503's "
                   "Retry-After) for 70 s; reported: the files' most open, their blocks' and size's peaks, how the "
                   "never-read requests stand at 75 s, the readers' and the loop's reads",
           holds="the two kept readers whole; no never-read request closed but with a 503 with Retry-After; every "
                 "looped read whole or a 503 with Retry-After before any byte, at least one whole; the files' "
                 "blocks within their bound. The budget is one at which the looping address's reads fit beside the "
                 "stalled address once nothing more can move: a read of r1's events holds about 75 MiB while it "
                 "reads (its largest event is about 18 MB), one address holds at most half the budget, and a read "
                 "larger than the large reads' part (7/8 of the budget) waits for every large answer that cannot "
                 "move; at 64 MiB such a read could get in only once the stalled reads ended. At 256 MiB the large "
                 "part less the stalled address's half leaves 96 MiB: room for that read and what the two kept "
                 "readers keep",
           target="no read cut; the others whole or 503 with Retry-After; the looping address's reads get in",
           variants=over(store=stores, kind=("bound small", "full disk")))
def files_at_their_bound(store: str, kind: str) -> dict[str, float]:
    with answer_files_directory(kind) as made:
        if made is None:
            return {"full disk made": 0.0, "holds": math.nan}
        settings, directory = made
        with fresh(store, "header", budget_mib=FILES_CASE_BUDGET_MIB, settings_too=settings) as (url, process):
            port = port_of(url)
            digest = lone_read(port, "header", LOOPING_ADDRESS).answer.digest.hexdigest()
            with FilesSampler(process, directory) as files:
                stalled = [unread_request(port, events_request("header"), STALLED_ADDRESS, None)
                           for _ in range(STALLED_READS)]
                # How each stalled read stands at the case's end (the write rule keeps
                # them until then): still open (its answer begun or waiting), or
                # closed, with a 503 or without.
                stalled_states: list[tuple[str, bool]] = []
                looked = threading.Timer(FILES_SECONDS, lambda: stalled_states.extend(
                    (ending(connection), not established(connection)) for connection in stalled))
                looked.start()
                try:
                    kept: list[Reading] = []
                    burst: list[Reading] = []
                    readers = [
                        threading.Thread(target=lambda: kept.append(read(
                            port, events_request("header", "kept"), KEPT_ADDRESS, None, at_rate(20_000),
                            SLOW_SECONDS))),
                        threading.Thread(target=lambda: burst.append(read(
                            port, events_request("header", "burst"), BURST_ADDRESS, None, bursts(0),
                            FILES_SECONDS)))]
                    for reader in readers:
                        reader.start()
                    time.sleep(5.0)
                    end = time.monotonic() + FILES_SECONDS - 5.0
                    looped = reads_in_a_loop(port, events_request("header", "looping"), LOOPING_ADDRESS,
                                             lambda: time.monotonic() >= end or process.poll() is not None)
                    looked.join()
                    for reader in readers:
                        reader.join()
                    ended = server_ended(process)
                finally:
                    looked.cancel()
                    for connection in stalled:
                        connection.close()
    figures = ended | files.figures() | reading_figures("20 kB/s", kept[0], digest) | \
        reading_figures("128 KiB every 58 s", burst[0], digest) | readings_figures("full speed", looped, digest)
    figures |= {f"stalled {'closed' if closed else 'open'}, {ended}": float(number)
                for (ended, closed), number in sorted(collections.Counter(stalled_states).items())}
    # A stalled read closed with anything but a 503 with Retry-After was cut.
    stalled_cut = sum(closed and ended != "503 with Retry-After" for ended, closed in stalled_states)
    figures["stalled closed without a 503"] = float(stalled_cut)
    within = files.blocks_peak <= SMALL_FILES_MIB << 20 if kind == "bound small" else True
    figures["files within their bound"] = float(within)
    figures["holds"] = float(
        kept[0].whole(digest) and burst[0].whole(digest) and within and stalled_cut == 0
        and figures["full speed whole"] >= 1
        and figures["full speed whole"] + figures["full speed 503 before any byte"] == len(looped)
        and figures["full speed 503 without Retry-After"] == 0)
    return figures


# 22. Case 11 again and again, beside a load.

PAIR_RUNS = 10
PAIR_SUMMED = ("P whole", "F whole", "P reset", "F reset", "P 503", "F 503", "server ended early")
PAIR_LARGEST = ("F first byte s", "P longest stall s", "F longest stall s", "P s", "F s")


@CASES.row("22", "22 burst reader and follower again {store}",
           sets_up="case 11 (budgets 32, 64 and 128 MiB) 10 times on fresh servers (BENCH_FAIRNESS_RUNS), beside "
                   "BENCH_FAIRNESS_LOAD when it is set (as in 21), about 3.5 minutes a run; reported: the load's "
                   "runs and failures, the runs that met case 11's target, counts summed over the runs, times at "
                   "their largest",
           holds="P and F whole in every run",
           target=f"P and F whole in each of {runs(PAIR_RUNS)} runs",
           variants=over(store=stores))
def burst_pair_runs(store: str) -> dict[str, float]:
    with beside_load(os.environ.get("BENCH_FAIRNESS_LOAD")) as load:
        figures = repeated(lambda: burst_reader_and_follower(store), runs(PAIR_RUNS), PAIR_SUMMED, PAIR_LARGEST,
                           lambda sums, count: all(value == count for key, value in sums.items()
                                                   if key.endswith(("P whole", "F whole"))))
    return load | figures

"""A bench's cases as a table: each case one function and one row.

A row (`Case`) says what the case is: the key a selection names it by, the
name of its reports, what it sets up, what must hold, the target its
reports show, the function that measures it, and the variants it runs in
(`over`: each store, mode, cap...). Rows are written beside their function
with the `CaseTable.row` decorator:

    @CASES.row("9", "9 /health beside idle addresses {store} {mode}",
               sets_up="cap 64: ...", holds="...", target="/health p99 under 100 ms",
               variants=over(store=stores, mode=MODES))
    def health_beside_idle(store: str, mode: str) -> dict[str, float]:
        ...

The function gets one variant's values as keyword arguments and answers
its figures (a "holds" figure among them where it checks its target: 1 when
met, else 0), or (figures, {peer: figures}) when it measures peers too;
they are rounded to the row's `digits`. `CaseTable.reports()` yields a
run.py Report for each variant of each row the selection names, in the
table's order: the environment variable of the table (BENCH_FAIRNESS_CASES
and the like) lists keys, comma-separated ("6" names "6a" and "6b");
without it every row runs.
"""

from __future__ import annotations

import collections
import contextlib
import dataclasses
import itertools
import math
import os
import re
import signal
import subprocess
import threading
from typing import Callable, Iterable

from run import Report
from server_harness.figures import rounded


def over(**axes) -> Callable[[], list[dict]]:
    """The variants of a case: every combination of the axes' values, the
    first axis outermost. An axis's values may be a function, called when
    the reports are made (`stores`: PostgreSQL only where it is set up)."""
    def variants() -> list[dict]:
        values = [axis() if callable(axis) else axis for axis in axes.values()]
        return [dict(zip(axes, combination)) for combination in itertools.product(*values)]

    return variants


@dataclasses.dataclass(frozen=True)
class Case:
    key: str  # what a selection names it by
    name: str  # its reports' name; "{axis}" holds each variant's value
    sets_up: str  # what it sets up
    holds: str  # what must hold, in words: its "holds" figure is 1 when it does
    target: str | Callable[..., str]  # the target line its reports show (of each variant, when a function)
    measure: Callable[..., dict[str, float] | tuple[dict[str, float], dict[str, dict[str, float]]]]
    variants: Callable[[], list[dict]] = over()
    higher_is_better: tuple[str, ...] = ()
    digits: int = 2

    def reports(self) -> Iterable[Report]:
        for variant in self.variants():
            target = self.target(**variant) if callable(self.target) else self.target
            yield Report(self.name.format(**variant), self._measured(variant), target=target,
                         higher_is_better=self.higher_is_better)

    def _measured(self, variant: dict):
        def measure() -> tuple[dict[str, float], dict[str, dict[str, float]]]:
            result = self.measure(**variant)
            ours, peers = result if isinstance(result, tuple) else (result, {})
            return rounded(ours, self.digits), {peer: rounded(theirs, self.digits) for peer, theirs in peers.items()}

        return measure


class CaseTable:
    """The rows of a bench, in order, and the variable that selects them."""

    def __init__(self, selection: str, rows: Iterable[Case] = ()) -> None:
        self.selection = selection
        self.rows: list[Case] = list(rows)

    def row(self, key: str, name: str, *, sets_up: str, holds: str, target: str | Callable[..., str],
            variants: Callable[[], list[dict]] = over(), higher_is_better: tuple[str, ...] = (), digits: int = 2):
        """A decorator: the function it decorates measures a new row."""
        def add(measure):
            self.rows.append(Case(key, name, sets_up, holds, target, measure, variants, higher_is_better, digits))
            return measure

        return add

    def chosen(self) -> list[Case]:
        """The rows the selection names (every row without one); a name
        that names none is said."""
        if self.selection not in os.environ:
            return self.rows
        named = {name.strip() for name in os.environ[self.selection].split(",") if name.strip()}
        groups = {row.key: re.sub(r"(?<=\d)[a-z]$", "", row.key) for row in self.rows}
        for name in sorted(named - set(groups) - set(groups.values())):
            print(f"{self.selection}: no case {name!r}", flush=True)
        return [row for row in self.rows if row.key in named or groups[row.key] in named]

    def reports(self) -> Iterable[Report]:
        for row in self.chosen():
            yield from row.reports()

    def show(self) -> None:
        """Prints the table: each row's key, name, setup, what must hold and
        target (run.py runs the cases)."""
        for row in self.rows:
            target = row.target if isinstance(row.target, str) else row.target.__doc__ or "(by variant)"
            print(f"{row.key}. {row.name}\n   sets up: {row.sets_up}\n   holds: {row.holds}\n   target: {target}\n")


def numbered(rows: Iterable[Case]) -> list[Case]:
    """Rows keyed "1", "2", "6a", "6b", ... in the order of their numbers."""
    def order(row: Case) -> tuple[int, str]:
        number = re.match(r"\d+", row.key)
        return int(number.group()), row.key

    return sorted(rows, key=order)


# Cases repeated, beside a load.


def repeated(measure: Callable[[], dict[str, float]], count: int, summed: tuple[str, ...], largest: tuple[str, ...],
             holds: Callable[[dict[str, float], int], bool]) -> dict[str, float]:
    """`measure()` run `count` times: the figures whose names end with one of
    `summed` added up over the runs (", all runs"), those that end with one
    of `largest` at their largest (", largest"), how many runs met their own
    target, and "holds" as `holds(sums, count)` says of those sums."""
    sums: dict[str, float] = collections.defaultdict(float)
    worst: dict[str, float] = {}
    met = 0
    for _ in range(count):
        figures = rounded(measure())
        met += figures["holds"] == 1
        for key, value in figures.items():
            if key.endswith(summed):
                sums[key] += value
            elif key.endswith(largest) and not math.isnan(value):
                worst[key] = max(worst.get(key, value), value)
    figures = {"runs": float(count), "runs that met their own target": float(met)}
    figures |= {f"{key}, all runs": value for key, value in sorted(sums.items())}
    figures |= {f"{key}, largest": value for key, value in sorted(worst.items())}
    figures["holds"] = float(holds(sums, count))
    return figures


@contextlib.contextmanager
def beside_load(command: str | None):
    """`command` (a shell command) run again and again while in use, each
    time in a process group of its own, its output dropped; the one running
    at the end is ended (SIGTERM to its group, SIGKILL 30 s later). Yields
    its figures, filled at the end: how many times it began, and how many
    of those ended with a failure status before the end. Without a command,
    nothing runs and there are no figures."""
    figures: dict[str, float] = {}
    if not command:
        yield figures
        return
    lock, done = threading.Lock(), threading.Event()
    running: list[subprocess.Popen] = []
    began = failed = 0

    def again() -> None:
        nonlocal began, failed
        while True:
            with lock:
                if done.is_set():
                    return
                process = subprocess.Popen(command, shell=True, start_new_session=True, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                running[:] = [process]
                began += 1
            status = process.wait()
            failed += status != 0 and not done.is_set()

    loop = threading.Thread(target=again)
    loop.start()
    try:
        yield figures
    finally:
        with lock:
            done.set()
        for process in running:
            if process.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(30)
                except subprocess.TimeoutExpired:
                    with contextlib.suppress(ProcessLookupError):
                        os.killpg(process.pid, signal.SIGKILL)
        loop.join()
        figures |= {"load runs begun": float(began), "load runs failed": float(failed)}

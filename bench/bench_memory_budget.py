"""The server's memory budget: what one of its operations costs as the waits
and the shares it weighs grow (the budget is not reachable from Python, so
bench/native/memory_budget_bench.cpp times it, built with cmake in
build/bench, Release).

With 100, 1,000 and 10,000 waits (half of them held back by their client's
part, half by room): a share that keeps a byte less, a hold refused, a wait
begun and cancelled, an answer that stops or starts being taken, and the
release of a holder whose client's wait then waits for room instead. Then
the take-back with 100, 1,000 and 7,000 shares whose answers are not taken,
per share taken back, and the moving of 100, 1,000 and 7,000 shares whose
answers wait on their clients, per share asked to move (ours alone: no
baseline has it). Printed: nanoseconds per operation for each size, and
for each operation the ratio of its time at the largest size to its time at
the smallest (target: within 2x).

With MARNIVOLE_BENCH_BASELINE=REV (a git revision) the same program is also
built from the sources of REV (bench_runtime_reducer.py says how) and
reported as the peer "REV" (up to BASELINE_WAITS waits: a budget that sorts
every wait on each call takes hours to set up 10,000), e.g.

    MARNIVOLE_BENCH_BASELINE=main python bench/run.py memory_budget
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess

from bench_runtime_reducer import baseline_source, build
from run import Report

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
PROGRAM = "memory_budget_bench"
WAITS = (100, 1000, 10_000)
TAKE_BACK = (100, 1000, 7000)
BASELINE_WAITS = 1000


class Programs:
    """The current program and, when asked for, the baseline's; built once."""

    def __init__(self) -> None:
        self.built: list[tuple[str, pathlib.Path]] | None = None

    def get(self) -> list[tuple[str, pathlib.Path]]:
        if self.built is None:
            programs = [("ours", build(ROOT, ROOT / "build" / "bench", PROGRAM))]
            if revision := os.environ.get("MARNIVOLE_BENCH_BASELINE"):
                short, source = baseline_source(revision)
                programs.append((short, build(source, source.parent / "build", PROGRAM)))
            self.built = programs
        return self.built


class Figures:
    """Each program's figures for each size, measured once."""

    def __init__(self, programs: Programs) -> None:
        self.programs = programs
        self.measured: dict[tuple[str, str, int], dict[str, float]] = {}

    def get(self, name: str, program: pathlib.Path, mode: str, size: int) -> dict[str, float]:
        key = (name, mode, size)
        if key not in self.measured:
            out = subprocess.run([str(program), mode, str(size)], check=True, capture_output=True, text=True).stdout
            self.measured[key] = {f"{figure} ns": value for figure, value in json.loads(out).items()}
        return self.measured[key]

    def per_program(self, mode: str, size: int) -> tuple[dict[str, float], dict[str, dict[str, float]]]:
        (_, ours), *baselines = self.programs.get()
        with_baseline = mode == "take-back" or (mode == "waits" and size <= BASELINE_WAITS)
        return (self.get("ours", ours, mode, size),
                {name: self.get(name, program, mode, size) for name, program in baselines if with_baseline})

    def growth(self, mode: str, sizes: tuple[int, ...]) -> tuple[dict[str, float], dict[str, dict[str, float]]]:
        """Each of our figures at the largest size over the smallest."""
        (_, ours), *_ = self.programs.get()
        small, large = self.get("ours", ours, mode, sizes[0]), self.get("ours", ours, mode, sizes[-1])
        return {figure.replace(" ns", f" {sizes[-1]}/{sizes[0]}"): large[figure] / small[figure]
                for figure in small}, {}


def reports():
    figures = Figures(Programs())
    for size in WAITS:
        yield Report(f"{size}_waits", lambda size=size: figures.per_program("waits", size), "flat", higher_is_better=())
    yield Report("waits_growth", lambda: figures.growth("waits", WAITS), "within 2x", higher_is_better=())
    for size in TAKE_BACK:
        yield Report(f"take_back_{size}_shares", lambda size=size: figures.per_program("take-back", size), "flat",
                     higher_is_better=())
    yield Report("take_back_growth", lambda: figures.growth("take-back", TAKE_BACK), "within 2x",
                 higher_is_better=())
    for size in TAKE_BACK:
        yield Report(f"moving_{size}_shares", lambda size=size: figures.per_program("moving", size), "flat",
                     higher_is_better=())
    yield Report("moving_growth", lambda: figures.growth("moving", TAKE_BACK), "within 2x", higher_is_better=())

"""The recorded-transition reducer, its digests and the texts a store writes
per transition, timed natively.

The reducer is not reachable from Python, so bench/native/runtime_bench.cpp
times it; this module builds that program with cmake (build/bench, Release,
MARNIVOLE_BUILD_BENCH=ON; incremental after the first run) and reports its
figure, microseconds per call, for each case. The run holds 200 state keys
and 20 pending tokens; a step applies one small update. The peer "via tree"
writes the same digest or answer by copying the record into a JSON tree
first.

With MARNIVOLE_BENCH_BASELINE=REV (a git revision) the same program is also
built from the sources of REV (extracted under build/bench-baseline/REV, the
current bench/native copied in) and reported as the peer "REV": the
before/after ratio of the runtime's hot path, e.g.

    MARNIVOLE_BENCH_BASELINE=main python bench/run.py runtime_reducer
"""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess

from baseline_sources import revision_sources
from run import Report

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
PROGRAM = "marnivole_runtime_bench"
# The program's cases (its --list), in its order.
CASES = ("reduce start", "reduce step", "state_digest", "transition_digest", "event payload", "answer")
FIGURE = "us per call"


def run(command):
    return subprocess.run([str(c) for c in command], check=True, capture_output=True, text=True)


def build(source: pathlib.Path, build_dir: pathlib.Path, program: str = PROGRAM) -> pathlib.Path:
    """The benchmark program (of bench/native) built from `source` in `build_dir`."""
    if not (build_dir / "build.ninja").exists():
        run(["cmake", "-S", source, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DMARNIVOLE_BUILD_BENCH=ON"])
    run(["cmake", "--build", build_dir, "-j4", "--target", program])
    return build_dir / "bench" / "native" / program


def baseline_source(revision: str) -> tuple[str, pathlib.Path]:
    """The sources of `revision` with the current benchmark program in them."""
    short, source = revision_sources(revision, "src")
    native = source / "bench" / "native"
    shutil.rmtree(native, ignore_errors=True)
    shutil.copytree(HERE / "native", native)
    top = source / "CMakeLists.txt"
    if "bench/native" not in top.read_text():
        with top.open("a") as out:
            out.write("\nadd_subdirectory(bench/native)\n")
    return short, source


class Programs:
    """The current program and, when asked for, the baseline's; built once."""

    def __init__(self) -> None:
        self.built: list[tuple[str, pathlib.Path]] | None = None

    def get(self) -> list[tuple[str, pathlib.Path]]:
        if self.built is None:
            programs = [("ours", build(ROOT, ROOT / "build" / "bench"))]
            listed = run([programs[0][1], "--list"]).stdout.splitlines()
            if tuple(listed) != CASES:
                raise RuntimeError(f"{PROGRAM} lists {listed}, this module names {list(CASES)}")
            if revision := os.environ.get("MARNIVOLE_BENCH_BASELINE"):
                short, source = baseline_source(revision)
                programs.append((short, build(source, source.parent / "build")))
            self.built = programs
        return self.built


def timings(program: pathlib.Path, case: str) -> dict[str, float]:
    """Microseconds per call of `case` by implementation ("ours" or a peer)."""
    table = {}
    for line in run([program, case]).stdout.splitlines():
        name, implementation, seconds = line.split("\t")
        if name == case:
            table[implementation] = float(seconds) * 1e6
    return table


def reports():
    programs = Programs()

    def measure(case):
        (_, current), *baselines = programs.get()
        times = timings(current, case)
        peers = {peer: {FIGURE: us} for peer, us in times.items() if peer != "ours"}
        for name, program in baselines:
            peers[name] = {FIGURE: timings(program, case)["ours"]}
        return {FIGURE: times["ours"]}, peers

    for case in CASES:
        yield Report(case, lambda case=case: measure(case), ">= 1x", higher_is_better=())

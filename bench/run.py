"""Benchmark runner.

    python bench/run.py            run every benchmark
    python bench/run.py NAME ...   run the benchmarks whose module name
                                   (bench_NAME.py) or case name contains NAME

Each module bench/bench_*.py defines `cases()`, yielding `Case` objects: a
name, our callable and the peers' callables (name -> callable), all doing the
same work; or `reports()`, yielding `Report` objects for work measured
outside this process, by a load generator (an HTTP server under wrk) or a
native program of bench/native (code the module does not reach): each gives
figures (requests/s, latencies) for ours and every peer (or for ours alone,
printed without a ratio, when a figure has no peer). The runner times each callable in the same run (best of several
repeats, each long enough to be measured) and prints our time, every peer's
time and the ratio peer/ours (above 1 means we are faster), then one summary
table of every ratio. A module that cannot be loaded, or a case that fails,
is reported and the others still run. Benchmarks never run inside the test
suite.
"""

from __future__ import annotations

import argparse
import dataclasses
import importlib.util
import os
import pathlib
import sys
import time
from typing import Callable, Iterator

HERE = pathlib.Path(__file__).resolve().parent


@dataclasses.dataclass
class Case:
    name: str
    ours: Callable[[], object]
    peers: dict[str, Callable[[], object]]
    target: str = ""  # what the ratio should reach, for the reader


@dataclasses.dataclass
class Report:
    """`measure()` answers (our figures, {peer: figures}); figures map a name
    to a value. Figures named in `higher_is_better` are better when larger,
    the others (latencies) when smaller; the ratio is always oriented so that
    above 1 means we are better."""

    name: str
    measure: Callable[[], tuple[dict[str, float], dict[str, dict[str, float]]]]
    target: str = ""
    higher_is_better: tuple[str, ...] = ("requests/s",)


def measure(function: Callable[[], object], min_time: float = 0.2, repeats: int = 5) -> float:
    """Seconds per call: best of `repeats` batches of at least `min_time` each."""
    function()  # warm up
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            function()
        elapsed = time.perf_counter() - start
        if elapsed >= min_time / repeats or number >= 1 << 24:
            break
        number *= 2
    best = elapsed / number
    for _ in range(repeats - 1):
        start = time.perf_counter()
        for _ in range(number):
            function()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def format_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.1f} ns"


def load_modules(names: list[str], unloadable: list[str]) -> Iterator[tuple[str, object]]:
    """Every bench_*.py module; one that cannot be loaded (a peer library
    missing, a setting not made) is skipped, so the others still run, and
    its name put in `unloadable`. Its reason is printed when it was asked
    for: its name holds one of `names`, or no name was given."""
    for path in sorted(HERE.glob("bench_*.py")):
        name = path.stem[len("bench_"):]
        module_spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(module_spec)
        sys.modules[path.stem] = module
        try:
            module_spec.loader.exec_module(module)
        except Exception as error:  # noqa: BLE001 - reported, then skipped
            del sys.modules[path.stem]
            unloadable.append(name)
            if not names or any(n in name for n in names):
                print(f"{name}: skipped, cannot load: {type(error).__name__}: {error}", flush=True)
            continue
        yield name, module


def full_name(module_name: str, case_name: str) -> str:
    """`module/case`, without repeating a module name the case already carries."""
    if case_name.startswith(module_name + "/"):
        return case_name
    return f"{module_name}/{case_name}"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*")
    parser.add_argument("--min-time", type=float, default=0.2)
    args = parser.parse_args(argv)
    # The tools that bench modules run (cmake and ninja for bench/native) are
    # found as the run and test commands find them: the virtual environment's
    # first, where scripts/setup.sh puts them when the machine's own are
    # missing or too old.
    os.environ["PATH"] = os.pathsep.join([str(pathlib.Path(sys.executable).parent), os.environ.get("PATH", "")])

    rows = []
    report_rows = []
    failed = []
    unloadable: list[str] = []
    matched = set()  # the names that named a benchmark
    for module_name, module in load_modules(args.names, unloadable):
        for report in getattr(module, "reports", lambda: [])():
            full = full_name(module_name, report.name)
            if args.names and not any(n in full for n in args.names):
                continue
            matched.update(n for n in args.names if n in full)
            try:
                ours, peers = report.measure()
            except Exception as error:  # noqa: BLE001 - reported, the others still run
                failed.append(full)
                print(f"{full}: failed: {type(error).__name__}: {error}", flush=True)
                continue
            if not peers:  # figures of ours alone, reported without a ratio
                for figure, value in ours.items():
                    report_rows.append((f"{full} {figure}", "-", value, float("nan"), float("nan"), report.target))
                    print(f"{full} {figure}: ours {value:10.2f}", flush=True)
            for peer_name, theirs in peers.items():
                for figure, value in ours.items():
                    other = theirs[figure]
                    top, bottom = (value, other) if figure in report.higher_is_better else (other, value)
                    ratio = top / bottom if bottom else float("nan")  # a figure may be 0 (none of it)
                    report_rows.append((f"{full} {figure}", peer_name, value, other, ratio, report.target))
                    print(f"{full} {figure}: ours {value:10.2f}  {peer_name} {other:10.2f} x{ratio:6.2f}", flush=True)
        for case in getattr(module, "cases", lambda: [])():
            full = full_name(module_name, case.name)
            if args.names and not any(n in full for n in args.names):
                continue
            matched.update(n for n in args.names if n in full)
            try:
                ours = measure(case.ours, args.min_time)
                line = [f"{full:<48} ours {format_time(ours)}"]
                for peer_name, peer in case.peers.items():
                    theirs = measure(peer, args.min_time)
                    ratio = theirs / ours
                    line.append(f"{peer_name} {format_time(theirs)} x{ratio:6.2f}")
                    rows.append((full, peer_name, ours, theirs, ratio, case.target))
            except Exception as error:  # noqa: BLE001 - reported, the others still run
                failed.append(full)
                print(f"{full}: failed: {type(error).__name__}: {error}", flush=True)
                continue
            print("  ".join(line), flush=True)

    # A name that named nothing may name a case of a module not loaded.
    for name in args.names:
        if name not in matched and not any(name in module_name for module_name in unloadable):
            print(f"{name}: no benchmark of that name" +
                  (f" (not loaded: {', '.join(unloadable)})" if unloadable else ""), flush=True)

    if rows:
        width = max(48, *(len(row[0]) for row in rows))
        print()
        print(f"{'benchmark':<{width}} {'peer':<14} {'ours':>11} {'peer':>11} {'ratio':>8}  target")
        for full, peer_name, ours, theirs, ratio, target in rows:
            print(f"{full:<{width}} {peer_name:<14} {format_time(ours)} {format_time(theirs)} {ratio:8.2f}  {target}")
    if report_rows:
        width = max(48, *(len(row[0]) for row in report_rows))
        print()
        print(f"{'figure':<{width}} {'peer':<14} {'ours':>11} {'peer':>11} {'ratio':>8}  target")
        for name, peer_name, ours, theirs, ratio, target in report_rows:
            print(f"{name:<{width}} {peer_name:<14} {ours:11.2f} {theirs:11.2f} {ratio:8.2f}  {target}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

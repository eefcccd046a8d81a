"""The long runs of the SQLite durability and concurrency proofs
(tests/support/sqlite_proofs.py; CI runs bounded versions in
tests/test_sqlite_proofs.py).

    python bench/sqlite_proofs_long.py [crash|lanes|jobs|threads ...]

crash: 1,000 killed writers on one file; lanes, jobs: 10^4 messages (jobs)
drained by 1 and by 8 processes; threads: 8 threads, 500 rounds each. Prints
the figures of each; a fault found raises. Runs in temporary directories.
"""

from __future__ import annotations

import json
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from support import sqlite_proofs as proofs  # noqa: E402


def main(argv: list[str]) -> int:
    chosen = set(argv[1:]) or {"crash", "lanes", "jobs", "threads"}
    with tempfile.TemporaryDirectory(prefix="marnivole-proofs-") as directory:
        started = time.perf_counter()
        if "crash" in chosen:
            print(json.dumps(proofs.crash_safety(directory, kills=1000, seed=1)), flush=True)
        for mode in ("lanes", "jobs"):
            if mode in chosen:
                for processes in (1, 8):
                    print(json.dumps(proofs.contention(directory, mode, processes, 10_000, seed=processes)),
                          flush=True)
        if "threads" in chosen:
            print(json.dumps(proofs.thread_transactions(directory, threads=8, rounds=500, seed=5)), flush=True)
        print(f"done in {time.perf_counter() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

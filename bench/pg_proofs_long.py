"""The long runs of the PostgreSQL durability and concurrency proofs
(tests/support/pg_proofs.py; CI runs bounded versions in tests/test_pg_proofs.py),
on the server of scripts/pg.sh (MARNIVOLE_TEST_PG_DSN).

    python bench/pg_proofs_long.py [crash|lanes|jobs|first|races|restart ...]

crash: 500 killed clients on one schema; lanes, jobs: 10^4 messages (jobs)
drained by 1 and by 8 processes; first: 8 processes, 50 fresh schemas;
races: 8 processes, 1,000 runs; restart: 40 restarts of a server of its own
(scripts/pg.sh with a state file in a temporary directory). Prints the
figures of each; a fault found raises.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from support import pg_proofs as proofs  # noqa: E402


def restart_run(rounds):
    with tempfile.TemporaryDirectory(prefix="marnivole-pg-restart-") as directory:
        env = {**os.environ, "MARNIVOLE_PG_STATE": os.path.join(directory, "pg.env")}

        def pg(*args):
            return subprocess.run([str(ROOT / "scripts" / "pg.sh"), *args], env=env, check=True,
                                  capture_output=True, text=True).stdout.strip()

        dsn = pg("start")
        try:
            return proofs.server_restart(dsn, lambda mode: pg("restart", mode), rounds)
        finally:
            pg("stop")


def main(argv: list[str]) -> int:
    dsn = os.environ["MARNIVOLE_TEST_PG_DSN"]
    chosen = set(argv[1:]) or {"crash", "lanes", "jobs", "first", "races", "restart"}
    started = time.perf_counter()
    if "crash" in chosen:
        print(json.dumps(proofs.crash_safety(dsn, kills=500, seed=1)), flush=True)
    for mode in ("lanes", "jobs"):
        if mode in chosen:
            for processes in (1, 8):
                print(json.dumps(proofs.contention(dsn, mode, processes, 10_000, seed=processes)), flush=True)
    if "first" in chosen:
        print(json.dumps(proofs.first_use(dsn, processes=8, rounds=50)), flush=True)
    if "races" in chosen:
        print(json.dumps(proofs.run_races(dsn, processes=8, rounds=1_000, seed=2)), flush=True)
    if "restart" in chosen:
        print(json.dumps(restart_run(40)), flush=True)
    print(f"done in {time.perf_counter() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

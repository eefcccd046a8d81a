"""Scale-out of the run lane on PostgreSQL: 1, 2 and 4 of our servers
(`api_run_server`) on one fresh schema of one database (the server of
scripts/pg.sh, MARNIVOLE_TEST_PG_DSN), driven by run_scale_load.py:

- 4 submitting client processes, 4 keep-alive connections each, spread over
  the servers in turn (a 429 waits 2 ms);
- 2 worker loops per server (one process per server), each claiming up to
  4 runtime messages and posting a success effect for each.

Figures (ours alone, no peer): runs/s (runs whose result answered
"succeeded" inside the window), submissions accepted and rejected per
second, and PostgreSQL CPU per run: the CPU time of the database backends
serving our servers (found by their application_name in pg_stat_activity,
read from /proc; backends of other clients of the same database are not
counted) divided by the runs; with "pg cores", that CPU per second of wall
clock. That CPU includes the workers' empty claims (a loop whose claim
finds nothing polls again after 2 ms), so it is highest where the queue
runs dry. Both sides read /proc, so the database must run on this machine.
Run it pinned (taskset) to say which cores the servers and clients had;
BENCH_SCALE_SERVERS picks the server counts (default "1,2,4").
"""

from __future__ import annotations

import contextlib
import os
import sys
import time
import uuid

import http_peers
import run_scale_load
from run import Report

SUBMITTERS = 4
SUBMIT_CONNECTIONS = 4
WORKER_LOOPS = 2
WARMUP = 3.0
DURATION = 8.0
SERVER_COUNTS = tuple(int(n) for n in os.environ.get("BENCH_SCALE_SERVERS", "1,2,4").split(","))


def backend_cpu(dsn: str, application_name: str) -> dict[int, float]:
    """pid -> CPU seconds of the backends of `application_name`."""
    import psycopg

    with psycopg.connect(dsn, autocommit=True) as conn:
        pids = [row[0] for row in conn.execute("SELECT pid FROM pg_stat_activity WHERE application_name=%s",
                                               (application_name,))]
    seconds = {}
    for pid in pids:
        try:
            stat = open(f"/proc/{pid}/stat").read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        seconds[pid] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return seconds


def scale_figures(servers: int) -> dict[str, float]:
    import psycopg

    dsn = os.environ.get("MARNIVOLE_TEST_PG_DSN", "")
    if not dsn:
        raise RuntimeError("MARNIVOLE_TEST_PG_DSN is not set (scripts/pg.sh start prints it)")
    tag = uuid.uuid4().hex[:12]
    schema, application_name = f"bench_scale_{tag}", f"bench_scale_{tag}"
    settings = {"MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": f"{dsn} application_name={application_name}",
                "MARNIVOLE_PG_SCHEMA_BASE": schema}
    script = "import marnivole._native as n; n.api_run_server()"
    try:
        with contextlib.ExitStack() as stack:
            ports = []
            for _ in range(servers):  # one after the other: the first creates the schema
                port = http_peers.free_port()
                stack.enter_context(http_peers.child_process(script, port, settings))
                ports.append(port)
            start_at = time.time() + WARMUP
            end_at = start_at + DURATION
            window = [repr(start_at), repr(end_at)]
            children = [run_scale_load.spawn(["submit", f"s{k}", str(SUBMIT_CONNECTIONS), *window,
                                              *map(str, ports)]) for k in range(SUBMITTERS)]
            children += [run_scale_load.spawn(["work", f"w{k}", str(WORKER_LOOPS), *window, str(port)])
                         for k, port in enumerate(ports)]
            time.sleep(max(0.0, start_at - time.time()))
            cpu_start = backend_cpu(dsn, application_name)
            time.sleep(max(0.0, end_at - time.time()))
            cpu_end = backend_cpu(dsn, application_name)
            counts = run_scale_load.collect(children)
    finally:
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
    pg_cpu = sum(seconds - cpu_start.get(pid, 0.0) for pid, seconds in cpu_end.items())
    runs = counts.get("succeeded", 0)
    return {"runs/s": runs / DURATION, "accepted/s": counts.get("accepted", 0) / DURATION,
            "rejected/s": counts.get("rejected", 0) / DURATION,
            "pg ms cpu per run": pg_cpu * 1e3 / runs if runs else float("nan"), "pg cores": pg_cpu / DURATION,
            "load 1 min": os.getloadavg()[0]}


def reports():
    for servers in SERVER_COUNTS:
        yield Report(f"scale_pg_{servers}_servers", lambda servers=servers: (scale_figures(servers), {}),
                     higher_is_better=("runs/s", "accepted/s"))


if __name__ == "__main__":
    sys.exit("run through bench/run.py run_scale")

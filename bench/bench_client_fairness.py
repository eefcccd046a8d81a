"""Fairness by client: what one client (a loopback address in header mode, a
token's subject in token mode) can cost the others at the connection limit
(MARNIVOLE_SERVER_MAX_CONNECTIONS), in the memory budget
(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB) and under the write pace, ours alone,
on SQLite and on PostgreSQL.

The harness (bench/server_harness) does what every case needs: each store
is seeded once per run with r1 (its event stream, GET
/api/workflow/runs/r1/events, is about 234 MB) and a tiny run, and every
case runs on fresh servers over it; every client connects from a loopback
address of its own (the flood's 127.0.0.2, the others 127.0.0.3 on, crowds
127.1.x.y); a flood is a child process whose sockets are never read (or
read at a pace) and are counted by how the server ended them; readers,
holders, probes and samplers (RSS, the listen queue, the answer files, the
server's sockets) run beside it. A full-speed read's body is compared
(SHA-256) with a lone full-speed read of the same stream on the same
server; a read "whole" is answered 200, every byte, digest equal.

The cases are the rows of TABLE, each written above its function with what
it sets up, what must hold and its target (`python
bench/bench_client_fairness.py` lists them), in these groups:

- fairness_floods.py: floods and crowds at the connection cap, and the
  victim (1, 2, 3, 6a, 7, 8, 9, 10, 21, 27, 28);
- fairness_budget.py: the memory budget and the answer files (4, 6b, 11
  to 15, 22);
- fairness_write_pace.py: paced readers kept, stopped ones cut (5, 24);
- fairness_places.py: the places by client, the newcomer and the last
  resort (16 to 20, 23, 25, 26);
- fairness_scale.py: an accept's cost at a large cap (29);
- fairness_send_queues.py: what the server's sockets hold in the kernel
  under never-readers, full-speed readers beside the cap, and what a crowd
  of never-readers costs a newcomer at the defaults (30 to 35).

Each report has a "holds" figure: 1 when its target is met, else 0.
BENCH_FAIRNESS_CASES selects rows by key (comma-separated: 1, 2, 6a, ...;
6 for both of 6; default all). Cases 21 and 22 repeat another case on fresh
servers: BENCH_FAIRNESS_RUNS sets the number of runs (default 20 and 10),
BENCH_FAIRNESS_LOAD a shell command run again and again beside them.
PostgreSQL: set MARNIVOLE_TEST_PG_DSN (scripts/pg.sh start); without it
only SQLite runs. To measure other code, put its package first on
PYTHONPATH (the servers and the floods are child processes that inherit
it).
"""

from __future__ import annotations

import fairness_budget
import fairness_floods
import fairness_places
import fairness_scale
import fairness_send_queues
import fairness_write_pace
from server_harness.cases import CaseTable, numbered

GROUPS = (fairness_floods, fairness_budget, fairness_write_pace, fairness_places, fairness_scale,
          fairness_send_queues)
TABLE = CaseTable("BENCH_FAIRNESS_CASES", numbered(row for group in GROUPS for row in group.CASES.rows))

reports = TABLE.reports


if __name__ == "__main__":
    TABLE.show()

"""The harness of the server benches (bench_client_fairness and its
fairness_*.py groups, bench_server_memory, bench_history_flood): what they
share, so that each bench file holds its cases and nothing of another's.

- servers.py: a server over a seeded store (SQLite or PostgreSQL, header
  or token mode, a cap, a budget, more settings), the seeding, the stores;
- messages.py: the requests the clients send, and `Answer`, an answer read
  as it comes;
- clients.py: loopback clients bound to addresses of their own: reads at
  full speed or at a pace, never-read requests and how they ended,
  holders, stopped reads;
- floods.py: floods of many connections, from a child process;
- probes.py: probes beside a load, and how a request on a fresh
  connection ended;
- samplers.py: RSS, the listen queue, the answer files, the server's
  sockets (send queues, unsent bytes, orphans, TCP memory);
- figures.py: percentiles and the rows a report shows of reads;
- cases.py: a bench's cases as a table of rows, each beside its function,
  and its selection by name.

The harness imports no bench file: the benches import it.
"""

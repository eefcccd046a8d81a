"""Fairness by client: what one client (a loopback address in header mode, a
token's subject in token mode) can cost the others at the connection limit
(MARNIVOLE_SERVER_MAX_CONNECTIONS), in the memory budget
(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB) and under the write pace, ours alone,
on SQLite and on PostgreSQL. Each store is seeded once per run as
bench_history_flood seeds it (the run r1, whose event stream
GET /api/workflow/runs/r1/events is about 234 MB, and a tiny run); every
scenario runs on a fresh server over that store.

Every client connects from a loopback address of its own (its socket bound
to 127.0.0.N before it connects; Linux routes all of 127/8 to lo): the
flooding client from 127.0.0.2, the others from 127.0.0.3 on. A flood is a
child process (asyncio on uvloop); each of its sockets takes 4 KiB
(SO_RCVBUF), is never read and is kept open until the server closes it,
then counted by how it ended, from what it holds unread: an answer begun
(its status), a 503 with or without Retry-After, or nothing at all ("bare
reset" or "bare close": closed before any byte of an answer). A full-speed
read's body is compared (SHA-256) with a lone full-speed read of the same
stream on the same server; a read "whole" is answered 200, every byte,
digest equal.

1. "1 floods <store> <mode> cap <N>" (caps 64 and 256): four floods, each
   on a fresh server: 300 new connections a second that send four
   pipelined GET /openapi.json (no credentials), or GET of r1's events, or
   a mix (an idle socket, r1's events, an MCP tools/call of
   workflow.run_events on r1, a head sent by half), and 3,000 new
   connections a second that send nothing. After a warm-up of 3 s, for
   15 s, GET /health, a worker claim (POST /internal/runtime/claim, nothing
   to claim) and the tiny run's events are asked in loops (each from a new
   connection, 50 ms after its last answer), from another address (as
   another subject) and from a second one (127.0.0.8, as a third subject;
   these were once asked from the flood's own address, as its subject in
   token mode: requests of the flooding client, which the server may turn
   away as its newest). Reported: each probe's p50, p99 and max (ms,
   10,000 when unanswered in 10 s), how many were asked, how many were
   not answered 200 and how many had no answer at all; the listen queue
   (Recv-Q of the listening socket from `ss`, every 100 ms): its longest,
   and how many samples were at the cap or over; the connections the
   flood opened and how the server ended them; the server's peak RSS.
   Target: every probe's p99 under 1,000 ms, the listen queue below the
   cap.
2. "2 readers beside a flood <store> <mode> <R>/s" (cap 64): one address
   asks r1's events on R new connections a second (8 and 100), and opens
   300 idle sockets at once every 5 s. Three other addresses read r1's
   events: at 20 kB/s (default socket buffers) and at 2.5 kB/s (a 4 KiB
   receive buffer), each for 60 s then at full speed to its end, and at
   full speed in a loop (a new connection each read) until those two are
   done. Target: every read whole; none reset, none answered 503.
3. "3 full-speed read beside 200 unread <store>" (header mode, default
   cap 256): the lone full-speed read of r1's events (median of 3), then
   the same read again and again for 75 s (past the flood's first cuts and
   503s) while one address holds 200 never-read requests for it (each
   reopened once the server closes it), from 5 s after they began.
   Target: each read whole, within 3 times the lone time.
4. "4 budget share <store> <mode>" (budget 64 MiB: a read of r1 needs more
   than 7/8 of it): client A (one address and subject) holds two never-read
   requests for r1's events; 2 s later client B (another) asks for it and
   reads at full speed. Reported: B's status, bytes, time to its first
   byte and to its end, and how A's requests stand after. Target: B whole.
   Token mode is the case; header mode (clients by address) is shown too.
5. "5 paced readers": on a header-mode and a token-mode server of every
   store, all at once, readers (default buffers, each from an address of
   its own) that take 64 KiB every 29 s, or 128 KiB every 58 s (every byte
   of the answer counted; the first take one period after the request, or
   "from the start": as it is sent), for 3 minutes, then at full speed to
   the end. Target: every read whole.
6a. "6a giving way at the cap <store> <mode>" (cap 64, budget 64 MiB): one
   address keeps 200 never-read requests for r1's events open for 30 s,
   each reopened as the server closes it (beside a /health probe from
   another address). Reported: how the requests the server closed ended.
   Target: each closed one got a 503 with Retry-After or its answer's
   start; no bare reset or close.
6b. "6b half-closed wait <store>" (budget 64 MiB): another client holds a
   read of r1 (one that never reads, 4 KiB receive buffer: cut some 35 s
   later; or one that reads at 20 kB/s for 75 s, then at full speed); 1 s
   after it, a request for r1's events with `Connection: close`, then shut
   for writing (SHUT_WR), waits for its share; read to its end at full
   speed. Target: a 503 with Retry-After (after the 60 s wait limit) or
   the whole answer; never a bare reset.

Cases 7 to 10 set many clients alike against one: each flood connection
comes from an address of its own among many (127.1.x.y), or a few from
each. "The victim" is one address (127.0.0.7) that reads r1's events at
full speed in a loop (a new connection each read), beside, in 8 and 10, a
reader of default buffers at 20 kB/s for 60 s, then at full speed to its
end (as in 2); both ask again after the Retry-After of a 503. Each of its
reads is counted as one of: "whole"; "503 before any byte" (allowed);
"cut after its first byte" (its answer began, then was taken back; by
how: reset, closed, or stalled with no byte for 120 s); "no answer"
(closed, reset or stalled before any byte). The listen queue is shown as
in 1 (from the flood's warm-up on, but in 7).

Fairness is by client: in 8 and 10 the victim is one client among many,
and holds two places (its two readers) where its equal part is about one,
so a read of its own may be refused with a 503 for another client's sake.
Their target, the victim's: no read that began is cut; every other read
is a 503 with Retry-After (none has no answer); the reader that retries
gets every byte of any answer of its that begins; /health, asked in a
loop from another address (a new connection each, 50 ms after its last
answer) while the victim reads, has its p99 under 1,000 ms.

7. "7 full-speed reads beside 200 addresses' unread <store>" (header mode,
   cap 1024, default budget): 200 addresses hold one never-read request
   for r1's events each (reopened once the server closes it); from 5 s
   after they began, the victim's full-speed reads for 75 s. Reported: its
   reads by outcome, the time to their first byte (p50, max) and of the
   whole ones. Target: every read whole, each one's first byte within 5 s.
8. "8 victim among 249 addresses <store> cap <N>" (header mode, caps 64
   and 256): from each of 249 addresses 1 to 3 connections (about 500),
   never-read requests for r1's events and idle sockets in turn, each
   reopened once the server closes it; after a warm-up of 3 s, the victim's
   20 kB/s reader and its full-speed reads until that reader is done (60 s
   at least), beside the /health loop. Target: the victim's, above.
9. "9 /health beside idle addresses <store> <mode>" (cap 64): in header
   mode, 63 addresses hold one idle socket each and one address 30
   never-read requests for r1's events; in token mode, 249 addresses hold
   one idle socket each and one address 30 such requests of one token;
   each reopened once the server closes it. After a warm-up of 3 s, for
   20 s, GET /health from another address in a loop, as in 8. Target:
   /health p99 under 100 ms.
10. "10 reads at a cap of idle clients <store>" (header mode, cap 16): 64
   addresses hold one idle socket each (reopened once the server closes
   it); after a warm-up of 3 s, the victim's 20 kB/s reader and its
   full-speed reads until that reader is done (60 s at least), beside the
   /health loop. Target: the victim's, above.

Cases 11 to 15 hold the memory budget to the making of answers: an answer
waiting for its client moves to the answer files when another read needs
its room (MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY and _MIB), so that no
client's pace holds memory another client's read needs. Each client reads
from an address of its own, but where a case names subjects.

11. "11 burst reader and follower <store>" (header mode; budgets 32, 64
   and 128 MiB, a server each, all at once): client P reads r1's events
   128 KiB every 58 s (its first burst at its start, or one period in),
   for 180 s, then at full speed to its end: P cannot read 234 MB at that
   pace, so it reads in bursts past F's whole read and past the time the
   code before the answer files cut it (116 s at 128 MiB), then at full
   speed. 1 s after P, client F reads it at 20 kB/s for 60 s, then at full
   speed. Target: P and F whole; F's first byte within 5 s.
12. "12 16 MB/s reader beside never-readers <store>" (budget 64 MiB): a
   reader takes r1's events at 16 MB/s; as its first byte comes, 5, 10 or
   20 addresses each send the same request and never read it (4 KiB or
   default receive buffers; a fresh server each). Reported: its longest
   wait for a byte after its first (s), how the never-read requests stand
   at its end. Target: whole; that wait under 2 s.
13. "13 read beside never-read clients <store> <mode>" (default budget and
   cap): 20, 40 or 60 clients (header mode: an address each; token mode: a
   subject each, of one address) each send one request for r1's events and
   never read it (default buffers); 3 s later another client reads it at
   full speed. Target: whole; its first byte within 5 s.
14. "14 checkpoint beside slow readers <store>" (budget 128 MiB): r1's
   largest checkpoint (18 MB) read alone at full speed (median of 3);
   then 3 addresses read it at 2.5 kB/s (default buffers) for 60 s, then
   at full speed, and, once their answers began, a 4th reads it at full
   speed 3 times. Target: each of those whole within 3 times the lone time.
15. "15 answer files <kind> <store>" (budget 256 MiB): the answer files
   bounded at 32 MiB ("bound small"), or on an ext4 file system of 32 MiB
   on a loop device ("full disk": made as root where mount works, else
   reported as not made); one address holds 20 never-read requests for
   r1's events (default buffers: the write rule keeps them for this
   case's 75 s); beside it, from other addresses, a reader at 20 kB/s for
   60 s and one of 128 KiB every 58 s (from its start) for 75 s, each
   then at full speed (readers the write rule keeps), and from 5 s on
   full-speed reads in a loop (retried after a 503's Retry-After) for 70 s.
   Reported: the files' most open, their disk blocks' and size's peaks
   (MB), how the never-read requests stand at 75 s, the readers' and
   the loop's reads. Target: the two kept readers whole; no never-read
   request closed but with a 503 with Retry-After; every looped read whole
   or a 503 with Retry-After before any byte, at least one whole; the
   files' blocks within their bound.
   The budget is one at which the looping address's reads fit beside the
   stalled address once nothing more can move: a read of r1's events holds
   about 75 MiB while it reads (its largest event is about 18 MB), one
   address holds at most half the budget, and a read larger than the large
   reads' part (7/8 of the budget) waits for every large answer that cannot
   move; at 64 MiB such a read could get in only once the stalled reads
   ended. At 256 MiB the large part less the stalled address's half leaves
   96 MiB: room for that read and what the two kept readers keep.

Cases 16 to 20 share the places by client down to a last resort: a client
within its equal part of the places (the cap over the clients that hold
places or wait for one, at least one) that waits while nothing else may
give way takes a place from the client holding most beyond its part, which
gives way the answer it has gone longest without taking a byte of (of those
it takes alike, its newest): reset. "A holder" is a client whose paced
reads of r1's events hold places: at 2.5 kB/s with 4 KiB receive buffers,
or at 20 kB/s with default ones, opened one after another (read 1 first,
20 ms apart), each going until the server ends it or the case stops it
(25 s after the last one opened at the latest, so that a newcomer kept out
gets in at last: its times show how long it waited). "The newcomer" comes
from another address (as another subject) 5 s after the holders' last
read opened: GET /health on a fresh connection, then a read of r1's last
checkpoint (18 MB) at full speed on another, compared with a lone read of
it. Reported: /health's time and status (0 when unanswered in 10 s); the
read's status, time to its first byte, whether it is whole; each holder's
reads begun by the newcomer's arrival, those still open and unbroken at
the end of its read ("going"), and each one the server ended: how (reset,
closed, 503) and when (s from the newcomer's arrival). The newcomer's
target: /health 200 within 1 s; the read whole, its first byte within
2 s.

16. "16 newcomer beside one address's 2.5 kB/s reads <store> <mode>" (cap
   16): a holder with 16 reads at 2.5 kB/s (4 KiB buffers), every place.
   Target: the newcomer's; the holder keeps 8 of its reads going (its
   equal part: the cap over two clients).
17. "17 newcomer beside one address's 20 kB/s reads <store> <mode>": the
   same with the 16 reads at 20 kB/s (default buffers).
18. "18 newcomer beside two addresses' <pace> reads <store> <mode>" (cap
   16): two holders with 8 reads each, at 2.5 kB/s or at 20 kB/s (a server
   each). Target: the newcomer's; each holder keeps 5 (16 over 3 clients).
19. "19 newcomers at the default cap <store> <mode>" (cap 256): a holder
   with 256 reads at 2.5 kB/s (4 KiB buffers); then 10 newcomers at once,
   each from an address of its own (127.1.0.x). Reported for the
   newcomers: /health's p50 and max, their reads' first bytes (p50, max)
   and outcomes (as in 7 to 10), and each one that missed the target in
   full. Target: every /health 200 within 1 s; every read whole.
20. "20 /health beside a flood queued behind its reads <store> <mode>" (cap
   16): the flood's address (its subject in token mode) holds every place
   with 16 reads at 2.5 kB/s (4 KiB buffers); 3 s after they opened, it
   keeps 3,000 never-read requests for r1's events (each reopened once the
   server closes it), most of them queued in the waiting room and the
   listen backlog; after a warm-up of 3 s, for 10 s, GET /health from
   another address in a loop, as in 8. Reported besides: the flood's reads
   as a holder's above (the /health loop its newcomer), the listen queue,
   the flood's connections. Target: every /health 200 within 2 s.

Cases 21 and 22 repeat a case, each run on fresh servers; BENCH_FAIRNESS_RUNS
sets the number of runs (default 20 and 10). They run beside
BENCH_FAIRNESS_LOAD when it is set: a shell command run again and again
throughout, each time in a process group of its own, ended with the case
(the test command's load: BENCH_FAIRNESS_LOAD='taskset -c 0,1 bash
scripts/test.sh'). Reported: how many times the load began and how many of
those failed; the runs, how many met the repeated case's own target, its
counts summed over the runs (", all runs") and its times at their largest
(", largest").

21. "21 20 kB/s reader beside its own full-speed reads <store>" (header
   mode, cap 16): 30 addresses keep an idle socket each (reopened once the
   server closes it); the victim's 20 kB/s reader (default buffers) for
   20 s, then at full speed to its end (20 s is past the first fill of its
   receive buffer, while which a reader that reads slowly and one that
   never reads may look alike), and its full-speed reads until that reader
   is done, beside the /health loop, as in 10. 20 runs of about 30 s
   (10 minutes a store). Target: the 20 kB/s reader never cut after its
   first byte, in any run.
22. "22 burst reader and follower again <store>": case 11 (budgets 32, 64
   and 128 MiB) 10 times, beside the test command's load (above), about
   3.5 minutes a run (35 minutes a store). Target: P and F whole in every
   run.

Cases 23 to 29 try the sharing of the places by client at its edges, in
header mode. A request on a fresh connection (a /health) is classed as
answered 200; a 503 with Retry-After; "closed unanswered" (a close or a
reset before any byte: its client sends it again); "no answer in 10 s"
(none by the limit below); or "other" (another status, a 503 without
Retry-After, an answer cut after its first byte). "In time": one of the
first three within 10.5 s of connecting (the waiting room turns a
connection away once it has waited 10 s there; its 503 or close comes a
few milliseconds later, and it waited a moment in the listen queue
before). A read of r1's events "began" with its answer's first byte (a
200); its wait is from connecting to that byte, or to its end without one.

23. "23 stopped answer beside live reads at cap 3 <store>" (cap 3): client
   X (127.0.0.4) reads r1's events at full speed for 5.9 MB (the answer's
   head counted), then stops reading, its socket kept open, and opens a
   second read of them that it takes at 20 kB/s; client Y (127.0.0.5)
   takes a read of them at 20 kB/s from the start (default buffers, all);
   13 s from the start, a newcomer (127.0.0.3) asks GET /health on a fresh
   connection; at 60 s the case ends the reads still going. Reported:
   /health's time and status; for X's stopped answer, X's live read and
   Y's read, how each ended (reset or closed by the server, a 503, or
   "stopped": still going when the case ended it) and when (s from the
   start); the bytes X's stopped read took, and the most its system held
   unread. Target: /health 200 within 1 s; X's live read and Y's never
   cut; X's stopped answer reset.
24. "24 stopped readers": on a server of every store (the default cap and
   budget), all at once, two readers (default socket buffers) take 5 MiB
   and 50 MiB of r1's events at full speed, then stop reading, their
   sockets kept open, until the server ends their reads (its TCP state
   tells: a reset, or a FIN), or 18 minutes and 10 s have passed since the
   last one stopped. Reported: each one's time from its stop to its cut
   (nan when not cut), how long it was watched after its stop, how it
   ended, the bytes it took and the most its system held unread, and the
   host's tcp_rmem (its min, default and max bytes: how far the system's
   receive buffer may grow as its reader reads fast). Target: each cut
   within 18 minutes of its stop (README, Connections and requests: one
   that stops taking is cut within 18 minutes of when it stopped, however
   fast it read before: what it took ahead of the pace counts as far as
   64 KiB, what its system may hold unread as far as 2 MiB). Some 19
   minutes when one is not cut.
25. "25 paced reads of 20 addresses at cap 16 <buffers> buffers <store>"
   (cap 16; 4 KiB receive buffers, or default ones, a server each): 20
   addresses (127.1.0.1 on) each open one read of r1's events at once and
   take it at 2.5 kB/s; from 5 s after they opened, GET /health from
   another address in a loop (a new connection each, 50 ms after the last
   ended); at 60 s the case ends the reads. Reported: the reads that began
   and those of them cut (by how); those that did not begin by how they
   ended (a 503 with Retry-After, closed before any byte, still waiting at
   the end) and their longest wait; the first cut's time (s from the
   opening); the reads not in time; /health's answers by kind (and of
   those with no answer, how many never connected), p50, p99 and max.
   Target: no read that began is cut; every read and every /health in
   time (none waits longer than the waiting room's 10 s). At 16 places
   held by 16 clients each within its part, taking its answer, no place
   is made for /health: it waits in the room and is turned away at 10 s.
26. "26 newcomer beside 300 addresses' unread at cap 256 <store>" (cap
   256): 300 addresses each keep one never-read request for r1's events
   open (4 KiB receive buffers, each reopened once the server closes it);
   after a warm-up of 3 s, a newcomer from another address asks GET
   /health on a fresh connection, then reads r1's events at full speed on
   another. Reported: /health's time, status and kind; the read's status,
   time to its first byte, how it ended and whether whole; the flood's
   connections. Target: /health and the read in time.
27. "27 /health beside 200 addresses' silent pairs at cap 64 <store>" (cap
   64): 200 addresses each keep 2 connections that never send anything
   (each reopened once the server closes it); after a warm-up of 3 s, for
   20 s, GET /health from another address in a loop, as in 8. Reported as
   9. Target: every /health 200.
28. "28 late /health among 64 idle addresses at cap 16 <store>" (cap 16):
   the 64 idle addresses of 10; after a warm-up of 3 s, another address
   connects and sends GET /health 300 ms later, 20 times (a new connection
   each, 50 ms after the last ended). Reported: how many of each kind (of
   the classes above), and their p50, p99 and max. Target: each, in time,
   what the README says a late sender meets: closed unanswered, or
   (its request whole by the close) a 503 with Retry-After, or 200 when it
   got a place; nothing else.
29. "29 accept cost at scale <holding> <store>": at a large cap and at cap
   256 (a server each), addresses (127.1.x.y) each hold 2 connections, as
   many as places. The holding is "idle pairs" (sockets that never send
   anything; 5,000 addresses at cap 10,000, 128 at cap 256) or "slow reads"
   (1,024 addresses at cap 2,048, 128 at cap 256): answers being taken
   slowly, the server's write waiting for its client, so that a newcomer's
   place comes from far down the order of giving way (an idle connection
   when there is one, else the last resort) rather than from idle ones.
   Each such connection sets TCP_MAXSEG 536 and a 4 KiB receive buffer
   before it connects, asks GET /openapi.json (about 112 kB, static: no
   share of the memory budget) three times at once (pipelined) and reads
   at 2.5 kB/s, above the write pace, asking once more as each answer
   ends: about 45 requests a second at cap 2,048. The server's send buffer
   holds more than one answer here (Linux grows it with the congestion
   window, to some 390 kB of memory within a minute, whatever the segment
   or the receive buffer: bbr), so a single answer would lie whole in it
   within a second or two, its connection idle in the server's books until
   closed as one after 30 s; three asked ahead keep a write waiting. What
   each costs bounds the cap: some 350 kB of the kernel's TCP memory (2,048
   hold some 730 MB; the system's pressure begins at tcp_mem's middle
   bound), and the server's look at its client's progress 40 times a
   second (2,048 take about a core: 13 to 18 s of the server's CPU time a
   window, beside which the accepts of 200/s, about 1 s, may not show, and
   "net" is then not above 0). Reported for them: the server's
   established connections' send queues (`ss`, every 3 s through the
   windows): the share with bytes queued (mean and least of the samples),
   the mean queued of those, the most queued in all; the system's TCP
   memory (/proc/net/sockstat) at the first sample and at its most, and
   tcp_mem's bounds (MB). Each connection is reopened once the server
   closes it; they first open evenly over 30 s (the time the server lets a
   silent one be, so that the idle ones come back evenly, not all at
   once), and the holders (a child process) look at each once a second.
   After a warm-up of 35 s (80 s for slow reads: past their first answers'
   ends), four windows of 15 s: the holders alone; new connections from
   500 other addresses at 200/s, then at 1,000/s, each sending GET /health
   and reading its answer; the holders alone again. Reported, at each cap
   and rate: the server's CPU time (user + system, from /proc/<pid>/stat)
   per 1,000 connections it accepted in the window (the /health ones and
   the holders' reopened ones), and the same less the holders alone
   ("net": the mean CPU time and reopened connections of their two
   windows taken off, which leaves the accepts' own cost; not above 0
   when the server had no CPU time to spare for them); /health's answers
   by kind, p50, p99 and max; the connections established at the first
   window's start; the server's open files limit (it raises its soft
   limit to the hard one, which must exceed the cap) and peak RSS; and
   the ratios of the large cap to cap 256 (nan where a figure is not above
   0). Target: at each rate, the net CPU time per 1,000 accepts at the
   large cap within 1.5 times cap 256's, and /health's p99 within 2 times.
   About 12 minutes a store.

Each report has a "holds" figure: 1 when its target is met, else 0.
BENCH_FAIRNESS_CASES selects cases (comma-separated: 1, 2, 3, 4, 5, 6a,
6b, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
25, 26, 27, 28, 29; 6 for both of 6; default all). PostgreSQL: set
MARNIVOLE_TEST_PG_DSN (scripts/pg.sh start); without it only SQLite runs.
To measure other code, put its package first on PYTHONPATH (the servers
and the floods are child processes that inherit it).
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import contextlib
import dataclasses
import errno
import fcntl
import json
import math
import os
import resource
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

import bench_http_flood
import bench_server_memory
import http_peers
from bench_history_flood import (LARGE, MODES, PROBE_PAUSE, Answer, credential, percentile, probe, probe_requests,
                                 request, seeded, stores)
from bench_server_memory import Sampler, port_of, server
from run import Report

HOST = "127.0.0.1"  # where the server listens
FLOOD_ADDRESS = "127.0.0.2"
OTHER_ADDRESS = "127.0.0.3"
DEFAULT_BUDGET_MIB = 512
SMALL_BUDGET_MIB = 64
FLOOD_RECEIVE_BUFFER = 4096
WARM_UP = 3.0
FULL_SPEED_TIMEOUT = 120.0  # no byte for that long: the read stalled
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)

OPENAPI = b"GET /openapi.json HTTP/1.1\r\nhost: x\r\n\r\n"
HALF_HEAD = f"GET {LARGE} HTTP/1.1\r\nhost: x\r\n".encode()
CHECKPOINT = "/api/workflow/runs/r1/checkpoints/11"  # r1's last and largest: 18 MB of state

ALL_CASES = ("1", "2", "3", "4", "5", "6a", "6b", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16", "17", "18",
             "19", "20", "21", "22", "23", "24", "25", "26", "27", "28", "29")


def chosen_cases() -> set[str]:
    named = {name.strip() for name in os.environ.get("BENCH_FAIRNESS_CASES", ",".join(ALL_CASES)).split(",")}
    return {case for case in ALL_CASES if case in named or case.rstrip("ab") in named}


def address(index: int) -> str:
    return f"127.0.0.{index}"


def events_request(mode: str, subject: str = "flooder", extra: str = "") -> bytes:
    """GET of r1's events as `subject` (in token mode), with `extra` fields."""
    return request("GET", LARGE, credential(mode, subject, "ro") + extra)


def checkpoint_request(mode: str, subject: str) -> bytes:
    """GET of r1's last checkpoint as `subject` (in token mode)."""
    return request("GET", CHECKPOINT, credential(mode, subject, "ro"))


def mcp_call(mode: str, subject: str = "flooder") -> bytes:
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "workflow.run_events", "arguments": {"run_id": "r1"}}}).encode()
    return request("POST", "/mcp/workflow", credential(mode, subject, "rw"), body)


# The seeded stores: each seeded once per run, removed when the run ends.

_STORES = contextlib.ExitStack()
_SEEDED: dict[str, dict[str, str]] = {}
atexit.register(_STORES.close)


def seeded_store(store: str) -> dict[str, str]:
    if store not in _SEEDED:
        if store == "postgres":
            env = _STORES.enter_context(bench_server_memory.postgres_store("bench_fairness_"))
        else:
            env = bench_server_memory.sqlite_store(_STORES.enter_context(tempfile.TemporaryDirectory()))
        seeded(env)
        _SEEDED[store] = env
    return _SEEDED[store]


def fresh(store: str, mode: str, cap: int | None = None, budget_mib: int = DEFAULT_BUDGET_MIB,
          settings_too: dict[str, str] | None = None):
    """A fresh server over the seeded store, in `mode`, at that connection
    cap (the default 256 without one) and budget, with `settings_too`."""
    settings = seeded_store(store) | MODES[mode] | (settings_too or {})
    if cap is not None:
        settings["MARNIVOLE_SERVER_MAX_CONNECTIONS"] = str(cap)
    return server(settings, budget_mib)


# Sockets.


def client_socket(source: str, receive_buffer: int | None = None, segment: int | None = None) -> socket.socket:
    """A TCP socket bound to the loopback address `source` (its port chosen
    at connect, so that many connections share one address); with a
    `segment`, the most it asks its peer to send in one (TCP_MAXSEG, set
    before it connects: the server's send buffer is sized by it)."""
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    if segment:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, segment)
    connection.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    connection.bind((source, 0))
    return connection


TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8  # the TCP states a reset and a FIN from the server leave


def tcp_state(connection: socket.socket) -> int:
    return connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]


def established(connection: socket.socket) -> bool:
    return tcp_state(connection) == bench_http_flood.TCP_ESTABLISHED


def ending(connection: socket.socket) -> str:
    """How the server answered a request never read, from what its socket
    holds unread: "answered <status>", "503 with Retry-After", "503 without
    Retry-After", "nothing yet" (still open), or, when nothing came before
    the server closed it, "bare reset" or "bare close"."""
    try:
        begun = connection.recv(4096, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return "nothing yet"
    except OSError:
        return "bare reset"
    if not begun:
        return "bare close"
    if begun.startswith(b"HTTP/1.1 503"):
        return "503 with Retry-After" if b"\r\nretry-after:" in begun.lower() else "503 without Retry-After"
    if begun.startswith(b"HTTP/1.1 "):
        return f"answered {begun[9:12].decode('latin-1')}"
    return "other bytes"


def unread_request(port: int, held: bytes, source: str, receive_buffer: int = FLOOD_RECEIVE_BUFFER) -> socket.socket:
    """A connection from `source` that sent `held` and is never read."""
    connection = client_socket(source, receive_buffer)
    connection.connect((HOST, port))
    connection.sendall(held)
    return connection


# Reads.


@dataclasses.dataclass
class Reading:
    answer: Answer
    ended: str  # "complete", "reset", "closed" (EOF before the end), "stalled", "connect failed", "stopped"
    seconds: float
    first_byte: float  # seconds to the answer's first byte (nan without one)
    longest_gap: float  # the longest wait for bytes after the first, in the full-speed part (s)
    longest_wait: float = math.nan  # the longest wait for bytes after the first, paced part included (s)

    def whole(self, digest: str) -> bool:
        return self.answer.done and self.answer.status == 200 and self.answer.digest.hexdigest() == digest


def read(port: int, read_request: bytes, source: str, receive_buffer: int | None = None, pace=None,
         paced_seconds: float = 0.0, shut: bool = False, on_first_byte=None,
         until: threading.Event | None = None) -> Reading:
    """`read_request` from `source`, its answer read as it comes: for
    `paced_seconds` at most `pace(elapsed seconds)` bytes of it in all
    (every byte counted, its framing included), then at full speed to its
    end. `shut` ends what the client sends once the request is sent;
    `on_first_byte()` is called as the first byte comes; once `until` is
    set, the client ends the read ("stopped": within a second in the paced
    part)."""
    answer = Answer()
    start = time.monotonic()
    first_byte = float("nan")
    longest_gap, last = 0.0, None  # `last`: the latest full-speed receive
    longest_wait, previous = math.nan, None  # `previous`: the latest receive
    taken = 0
    ended = "complete"
    connection = client_socket(source, receive_buffer)
    try:
        connection.settimeout(30)
        try:
            connection.connect((HOST, port))
            connection.sendall(read_request)
        except OSError:
            ended = "connect failed"
            return Reading(answer, ended, time.monotonic() - start, first_byte, longest_gap)
        if shut:
            connection.shutdown(socket.SHUT_WR)
        while not answer.done:
            if until is not None and until.is_set():
                ended = "stopped"
                break
            elapsed = time.monotonic() - start
            if pace and elapsed < paced_seconds:
                room = int(pace(elapsed)) - taken
                if room <= 0:
                    time.sleep(0.1)
                    continue
                connection.settimeout(1.0)
                try:
                    data = connection.recv(min(room, 65536))
                except TimeoutError:
                    continue
            else:
                connection.settimeout(FULL_SPEED_TIMEOUT)
                data = connection.recv(1 << 20)
                if last is not None:
                    longest_gap = max(longest_gap, time.monotonic() - last)
                last = time.monotonic()
            if not data:
                ended = "closed"
                break
            now = time.monotonic()
            if taken == 0:
                first_byte = now - start
                longest_wait = 0.0
                if on_first_byte:
                    on_first_byte()
            else:
                longest_wait = max(longest_wait, now - previous)
            previous = now
            taken += len(data)
            answer.feed(data)
    except TimeoutError:
        ended = "stalled"
    except OSError:
        ended = "reset"
    finally:
        connection.close()
    if previous is not None:  # the wait that ended it counts too
        longest_wait = max(longest_wait, time.monotonic() - previous)
    return Reading(answer, ended, time.monotonic() - start, first_byte, longest_gap, longest_wait)


def lone_read(port: int, mode: str, source: str, read_request: bytes | None = None) -> Reading:
    """r1's events (or `read_request`) read alone at full speed: the
    reference of the others."""
    reading = read(port, read_request or events_request(mode, "lone reader"), source)
    if not reading.answer.done or reading.answer.status != 200:
        what = "r1's events" if read_request is None else "the reference"
        raise RuntimeError(f"the lone read of {what} ended {reading.ended} at {reading.answer.length} bytes"
                           f" (status {reading.answer.status})")
    return reading


def reading_figures(name: str, reading: Reading, digest: str) -> dict[str, float]:
    return {f"{name} whole": float(reading.whole(digest)), f"{name} body bytes": float(reading.answer.length),
            f"{name} reset": float(reading.ended == "reset"), f"{name} 503": float(reading.answer.status == 503),
            f"{name} s": reading.seconds, f"{name} longest stall s": reading.longest_gap}


def server_ended(process, name: str = "") -> dict[str, float]:
    """Whether the server ended before its case did (its exit status too:
    the negative of a signal that ended it)."""
    if process.poll() is None:
        return {f"{name}server ended early": 0.0}
    return {f"{name}server ended early": 1.0, f"{name}server exit status": float(process.returncode)}


# The flood: a child process.


def rate_part(per_second: float, payloads: list[tuple[str, bytes]]) -> dict:
    """`per_second` new connections a second, each sending the next of
    `payloads` (label, bytes; empty bytes: nothing sent)."""
    return {"kind": "rate", "per_second": per_second, "payloads": payloads}


HOLD_LOOK = 0.1  # how often a held connection is looked at (s)


def held_part(count: int, payloads: list[tuple[str, bytes]], sources: list[str] | None = None,
              look: float = HOLD_LOOK, pace: float = 0.0, spread: float = 0.0, segment: int | None = None,
              ahead: int = 1) -> dict:
    """`count` connections held, each reopened once the server closed it:
    the i-th sends payloads[i % len(payloads)] from sources[i % len(sources)]
    (the flood's address without `sources`), and is looked at every `look`
    seconds; with a `pace` (bytes/s), it takes its answer at that pace and
    sends its request again as each answer ends, `ahead` of them asked
    ahead of what it read (pipelined: all sent as it opens), else it never
    reads. They first open evenly over `spread` seconds (all at once
    without); with a `segment`, each sets it as its TCP_MAXSEG
    (client_socket)."""
    return {"kind": "held", "count": count, "payloads": payloads, "look": look, "pace": pace, "spread": spread,
            "segment": segment, "ahead": ahead} | ({"sources": sources} if sources else {})


def bursts_part(count: int, every: float, payloads: list[tuple[str, bytes]]) -> dict:
    """`count` new connections at once every `every` seconds."""
    return {"kind": "bursts", "count": count, "every": every, "payloads": payloads}


async def connect_sending(connection: socket.socket, port: int, payload: bytes) -> bool:
    """Connects the non-blocking `connection` and sends `payload` as it
    opens: on loopback the handshake is mostly done when connect returns, so
    the request is sent then, before the event loop turns (the server may
    take a connection idle for 10 ms at the cap for one that sent nothing).
    Answers whether it was all sent so (else after the loop turned)."""
    loop = asyncio.get_running_loop()
    error = connection.connect_ex((HOST, port))
    if error not in (0, errno.EINPROGRESS):
        raise OSError(error, os.strerror(error))
    sent = 0
    if payload:
        with contextlib.suppress(BlockingIOError):
            sent = connection.send(payload)
    if not established(connection):
        writable = loop.create_future()
        loop.add_writer(connection.fileno(), lambda: writable.done() or writable.set_result(None))
        try:
            async with asyncio.timeout(30):
                await writable
        finally:
            loop.remove_writer(connection.fileno())
        error = connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if error:
            raise OSError(error, os.strerror(error))
    if sent < len(payload):
        await loop.sock_sendall(connection, payload[sent:])
        return False
    return True


def taken_at_pace(connection: socket.socket, room: int, answer: Answer, payload: bytes) -> tuple[Answer, int]:
    """What a held connection that reads at a pace takes of its answer now
    (`room` bytes at most, without waiting); as each answer ends, its
    request is sent again. The answer it reads next, and the bytes taken."""
    try:
        data = connection.recv(room, socket.MSG_DONTWAIT)
    except OSError:  # nothing yet, or reset: its TCP state tells
        return answer, 0
    answer.feed(data)
    while answer.done:
        with contextlib.suppress(OSError):
            connection.send(payload, socket.MSG_DONTWAIT)
        answer, rest = Answer(), answer.left_over()
        answer.feed(rest)
    return answer, len(data)


async def hold(port: int, source: str, label: str, payload: bytes, tally: collections.Counter,
               look: float = HOLD_LOOK, pace: float = 0.0, segment: int | None = None, ahead: int = 1) -> None:
    """One flood connection: sends `payload`, never reads (or reads at
    `pace`, `ahead` requests asked ahead, held_part: by the clock, a late
    look taking up to a look more),
    and waits until the server closes it (its TCP state says so, looked at
    every `look` seconds); then counts how. One still open when the flood
    stops is counted as "open at the end" with what it got: a server that
    closes a connection gracefully with its answer's bytes still unsent
    leaves it open on this side (its FIN waits behind them, and they wait
    for a read)."""
    loop = asyncio.get_running_loop()
    connection = client_socket(source, FLOOD_RECEIVE_BUFFER, segment)
    connection.setblocking(False)
    opened, at_once = False, True
    try:
        try:
            at_once = await connect_sending(connection, port, payload * ahead)
        except (OSError, TimeoutError):
            if not established(connection):
                tally[f"{label}: connect failed"] += 1
                await asyncio.sleep(0.05)
                return
        tally[f"{label}: opened"] += 1
        opened = True
        answer, room, looked = Answer(), 0.0, loop.time()
        while established(connection):
            await asyncio.sleep(look)
            if pace:
                now = loop.time()
                room, looked = min(room + pace * (now - looked), 2 * pace * look), now
                if room >= 1:
                    answer, taken = taken_at_pace(connection, int(room), answer, payload)
                    room -= taken
        opened = False
        ended = ending(connection)
        late = ", its request sent late" if ended.startswith("bare") and not at_once else ""
        tally[f"{label}: {ended}{late}"] += 1
    except asyncio.CancelledError:
        if opened:
            tally[f"{label}: open at the end, {ending(connection)}"] += 1
        raise
    finally:
        connection.close()


async def flood_part(part: dict, port: int, source: str, tally: collections.Counter, tasks: set,
                     stop: asyncio.Event) -> None:
    payloads = [(label, text.encode("latin-1")) for label, text in part["payloads"]]
    sources = part.get("sources") or [source]
    loop = asyncio.get_running_loop()

    def start(coroutine) -> None:
        task = asyncio.create_task(coroutine)
        tasks.add(task)
        task.add_done_callback(tasks.discard)

    def one(index: int):
        label, payload = payloads[index % len(payloads)]
        return hold(port, sources[index % len(sources)], label, payload, tally, part.get("look", HOLD_LOOK),
                    part.get("pace", 0.0), part.get("segment"), part.get("ahead", 1))

    if part["kind"] == "held":
        async def again(index: int) -> None:
            if part.get("spread"):  # its first opening, in its turn over the spread
                with contextlib.suppress(TimeoutError):
                    async with asyncio.timeout(part["spread"] * index / part["count"]):
                        await stop.wait()
            while not stop.is_set():
                await one(index)

        for index in range(part["count"]):
            start(again(index))
    elif part["kind"] == "rate":
        # Evenly, 5 ms at a time; what falls more than 50 ms (and two
        # connections) behind is skipped (and counted), not sent as a burst.
        begin, launched, skipped = loop.time(), 0, 0
        while not stop.is_set():
            due = int((loop.time() - begin) * part["per_second"])
            if due - (launched + skipped) > max(2.0, part["per_second"] * 0.05):
                skipped = due - launched
                tally["rate: skipped behind"] = skipped
            while launched + skipped < due:
                start(one(launched))
                launched += 1
            await asyncio.sleep(0.005)
    else:
        index = 0
        while not stop.is_set():
            for _ in range(part["count"]):
                start(one(index))
                index += 1
            with contextlib.suppress(TimeoutError):
                async with asyncio.timeout(part["every"]):
                    await stop.wait()


async def flood(plan: dict) -> None:
    """Floods until SIGTERM, or `seconds` at most; then prints its tally as
    JSON and ends the process (its sockets closed by the system). On
    SIGUSR1 it prints its tally so far, a line before the last."""
    tally: collections.Counter = collections.Counter()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, lambda: print(json.dumps(tally), flush=True))
    loop.call_later(plan["seconds"], stop.set)
    tasks: set = set()
    parts = [asyncio.create_task(flood_part(part, plan["port"], plan["source"], tally, tasks, stop))
             for part in plan["parts"]]
    await stop.wait()
    running = parts + list(tasks)
    for task in running:
        task.cancel()
    await asyncio.wait(running, timeout=20)
    print(json.dumps(tally), flush=True)
    os._exit(0)


def raise_open_files_limit() -> None:
    """The soft limit of open files raised to the hard one: a flood over
    many addresses holds many sockets at once."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def flood_main() -> None:
    """The flooding client (a child process): its plan comes as JSON on its
    standard input (one payload a connection may outgrow a command line)."""
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)  # until the flood prints its tally on it
    raise_open_files_limit()
    try:
        import uvloop

        uvloop.install()
    except ImportError:
        pass
    asyncio.run(flood(json.loads(sys.stdin.read())))


class Tally(dict):
    """A flood's tally (label: ending -> count), filled once it stopped;
    snapshot() asks the running flood for its counts so far, which come in
    `snapshots` (in the order asked) once it stopped."""

    def __init__(self, client: subprocess.Popen) -> None:
        super().__init__()
        self.client = client
        self.snapshots: list[dict[str, float]] = []

    def snapshot(self) -> None:
        self.client.send_signal(signal.SIGUSR1)


@contextlib.contextmanager
def flooding(port: int, parts: list[dict], source: str = FLOOD_ADDRESS, seconds: float = 600.0):
    """A flood from `source` while in use; yields its Tally."""
    plan = {"port": port, "source": source, "seconds": seconds,
            "parts": [part | {"payloads": [(label, payload.decode("latin-1")) for label, payload in part["payloads"]]}
                      for part in parts]}
    raise_open_files_limit()
    with tempfile.TemporaryFile("w+") as plan_file:
        json.dump(plan, plan_file)
        plan_file.seek(0)
        client = subprocess.Popen([sys.executable, __file__, "flood"], stdin=plan_file, stdout=subprocess.PIPE,
                                  text=True)
    tally = Tally(client)
    try:
        yield tally
    finally:
        if client.poll() is None:
            client.terminate()
        try:
            *snapshots, last = [json.loads(line) for line in client.communicate(timeout=120)[0].splitlines()] or [{}]
            tally.snapshots = snapshots
            tally.update(last)
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()


def flood_figures(tally: dict[str, float]) -> dict[str, float]:
    """The connections the flood opened and how they ended, by what they
    sent ("flood <what>: <ending>"); "flood closed by the server" counts
    all those seen closed."""
    figures = {f"flood {key}": float(count) for key, count in sorted(tally.items())}
    figures["flood closed by the server"] = float(sum(
        count for key, count in tally.items()
        if key.split(": ", 1)[1] not in ("opened", "connect failed", "skipped behind")
        and not key.split(": ", 1)[1].startswith("open at the end")))
    return figures


# Probes and the listen queue.


def probing(port: int, probes: dict[str, tuple[str, bytes]], seconds: float) -> dict[str, float]:
    """Each probe (name: source address, request) asked in a loop of its own
    for `seconds`, each time from a new connection, 50 ms after its last
    answer: p50, p99 and max ms, how many were asked, how many were not
    answered 200, and of those how many had no answer (closed unanswered,
    or none in 10 s)."""
    times: dict[str, list[float]] = {name: [] for name in probes}
    not_200, unanswered = collections.Counter(), collections.Counter()
    end = time.monotonic() + seconds

    def loop(name: str) -> None:
        source, probe_request = probes[name]
        while time.monotonic() < end:
            taken, status = probe(port, probe_request, source)
            times[name].append(taken)
            not_200[name] += status != 200
            unanswered[name] += status == 0
            time.sleep(0.05)

    threads = [threading.Thread(target=loop, args=(name,)) for name in probes]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    figures: dict[str, float] = {}
    for name, taken in times.items():
        figures |= {f"{name} p50 ms": statistics.median(taken), f"{name} p99 ms": percentile(taken, 0.99),
                    f"{name} max ms": max(taken), f"{name} asked": float(len(taken)),
                    f"{name} not 200": float(not_200[name]),
                    f"{name} unanswered": float(unanswered[name])}
    return figures


class ListenQueue:
    """The listen queue (Recv-Q of the listening socket, as `ss` shows it)
    while in use, sampled every 100 ms: (monotonic time, length) each."""

    def __init__(self, port: int) -> None:
        self.port = port
        self.samples: list[tuple[float, int]] = []
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch)

    def _watch(self) -> None:
        while not self._done.wait(0.1):
            shown = subprocess.run(["ss", "-ltnH", f"sport = :{self.port}"], capture_output=True, text=True).stdout
            for line in shown.splitlines():
                self.samples.append((time.monotonic(), int(line.split()[1])))

    def figures(self, cap: int, since: float) -> dict[str, float]:
        """Its longest length, its longest from `since` on, and the samples
        (of how many) at or above `cap`."""
        return {"listen queue max": float(max(length for _, length in self.samples)),
                "listen queue max after warm-up": float(max(length for at, length in self.samples if at >= since)),
                "listen queue samples at or over the cap": float(sum(length >= cap for _, length in self.samples)),
                "listen queue samples": float(len(self.samples))}

    def __enter__(self) -> ListenQueue:
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._done.set()
        self._thread.join()


# 1. Floods at the connection cap; probes from two other addresses.

CAPS = (64, 256)
SECOND_PROBE_ADDRESS = address(8)
PROBE_SECONDS = 15.0
FLOODS = ("300/s openapi x4", "300/s r1 events", "300/s mix", "3000/s silent")


def flood_parts(name: str, mode: str) -> list[dict]:
    events = events_request(mode)
    return [{"300/s openapi x4": rate_part(300, [("openapi x4", OPENAPI * 4)]),
             "300/s r1 events": rate_part(300, [("r1 events", events)]),
             "300/s mix": rate_part(300, [("idle", b""), ("r1 events", events), ("mcp run_events", mcp_call(mode)),
                                          ("half head", HALF_HEAD)]),
             "3000/s silent": rate_part(3000, [("silent", b"")])}[name]]


def floods_at_cap(store: str, mode: str, cap: int):
    def measure() -> tuple[dict[str, float], dict]:
        figures: dict[str, float] = {}
        holds = True
        for name in FLOODS:
            with fresh(store, mode, cap) as (url, process):
                port = port_of(url)
                probes = {f"{probe_name} from {who}": (source, probe_request)
                          for who, source, subject in (("other", OTHER_ADDRESS, "prober"),
                                                       ("second other", SECOND_PROBE_ADDRESS, "second prober"))
                          for probe_name, probe_request in probe_requests(mode, subject).items()}
                with Sampler(process) as sampler, ListenQueue(port) as queue, \
                        flooding(port, flood_parts(name, mode)) as tally:
                    time.sleep(WARM_UP)
                    probing_from = time.monotonic()
                    probed = probing(port, probes, PROBE_SECONDS)
            queued = queue.figures(cap, probing_from)
            holds &= all(probed[f"{probe_name} p99 ms"] < 1000 for probe_name in probes) and \
                queued["listen queue max"] < cap
            figures |= {f"{name} {key}": value for key, value in probed.items()}
            figures |= {f"{name} {key}": value for key, value in queued.items()}
            figures[f"{name} RSS MB peak"] = sampler.peak
            figures |= {f"{name} {key}": value for key, value in flood_figures(tally).items()}
        figures["holds"] = float(holds)
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 2. Readers from other addresses beside a flood of never-read streams and idle bursts.

STREAM_RATES = (8, 100)
SLOW_SECONDS = 60.0
SLOW_READERS = {  # name: (address, receive buffer, bytes/s)
    "20 kB/s": (address(4), None, 20_000),
    "2.5 kB/s 4 KiB buffer": (address(5), FLOOD_RECEIVE_BUFFER, 2_500),
}
LOOP_ADDRESS = address(6)


def readers_beside_flood(store: str, mode: str, per_second: int):
    def measure() -> tuple[dict[str, float], dict]:
        with fresh(store, mode, 64) as (url, process):
            port = port_of(url)
            lone = lone_read(port, mode, LOOP_ADDRESS)
            digest = lone.answer.digest.hexdigest()
            parts = [rate_part(per_second, [("r1 events", events_request(mode))]),
                     bursts_part(300, 5.0, [("idle", b"")])]
            slow: dict[str, Reading] = {}
            looped: list[Reading] = []
            with Sampler(process) as sampler, flooding(port, parts) as tally:
                time.sleep(WARM_UP)

                def slowly(name: str) -> None:
                    source, receive_buffer, rate = SLOW_READERS[name]
                    slow[name] = read(port, events_request(mode, f"reader {name}"), source, receive_buffer,
                                      lambda elapsed: rate * elapsed, SLOW_SECONDS)

                def in_a_loop() -> None:
                    deadline = time.monotonic() + 900
                    while len(slow) < len(SLOW_READERS) and time.monotonic() < deadline:
                        looped.append(read(port, events_request(mode, "full-speed reader"), LOOP_ADDRESS))

                threads = [threading.Thread(target=slowly, args=(name,)) for name in SLOW_READERS]
                threads.append(threading.Thread(target=in_a_loop))
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
        figures = {"lone s": lone.seconds, "stream bytes": float(lone.answer.length)}
        for name, reading in slow.items():
            figures |= reading_figures(name, reading, digest)
        figures |= {"full speed reads": float(len(looped)),
                    "full speed whole": float(sum(reading.whole(digest) for reading in looped)),
                    "full speed reset": float(sum(reading.ended == "reset" for reading in looped)),
                    "full speed 503": float(sum(reading.answer.status == 503 for reading in looped)),
                    "full speed max s": max(reading.seconds for reading in looped)}
        figures |= flood_figures(tally)
        figures["RSS MB peak"] = sampler.peak
        figures["holds"] = float(all(reading.whole(digest) for reading in (*slow.values(), *looped)))
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 3. A full-speed read beside 200 never-read streams of one address, below the cap.

BESIDE_SECONDS = 75.0  # past the flood's first cuts (35 s) and its first waits' limit (60 s)


def read_beside_unread(store: str):
    def measure() -> tuple[dict[str, float], dict]:
        with fresh(store, "header") as (url, process):
            port = port_of(url)
            lone = [lone_read(port, "header", OTHER_ADDRESS) for _ in range(3)]
            digest = lone[0].answer.digest.hexdigest()
            lone_seconds = statistics.median(reading.seconds for reading in lone)
            with Sampler(process) as sampler, flooding(port, [held_part(200, [("r1 events", events_request(
                    "header"))])]) as tally:
                time.sleep(5.0)
                beside = []
                end = time.monotonic() + BESIDE_SECONDS
                while time.monotonic() < end:
                    beside.append(read(port, events_request("header", "reader"), OTHER_ADDRESS))
        times = [reading.seconds for reading in beside]
        ratio = max(times) / lone_seconds
        figures = {"lone s": lone_seconds, "reads": float(len(beside)),
                   "reads whole": float(sum(reading.whole(digest) for reading in beside)),
                   "read p50 s": statistics.median(times), "read max s": max(times), "slowest / lone": ratio,
                   "RSS MB peak": sampler.peak} | flood_figures(tally)
        figures["holds"] = float(ratio <= 3 and all(reading.whole(digest) for reading in beside))
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 4. Two unread requests of one client, a full-speed reader of another, a budget of 64 MiB.


def budget_share(store: str, mode: str):
    def measure() -> tuple[dict[str, float], dict]:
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
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 5. Readers that take 64 KiB every 29 s, or 128 KiB every 58 s.

PACED_SECONDS = 180.0
PACES = {  # name: (bytes a take, seconds between takes, the first take's time in periods)
    "64 KiB every 29 s": (65536, 29.0, 1), "128 KiB every 58 s": (131072, 58.0, 1),
    "64 KiB every 29 s from the start": (65536, 29.0, 0), "128 KiB every 58 s from the start": (131072, 58.0, 0),
}


def paced_readers() -> tuple[dict[str, float], dict]:
    figures: dict[str, float] = {}
    with contextlib.ExitStack() as servers:
        readers = []
        for store in stores():
            for mode in MODES:
                url, _ = servers.enter_context(fresh(store, mode))
                port = port_of(url)
                lone = lone_read(port, mode, address(3))
                for index, (name, (size, period, first)) in enumerate(PACES.items()):
                    readers.append((f"{store} {mode} {name}", port, events_request(mode, f"reader {index}"),
                                    address(4 + len(readers)),
                                    lambda elapsed, s=size, p=period, f=first: s * (elapsed // p + 1 - f),
                                    lone.answer.digest.hexdigest()))
        results: dict[str, Reading] = {}

        def one(name, port, read_request, source, pace, _) -> None:
            results[name] = read(port, read_request, source, None, pace, PACED_SECONDS)

        threads = [threading.Thread(target=one, args=reader) for reader in readers]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    for name, *_, digest in readers:
        figures |= reading_figures(name, results[name], digest)
    figures["holds"] = float(all(results[name].whole(digest) for name, *_, digest in readers))
    return figures, {}


# 6a. Requests that give way at the cap: how each ended.

HELD_SECONDS = 30.0


def giving_way(store: str, mode: str):
    def measure() -> tuple[dict[str, float], dict]:
        with fresh(store, mode, 64, SMALL_BUDGET_MIB) as (url, process):
            port = port_of(url)
            with Sampler(process) as sampler, flooding(port, [held_part(200, [("r1 events", events_request(
                    mode))])]) as tally:
                time.sleep(WARM_UP)
                probed = probing(port, {"/health from other": (OTHER_ADDRESS, bench_http_flood.HEALTH)},
                                 HELD_SECONDS)
        figures = flood_figures(tally)
        figures |= probed | {"RSS MB peak": sampler.peak}
        # A request sent late (after the event loop turned) may have been
        # taken as idle for 10 ms: only those sent as their connection
        # opened decide.
        bare = sum(count for key, count in tally.items() if key.endswith((": bare reset", ": bare close")))
        figures["flood bare, request sent at once"] = bare
        figures["flood bare, request sent late"] = sum(
            count for key, count in tally.items() if ": bare" in key and key.endswith("sent late"))
        figures["holds"] = float(figures["flood closed by the server"] > 0 and bare == 0
                                 and not any(key.endswith(": 503 without Retry-After") for key in tally))
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 6b. A half-closed request waiting for its share.

HOLDER_SECONDS = 75.0
HOLDERS = ("holder never reads", "holder reads 20 kB/s")


def half_closed_waits(store: str):
    def measure() -> tuple[dict[str, float], dict]:
        figures: dict[str, float] = {}
        holds = True
        with contextlib.ExitStack() as servers:
            runs = [(mode, holder, port_of(servers.enter_context(fresh(store, mode, budget_mib=SMALL_BUDGET_MIB))[0]))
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
                        port, events_request(mode, "holder"), FLOOD_ADDRESS, None, lambda elapsed: 20_000 * elapsed,
                        HOLDER_SECONDS)))
                    reader.start()
                time.sleep(1.0)
                waiting = read(port, events_request(mode, "half-closer", "\r\nconnection: close"), OTHER_ADDRESS,
                               shut=True)
                if connection is not None:
                    connection.close()
                if reader is not None:
                    reader.join()
                results[mode, holder] = (waiting, holding[0] if holding else None, lone)

            threads = [threading.Thread(target=one, args=run) for run in runs]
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
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# The victim of cases 7, 8 and 10: full-speed reads in a loop, a paced reader.

VICTIM_ADDRESS = address(7)
FIRST_BYTE_LIMIT = 5.0  # "within a few seconds"
RETRY_DEADLINE = 180.0  # a reader answered 503 tries again until then (s from its first request)
OUTCOMES = ("whole", "503 before any byte", "cut after its first byte", "no answer")


def many_addresses(count: int) -> list[str]:
    """`count` loopback addresses, none of those named above (127.0.0.N):
    127.1.x.y, y from 1 to 200."""
    return [f"127.1.{index // 200}.{index % 200 + 1}" for index in range(count)]


def outcome(reading: Reading, digest: str) -> str:
    """"whole"; "503 before any byte" (its answer a 503: allowed, tried
    again after its Retry-After); "cut after its first byte" (its answer
    began, not whole: a read taken back); "no answer" (closed, reset, stalled
    or refused before any byte)."""
    if reading.whole(digest):
        return "whole"
    if reading.answer.status == 503:
        return "503 before any byte"
    if not math.isnan(reading.first_byte):
        return "cut after its first byte"
    return "no answer"


def retry_after(reading: Reading) -> float:
    """The wait a 503 asks for: its Retry-After (s; 1 without one, 30 at most)."""
    try:
        return min(30.0, max(0.0, float(reading.answer.fields.get("retry-after", "1"))))
    except ValueError:
        return 1.0


def reads_in_a_loop(port: int, read_request: bytes, source: str, done) -> list[Reading]:
    """Full-speed reads of `read_request` from `source`, each on a new
    connection, one after another until `done()`; one answered 503 is
    followed by the next after its Retry-After."""
    readings: list[Reading] = []
    while not done():
        readings.append(read(port, read_request, source))
        if readings[-1].answer.status == 503:
            time.sleep(retry_after(readings[-1]))
    return readings


def paced_with_retries(port: int, read_request: bytes, source: str, rate: float,
                       paced_seconds: float = SLOW_SECONDS) -> list[Reading]:
    """A reader of default buffers at `rate` bytes/s for `paced_seconds`,
    then at full speed to the end (as in case 2); answered 503, it asks
    again after the Retry-After, until RETRY_DEADLINE. Its attempts, the
    last one last."""
    attempts: list[Reading] = []
    deadline = time.monotonic() + RETRY_DEADLINE
    while True:
        attempts.append(read(port, read_request, source, None, lambda elapsed: rate * elapsed, paced_seconds))
        wait = retry_after(attempts[-1])
        if attempts[-1].answer.status != 503 or time.monotonic() + wait > deadline:
            return attempts
        time.sleep(wait)


def readings_figures(name: str, readings: list[Reading], digest: str) -> dict[str, float]:
    """How many reads, each outcome's count, how the cut ones ended (reset,
    closed before the end, or stalled: no byte for FULL_SPEED_TIMEOUT), the
    503s without Retry-After; the time to the first byte of those answered
    200 (p50 and max, s), the time of the whole ones (p50 and max, s) and
    the longest read (s); nan where there is none."""
    counts = collections.Counter(outcome(reading, digest) for reading in readings)
    cut = collections.Counter(reading.ended for reading in readings
                              if outcome(reading, digest) == "cut after its first byte")
    first = [reading.first_byte for reading in readings if reading.answer.status == 200]
    whole = [reading.seconds for reading in readings if reading.whole(digest)]
    figures = {f"{name} reads": float(len(readings))}
    figures |= {f"{name} {kind}": float(counts[kind]) for kind in OUTCOMES}
    figures |= {f"{name} cut, {ended}": float(cut[ended]) for ended in ("reset", "closed", "stalled")}
    figures |= {f"{name} 503 without Retry-After": float(sum(
                    reading.answer.status == 503 and "retry-after" not in reading.answer.fields
                    for reading in readings)),
                f"{name} first byte p50 s": statistics.median(first) if first else math.nan,
                f"{name} first byte max s": max(first) if first else math.nan,
                f"{name} whole read p50 s": statistics.median(whole) if whole else math.nan,
                f"{name} whole read max s": max(whole) if whole else math.nan,
                f"{name} longest read s": max((reading.seconds for reading in readings), default=math.nan)}
    return figures


def paced_figures(name: str, attempts: list[Reading], digest: str) -> dict[str, float]:
    """The paced reader's attempts: its last one as reading_figures shows it,
    and how many were answered 503 before it."""
    return reading_figures(name, attempts[-1], digest) | {
        f"{name} attempts": float(len(attempts)),
        f"{name} 503 before any byte": float(sum(reading.answer.status == 503 for reading in attempts)),
        f"{name} cut after its first byte": float(sum(
            outcome(reading, digest) == "cut after its first byte" for reading in attempts))}


# 7. Full-speed reads beside 200 addresses' never-read streams, below the cap.

MANY_STREAMS_CAP = 1024
MANY_STREAMS = 200


def reads_beside_many_unread(store: str):
    def measure() -> tuple[dict[str, float], dict]:
        with fresh(store, "header", MANY_STREAMS_CAP) as (url, process):
            port = port_of(url)
            digest = lone_read(port, "header", VICTIM_ADDRESS).answer.digest.hexdigest()
            streams = held_part(MANY_STREAMS, [("r1 events", events_request("header"))],
                                many_addresses(MANY_STREAMS))
            with Sampler(process) as sampler, ListenQueue(port) as queue, flooding(port, [streams]) as tally:
                time.sleep(5.0)
                end = time.monotonic() + BESIDE_SECONDS
                looped = reads_in_a_loop(port, events_request("header", "reader"), VICTIM_ADDRESS,
                                         lambda: time.monotonic() >= end)
        figures = readings_figures("full speed", looped, digest)
        figures |= queue.figures(MANY_STREAMS_CAP, 0.0) | {"RSS MB peak": sampler.peak} | flood_figures(tally)
        figures["holds"] = float(figures["full speed whole"] == len(looped)
                                 and figures["full speed first byte max s"] <= FIRST_BYTE_LIMIT)
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 8. The victim at the cap, beside 249 addresses' never-read streams and idle sockets.

CROWD_ADDRESSES = 249


def crowd(mode: str, count: int) -> dict:
    """From each of `count` addresses 1 to 3 connections (the k-th address:
    1 + k % 3), never-read streams of r1's events and idle sockets in turn."""
    sources, payloads = [], []
    for index, source in enumerate(many_addresses(count)):
        for slot in range(1 + index % 3):
            sources.append(source)
            payloads.append(("r1 events", events_request(mode, f"crowd {index}")) if (index + slot) % 2 == 0
                            else ("idle", b""))
    return held_part(len(sources), payloads, sources)


def victim_beside(store: str, cap: int, parts: list[dict], paced_seconds: float = SLOW_SECONDS):
    """Cases 8, 10 and 21: the victim's 20 kB/s reader (for `paced_seconds`)
    and full-speed reads, and the /health loop, at `cap` beside the flood
    `parts`; the target is the victim's (the docstring)."""
    def measure() -> tuple[dict[str, float], dict]:
        with fresh(store, "header", cap) as (url, process):
            port = port_of(url)
            digest = lone_read(port, "header", VICTIM_ADDRESS).answer.digest.hexdigest()
            paced: list[Reading] = []
            probed: dict[str, float] = {}
            with Sampler(process) as sampler, ListenQueue(port) as queue, flooding(port, parts) as tally:
                time.sleep(WARM_UP)
                since = time.monotonic()
                threads = [threading.Thread(target=lambda: paced.extend(paced_with_retries(
                               port, events_request("header", "paced"), VICTIM_ADDRESS, 20_000, paced_seconds))),
                           threading.Thread(target=lambda: probed.update(probing(
                               port, {"/health from other": (OTHER_ADDRESS, bench_http_flood.HEALTH)},
                               paced_seconds)))]
                for thread in threads:
                    thread.start()
                # The full-speed reads go on while the paced reader reads, for `paced_seconds` at least.
                looped = reads_in_a_loop(port, events_request("header", "full speed"), VICTIM_ADDRESS, lambda: (
                    not threads[0].is_alive() and time.monotonic() > since + paced_seconds))
                for thread in threads:
                    thread.join()
        figures = readings_figures("full speed", looped, digest) | paced_figures("20 kB/s", paced, digest)
        figures |= probed | queue.figures(cap, since) | {"RSS MB peak": sampler.peak} | flood_figures(tally)
        reads = [*looped, *paced]
        figures["victim reads cut after their first byte"] = float(sum(
            outcome(reading, digest) == "cut after its first byte" for reading in reads))
        figures["victim reads neither whole nor 503 with Retry-After"] = float(sum(
            not reading.whole(digest) and not (reading.answer.status == 503 and "retry-after" in reading.answer.fields)
            for reading in reads))
        figures["20 kB/s answers begun, not whole"] = float(sum(
            not math.isnan(reading.first_byte) and reading.answer.status != 503 and not reading.whole(digest)
            for reading in paced))
        figures["holds"] = float(figures["victim reads cut after their first byte"] == 0
                                 and figures["victim reads neither whole nor 503 with Retry-After"] == 0
                                 and figures["20 kB/s answers begun, not whole"] == 0
                                 and figures["/health from other p99 ms"] < 1000)
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


VICTIM_TARGET = ("no read cut once begun; every other read a 503 with Retry-After; the retrying reader gets every "
                 "byte of each answer that begins; /health p99 under 1000 ms")


# 9. /health at a cap full of idle addresses and one client's never-read streams.

IDLE_CAP = 64
IDLE_ADDRESSES = {"header": IDLE_CAP - 1, "token": 249}
STREAMS_OF_ONE = 30
IDLE_PROBE_SECONDS = 20.0


def health_beside(store: str, mode: str, parts, holds):
    """Cases 9 and 27: at IDLE_CAP, beside the flood `parts()`, after a
    warm-up, GET /health from another address in a loop for
    IDLE_PROBE_SECONDS; "holds" as `holds(figures)` says."""
    def measure() -> tuple[dict[str, float], dict]:
        with fresh(store, mode, IDLE_CAP) as (url, process):
            port = port_of(url)
            with Sampler(process) as sampler, ListenQueue(port) as queue, flooding(port, parts()) as tally:
                time.sleep(WARM_UP)
                since = time.monotonic()
                probed = probing(port, {"/health from other": (OTHER_ADDRESS, bench_http_flood.HEALTH)},
                                 IDLE_PROBE_SECONDS)
        figures = probed | queue.figures(IDLE_CAP, since) | {"RSS MB peak": sampler.peak} | flood_figures(tally)
        figures["holds"] = float(holds(figures))
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


def health_beside_idle(store: str, mode: str):
    return health_beside(store, mode, lambda: [
        held_part(IDLE_ADDRESSES[mode], [("idle", b"")], many_addresses(IDLE_ADDRESSES[mode])),
        held_part(STREAMS_OF_ONE, [("r1 events", events_request(mode))])],
        lambda figures: figures["/health from other p99 ms"] < 100)


# 10. A reader's reads at a small cap filled by idle clients.

SMALL_CAP = 16
IDLE_CLIENTS = 64


def idle_clients() -> list[dict]:
    return [held_part(IDLE_CLIENTS, [("idle", b"")], many_addresses(IDLE_CLIENTS))]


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


def burst_reader_and_follower(store: str):
    def measure() -> tuple[dict[str, float], dict]:
        with contextlib.ExitStack() as servers:
            runs = [(f"{budget} MiB P {first_name}", servers.enter_context(
                        fresh(store, "header", budget_mib=budget)), first)
                    for budget in PAIR_BUDGETS_MIB for first_name, first in BURST_FIRSTS.items()]
            results: dict[str, tuple[str, Reading, Reading]] = {}
            ended: dict[str, float] = {}

            def one(name: str, started: tuple, first: int) -> None:
                port = port_of(started[0])
                digest = lone_read(port, "header", address(5)).answer.digest.hexdigest()
                follower: list[Reading] = []

                def follow() -> None:
                    time.sleep(FOLLOWER_DELAY)
                    follower.append(read(port, events_request("header", "F"), F_ADDRESS, None,
                                         lambda elapsed: 20_000 * elapsed, SLOW_SECONDS))

                thread = threading.Thread(target=follow)
                thread.start()
                p = read(port, events_request("header", "P"), P_ADDRESS, None, bursts(first), BURST_SECONDS)
                thread.join()
                results[name] = (digest, p, follower[0])
                ended.update(server_ended(started[1], f"{name}: "))

            threads = [threading.Thread(target=one, args=run) for run in runs]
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
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 12. A steady reader at 16 MB/s beside never-read requests of many addresses.

STEADY_RATE = 16_000_000
NEVER_READER_COUNTS = (5, 10, 20)
NEVER_READER_BUFFERS = {"4 KiB": FLOOD_RECEIVE_BUFFER, "default": None}
LONGEST_WAIT_LIMIT = 2.0


def steady_beside_never_readers(store: str):
    def measure() -> tuple[dict[str, float], dict]:
        figures: dict[str, float] = {}
        holds = True
        for buffer_name, receive_buffer in NEVER_READER_BUFFERS.items():
            for count in NEVER_READER_COUNTS:
                with fresh(store, "header", budget_mib=SMALL_BUDGET_MIB) as (url, process):
                    port = port_of(url)
                    digest = lone_read(port, "header", address(4)).answer.digest.hexdigest()
                    held: list[socket.socket] = []
                    opener = threading.Thread(target=lambda: held.extend(
                        unread_request(port, events_request("header"), address(10 + index), receive_buffer)
                        for index in range(count)))
                    try:
                        steady = read(port, events_request("header", "steady"), address(3), None,
                                      lambda elapsed: STEADY_RATE * elapsed, math.inf, on_first_byte=opener.start)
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
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 13. A read at the default budget beside many clients' never-read requests.

NEVER_READ_CLIENTS = (20, 40, 60)
CROWD_SETTLE = 3.0


def read_beside_never_read_clients(store: str, mode: str):
    def measure() -> tuple[dict[str, float], dict]:
        figures: dict[str, float] = {}
        holds = True
        for count in NEVER_READ_CLIENTS:
            with fresh(store, mode) as (url, process):
                port = port_of(url)
                digest = lone_read(port, mode, VICTIM_ADDRESS).answer.digest.hexdigest()
                # Header mode: an address each; token mode: a subject each, of one address.
                sources = many_addresses(count) if mode == "header" else [FLOOD_ADDRESS] * count
                held = [unread_request(port, events_request(mode, f"never-reader {index}"), source, None)
                        for index, source in enumerate(sources)]
                try:
                    time.sleep(CROWD_SETTLE)
                    reading = read(port, events_request(mode, "reader"), VICTIM_ADDRESS)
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
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 14. A full-speed read of a large checkpoint beside three slow readers of it.

CHECKPOINT_BUDGET_MIB = 128
SLOW_CHECKPOINT_READERS = 3
CHECKPOINT_READS = 3


def checkpoint_beside_slow_readers(store: str):
    def measure() -> tuple[dict[str, float], dict]:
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
                slow[index] = read(port, checkpoint, address(4 + index), None, lambda elapsed: 2_500 * elapsed,
                                   SLOW_SECONDS, on_first_byte=begun[index].set)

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
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 15. The answer files bound small, or on a full disk: one address's stalled reads beside others.

FILES_CASE_BUDGET_MIB = 256  # 7/8 of it less its half holds a read of r1's events (docstring, 15)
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


def files_at_their_bound(store: str, kind: str):
    def measure() -> tuple[dict[str, float], dict]:
        with answer_files_directory(kind) as made:
            if made is None:
                return {"full disk made": 0.0, "holds": math.nan}, {}
            settings, directory = made
            with fresh(store, "header", budget_mib=FILES_CASE_BUDGET_MIB, settings_too=settings) as (url, process):
                port = port_of(url)
                digest = lone_read(port, "header", LOOPING_ADDRESS).answer.digest.hexdigest()
                with bench_server_memory.FilesSampler(process, directory) as files:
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
                                port, events_request("header", "kept"), KEPT_ADDRESS, None,
                                lambda elapsed: 20_000 * elapsed, SLOW_SECONDS))),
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
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# Cases 16 to 20: a newcomer at a cap that one client's (or two clients')
# paced reads hold.

HOLDER_READS = SMALL_CAP  # every place of the small cap
HOLDER_PACES = {  # name: (bytes/s, receive buffer)
    "2.5 kB/s": (2_500, FLOOD_RECEIVE_BUFFER),
    "20 kB/s": (20_000, None),
}
OPENING_GAP = 0.02  # between the openings of one client's reads (s): the server sees them in that order
NEWCOMER_AT = 5.0  # after the holders' last read opened (s)
HOLD_LIMIT = 25.0  # after the last one opened (s): the case ends the holders' reads then, at the latest
HEALTH_LIMIT_MS = 1000.0
NEWCOMER_FIRST_BYTE_LIMIT = 2.0
NEWCOMER_ADDRESS, SECOND_HOLDER_ADDRESS = OTHER_ADDRESS, address(4)


class HeldReads:
    """One client's paced reads of r1's events while in use: `count` of
    them from `source` (as `subject` in token mode), opened one after
    another (read 1 first), each read at `pace` (HOLDER_PACES: its rate
    and receive buffer) until the server ends it or the case stops it: when
    it leaves, or `limit` seconds (None: no limit) after the last one opened
    (`opened` is set then), whichever comes first."""

    def __init__(self, port: int, mode: str, source: str, subject: str, count: int, pace: str,
                 limit: float | None = HOLD_LIMIT) -> None:
        rate, receive_buffer = HOLDER_PACES[pace]
        self._read = (port, events_request(mode, subject), source, receive_buffer, lambda elapsed: rate * elapsed,
                      math.inf)
        self.count, self.limit = count, limit
        self.opened, self.stopping = threading.Event(), threading.Event()
        self.begun: dict[int, float] = {}  # read: the time of its first byte (monotonic)
        self.ended: dict[int, tuple[float, Reading]] = {}  # read: the time it ended (monotonic), how
        self._threads: list[threading.Thread] = []
        self._opener = threading.Thread(target=self._open)

    def _open(self) -> None:
        for index in range(1, self.count + 1):
            if self.stopping.is_set():
                break
            thread = threading.Thread(target=self._one, args=(index,))
            thread.start()
            self._threads.append(thread)
            time.sleep(OPENING_GAP)
        self.opened.set()
        self.stopping.wait(self.limit)
        self.stopping.set()

    def _one(self, index: int) -> None:
        reading = read(*self._read, on_first_byte=lambda: self.begun.setdefault(index, time.monotonic()),
                       until=self.stopping)
        self.ended[index] = (time.monotonic(), reading)

    def going(self, at: float) -> int:
        """How many were open and unbroken at `at` (monotonic): none that the
        server ended by then (a 503 ends one too)."""
        return sum(index not in self.ended or self.ended[index][0] > at or self.ended[index][1].ended == "stopped"
                   for index in range(1, self.count + 1))

    def figures(self, name: str, arrived: float, at: float) -> dict[str, float]:
        """How many had begun (their first byte) by `arrived` (a newcomer's
        arrival), how many were going at `at`, and each one the server ended:
        how (reset, closed, stalled, 503, complete), at what time from
        `arrived` (s)."""
        figures = {f"{name} reads begun by the newcomer's arrival": float(sum(
                       when <= arrived for when in self.begun.values())),
                   f"{name} reads going at the end": float(self.going(at))}
        for index, (when, reading) in sorted(self.ended.items()):
            if reading.ended != "stopped":
                how = "503" if reading.answer.status == 503 else reading.ended
                figures[f"{name} read {index} {how} at s"] = when - arrived
        return figures

    def __enter__(self) -> HeldReads:
        self._opener.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stopping.set()
        self._opener.join()
        for thread in self._threads:
            thread.join()


def newcomer(port: int, mode: str, source: str, subject: str) -> tuple[float, int, Reading]:
    """A client's GET /health on a fresh connection (ms, status: 0 without
    an answer within 10 s), then its read of r1's last checkpoint at full
    speed on another (as `subject` in token mode)."""
    taken, status = probe(port, bench_http_flood.HEALTH, source)
    return taken, status, read(port, checkpoint_request(mode, subject), source)


def newcomer_figures(name: str, came: tuple[float, int, Reading], digest: str) -> dict[str, float]:
    taken, status, reading = came
    return {f"{name} /health ms": taken, f"{name} /health status": float(status),
            f"{name} checkpoint status": float(reading.answer.status),
            f"{name} checkpoint first byte s": reading.first_byte,
            f"{name} checkpoint ended {reading.ended}": 1.0} | reading_figures(f"{name} checkpoint", reading, digest)


NEWCOMER_TARGET = (f"/health 200 within {HEALTH_LIMIT_MS:g} ms; the checkpoint read whole, its first byte within "
                   f"{NEWCOMER_FIRST_BYTE_LIMIT:g} s; ")


def newcomer_held(came: tuple[float, int, Reading], digest: str) -> bool:
    """The newcomer's target: /health answered 200 within HEALTH_LIMIT_MS;
    its read whole, its first byte within NEWCOMER_FIRST_BYTE_LIMIT."""
    taken, status, reading = came
    return (status == 200 and taken <= HEALTH_LIMIT_MS and reading.whole(digest)
            and reading.first_byte <= NEWCOMER_FIRST_BYTE_LIMIT)


def checkpoint_digest(port: int, mode: str) -> str:
    return lone_read(port, mode, NEWCOMER_ADDRESS, checkpoint_request(mode, "lone reader")).answer.digest.hexdigest()


def newcomer_beside_holders(store: str, mode: str, holders: dict[str, tuple[str, int]], pace: str):
    """Cases 16 to 18: at SMALL_CAP, each holder (name: its address, its
    reads) keeps its reads at `pace` going; NEWCOMER_AT after they opened,
    the newcomer comes. The target: the newcomer's (newcomer_held), and
    each holder keeps its equal part of the places going to the end of the
    newcomer's read (the cap over the clients, the newcomer one of them)."""
    keep = SMALL_CAP // (len(holders) + 1)

    def measure() -> tuple[dict[str, float], dict]:
        with fresh(store, mode, SMALL_CAP) as (url, process):
            port = port_of(url)
            with contextlib.ExitStack() as holding:
                held = {name: holding.enter_context(HeldReads(port, mode, source, name, count, pace))
                        for name, (source, count) in holders.items()}
                for reads in held.values():
                    reads.opened.wait()
                time.sleep(NEWCOMER_AT)
                arrived = time.monotonic()
                came = newcomer(port, mode, NEWCOMER_ADDRESS, "newcomer")
                done = time.monotonic()
            digest = checkpoint_digest(port, mode)
            figures = server_ended(process)
        figures |= newcomer_figures("newcomer", came, digest)
        for name, reads in held.items():
            figures |= reads.figures(name, arrived, done)
        figures["holds"] = float(newcomer_held(came, digest) and all(
            reads.going(done) >= keep for reads in held.values()))
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 19. Newcomers at the default cap, which one client's paced reads hold.

DEFAULT_CAP = 256
NEWCOMERS = 10


def newcomers_at_default_cap(store: str, mode: str):
    def measure() -> tuple[dict[str, float], dict]:
        came: dict[int, tuple[float, int, Reading]] = {}
        with fresh(store, mode) as (url, process):
            port = port_of(url)
            with HeldReads(port, mode, FLOOD_ADDRESS, "holder", DEFAULT_CAP, "2.5 kB/s") as held:
                held.opened.wait()
                time.sleep(NEWCOMER_AT)
                arrived = time.monotonic()
                threads = [threading.Thread(target=lambda index=index, source=source: came.__setitem__(
                               index, newcomer(port, mode, source, f"newcomer {index}")))
                           for index, source in enumerate(many_addresses(NEWCOMERS), 1)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                done = time.monotonic()
            digest = checkpoint_digest(port, mode)
            figures = server_ended(process)
        figures |= held.figures("holder", arrived, done)
        healths = [taken for taken, _, _ in came.values()]
        firsts = [reading.first_byte for *_, reading in came.values() if not math.isnan(reading.first_byte)]
        figures |= {"newcomers": float(len(came)), "newcomers' /health p50 ms": statistics.median(healths),
                    "newcomers' /health max ms": max(healths),
                    "newcomers' /health not 200": float(sum(status != 200 for _, status, _ in came.values())),
                    "newcomers' checkpoint first byte p50 s": statistics.median(firsts) if firsts else math.nan,
                    "newcomers' checkpoint first byte max s": max(firsts, default=math.nan)}
        figures |= {f"newcomers' checkpoints {kind}": float(sum(outcome(reading, digest) == kind
                                                                 for *_, reading in came.values()))
                    for kind in OUTCOMES}
        missed = {index: one for index, one in came.items()
                  if not (one[1] == 200 and one[0] <= HEALTH_LIMIT_MS and one[2].whole(digest))}
        for index, one in sorted(missed.items()):  # each newcomer that missed the target, in full
            figures |= newcomer_figures(f"newcomer {index}", one, digest)
        figures["holds"] = float(not missed)
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 20. /health beside one client's flood queued behind its paced reads at the cap.

QUEUED_FLOOD = 3000
QUEUED_PROBE_SECONDS = 10.0
QUEUED_HEALTH_LIMIT_MS = 2000.0


def health_beside_queued_flood(store: str, mode: str):
    def measure() -> tuple[dict[str, float], dict]:
        with fresh(store, mode, SMALL_CAP) as (url, process):
            port = port_of(url)
            with Sampler(process) as sampler, ListenQueue(port) as queue, \
                    HeldReads(port, mode, FLOOD_ADDRESS, "flooder", HOLDER_READS, "2.5 kB/s", None) as held:
                held.opened.wait()
                time.sleep(WARM_UP)
                with flooding(port, [held_part(QUEUED_FLOOD, [("r1 events", events_request(mode))])]) as tally:
                    time.sleep(WARM_UP)
                    since = time.monotonic()
                    probed = probing(port, {"/health from other": (OTHER_ADDRESS, bench_http_flood.HEALTH)},
                                     QUEUED_PROBE_SECONDS)
                    done = time.monotonic()
            figures = server_ended(process)
        figures |= probed | held.figures("flood's paced", since, done) | queue.figures(SMALL_CAP, since)
        figures |= {"RSS MB peak": sampler.peak} | flood_figures(tally)
        figures["holds"] = float(figures["/health from other max ms"] <= QUEUED_HEALTH_LIMIT_MS
                                 and figures["/health from other not 200"] == 0)
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# Cases 21 and 22: runs repeated, beside a load for 22.


def runs(default: int) -> int:
    """BENCH_FAIRNESS_RUNS, else `default`."""
    return int(os.environ.get("BENCH_FAIRNESS_RUNS", default))


def repeated(measure, count: int, summed: tuple[str, ...], largest: tuple[str, ...], holds):
    """`measure` run `count` times: the figures whose names end with one of
    `summed` added up over the runs (", all runs"), those that end with one
    of `largest` at their largest (", largest"), how many runs met their own
    target, and "holds" as `holds(sums, count)` says of those sums."""
    def measure_all() -> tuple[dict[str, float], dict]:
        sums: dict[str, float] = collections.defaultdict(float)
        worst: dict[str, float] = {}
        met = 0
        for _ in range(count):
            figures, _ = measure()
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
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure_all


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


def beside_the_load(measure):
    """`measure` beside BENCH_FAIRNESS_LOAD's command, when it is set
    (beside_load), its figures first."""
    def measured() -> tuple[dict[str, float], dict]:
        with beside_load(os.environ.get("BENCH_FAIRNESS_LOAD")) as load:
            figures, peers = measure()
        return load | figures, peers

    return measured


# 21. A client's 20 kB/s reader beside its own full-speed reads, at a small cap of idle addresses.

READER_RUNS = 20
IDLE_NEIGHBOURS = 30
READER_PACED_SECONDS = 20.0  # past the first fill of its receive buffer, where a reader may look like a never-reader
READER_SUMMED = ("whole", "reset", "503", "attempts", "503 before any byte", "cut after its first byte",
                 "cut after their first byte", "cut, reset", "cut, closed", "cut, stalled", "no answer", "reads",
                 "with Retry-After", "not whole", "asked", "not 200", "unanswered")
READER_LARGEST = ("first byte max s", "longest stall s", "longest read s", "p99 ms", "max ms", "RSS MB peak",
                  "listen queue max", "20 kB/s s")


def paced_reader_runs(store: str):
    neighbours = [held_part(IDLE_NEIGHBOURS, [("idle", b"")], many_addresses(IDLE_NEIGHBOURS))]
    return beside_the_load(repeated(
        victim_beside(store, SMALL_CAP, neighbours, READER_PACED_SECONDS), runs(READER_RUNS), READER_SUMMED,
        READER_LARGEST, lambda sums, _: sums["20 kB/s cut after its first byte"] == 0))


# 22. Case 11 again and again, beside a load.

PAIR_RUNS = 10
PAIR_SUMMED = ("P whole", "F whole", "P reset", "F reset", "P 503", "F 503", "server ended early")
PAIR_LARGEST = ("F first byte s", "P longest stall s", "F longest stall s", "P s", "F s")


def burst_pair_runs(store: str):
    return beside_the_load(repeated(
        burst_reader_and_follower(store), runs(PAIR_RUNS), PAIR_SUMMED, PAIR_LARGEST,
        lambda sums, count: all(value == count for key, value in sums.items() if key.endswith(("P whole", "F whole")))))


# Cases 23 to 29: the cap's places by client at their edges.

# s from connecting: an answer (or a close) later than that is a wait too long.
# The waiting room turns a connection away once it has waited 10 s there; its
# 503 (or close) comes a moment later, after the server took it from the
# listen queue and before its 503 is written: half a second is allowed for both.
ASK_LIMIT = 10.5
ASKED_KINDS = ("200", "503 with Retry-After", "closed unanswered", "no answer in 10 s", "other")


@dataclasses.dataclass
class Asked:
    """One request on a fresh connection: ms from its connect to its end,
    the answer's status (0 without a whole answer), whether a Retry-After
    came with it, the bytes received, how it ended: "answered", "closed" or
    "reset" (by the server, before the whole answer), or "no answer" (none
    whole within ASK_LIMIT), and whether its connect was done."""
    ms: float
    status: int
    retry_after: bool
    received: int
    ended: str
    connected: bool

    @property
    def kind(self) -> str:
        """One of ASKED_KINDS: "closed unanswered" is a close or a reset
        before any byte (its client sends again); "other" another status,
        a 503 without Retry-After, or an answer cut after its first byte."""
        if self.ended == "answered":
            if self.status == 200:
                return "200"
            return "503 with Retry-After" if self.status == 503 and self.retry_after else "other"
        if self.ended == "no answer":
            return "no answer in 10 s"
        return "closed unanswered" if self.received == 0 else "other"

    def in_time(self) -> bool:
        """Answered 200 or 503 with Retry-After, or closed unanswered, within ASK_LIMIT."""
        return self.kind in ASKED_KINDS[:3] and self.ms <= ASK_LIMIT * 1000


async def ask(port: int, payload: bytes, source: str, delay: float = 0.0) -> Asked:
    """`payload` sent from `source` on a fresh connection, `delay` seconds
    after it opened, and its answer read whole (ASK_LIMIT at most)."""
    loop = asyncio.get_running_loop()
    connection = client_socket(source)
    connection.setblocking(False)
    answer, received, ended, connected = Answer(), 0, "answered", False
    start = time.perf_counter()
    try:
        async with asyncio.timeout(ASK_LIMIT):
            await loop.sock_connect(connection, (HOST, port))
            connected = True
            await asyncio.sleep(delay)
            await loop.sock_sendall(connection, payload)
            while not answer.done:
                data = await loop.sock_recv(connection, 65536)
                if not data:
                    ended = "closed"
                    break
                received += len(data)
                answer.feed(data)
    except TimeoutError:
        ended = "no answer"
    except OSError:
        ended = "reset"
    finally:
        connection.close()
    return Asked((time.perf_counter() - start) * 1000, answer.status if answer.done else 0,
                 "retry-after" in answer.fields, received, ended, connected)


def on_uvloop(coroutine):
    """`coroutine` run to its end on an event loop of its own (uvloop's where installed)."""
    try:
        import uvloop

        factory = uvloop.new_event_loop
    except ImportError:
        factory = None
    with asyncio.Runner(loop_factory=factory) as runner:
        return runner.run(coroutine)


def asked_in_a_loop(port: int, payload: bytes, source: str, done, delay: float = 0.0) -> list[Asked]:
    """`payload` asked again and again from `source` (each on a new
    connection, `delay` after it opened, 50 ms after the last one ended)
    until `done(those asked so far)`."""
    async def loop() -> list[Asked]:
        asks: list[Asked] = []
        while not done(asks):
            asks.append(await ask(port, payload, source, delay))
            await asyncio.sleep(PROBE_PAUSE)
        return asks

    return on_uvloop(loop())


def asked_at_rate(port: int, payload: bytes, sources: list[str], per_second: float, seconds: float) -> list[Asked]:
    """`payload` asked on `per_second` new connections a second for
    `seconds` (evenly, the sources in turn), each answer read whole; returns
    once every one ended."""
    async def rate() -> list[Asked]:
        loop = asyncio.get_running_loop()
        begin, asking = loop.time(), []
        while (due := min(int((loop.time() - begin) * per_second), int(seconds * per_second))) < seconds * per_second:
            while len(asking) < due:
                asking.append(asyncio.create_task(ask(port, payload, sources[len(asking) % len(sources)])))
            await asyncio.sleep(0.002)
        asking.extend(asyncio.create_task(ask(port, payload, sources[index % len(sources)]))
                      for index in range(len(asking), due))
        return list(await asyncio.gather(*asking))

    return on_uvloop(rate())


def asked_figures(name: str, asks: list[Asked]) -> dict[str, float]:
    """How many were asked, of each kind (ASKED_KINDS), those without an
    answer whose connect was not done, how many not in time
    (Asked.in_time); their p50, p99 and max (ms)."""
    kinds = collections.Counter(asked.kind for asked in asks)
    times = [asked.ms for asked in asks] or [math.nan]
    return {f"{name} asked": float(len(asks)), **{f"{name} {kind}": float(kinds[kind]) for kind in ASKED_KINDS},
            f"{name} no answer, not connected": float(sum(
                asked.kind == "no answer in 10 s" and not asked.connected for asked in asks)),
            f"{name} not in time": float(sum(not asked.in_time() for asked in asks)),
            f"{name} p50 ms": statistics.median(times), f"{name} p99 ms": percentile(times, 0.99),
            f"{name} max ms": max(times)}


@dataclasses.dataclass
class Stopped:
    """A read that took its answer at full speed to some bytes, then
    stopped reading, its connection kept open: the answer's status, the
    bytes it took (the head's too), when it stopped and when the server
    ended it (monotonic; nan when it did not), how ("reset"; "closed": a
    FIN; "open at the end"; else how the read ended before it stopped),
    and the most bytes its system held unread after it stopped."""
    status: int = 0
    taken: int = 0
    stopped: float = math.nan
    ended: float = math.nan
    how: str = "open at the end"
    unread: int = 0


def stopped_read(port: int, read_request: bytes, source: str, stop_after: int, until: threading.Event,
                 on_stopped=None, stopped: Stopped | None = None) -> Stopped:
    """`read_request` from `source` (default socket buffers), its answer
    read at full speed to `stop_after` bytes, then never again; its
    connection looked at every 100 ms until the server ends it or `until`
    is set. `on_stopped()` is called as it stops. Filled as it goes:
    `stopped` (a new one without it), returned."""
    stopped, answer = stopped or Stopped(), Answer()
    connection = client_socket(source)
    try:
        connection.settimeout(FULL_SPEED_TIMEOUT)
        connection.connect((HOST, port))
        connection.sendall(read_request)
        while stopped.taken < stop_after and not answer.done:
            data = connection.recv(min(1 << 20, stop_after - stopped.taken))
            if not data:
                stopped.how = "closed before it stopped"
                return stopped
            stopped.taken += len(data)
            answer.feed(data)
        stopped.status = answer.status
        if answer.done:
            stopped.how = "complete before it stopped"
            return stopped
        stopped.stopped = time.monotonic()
        if on_stopped:
            on_stopped()
        while not until.wait(0.1):
            state = tcp_state(connection)
            if state != bench_http_flood.TCP_ESTABLISHED:
                stopped.ended = time.monotonic()
                stopped.how = {TCP_CLOSE: "reset", TCP_CLOSE_WAIT: "closed"}.get(state, f"TCP state {state}")
                break
            stopped.unread = max(stopped.unread, struct.unpack(
                "i", fcntl.ioctl(connection.fileno(), termios.FIONREAD, b"\0" * 4))[0])
    except TimeoutError:
        stopped.how = "stalled before it stopped"
    except OSError:
        stopped.how = "reset before it stopped"
    finally:
        connection.close()
    return stopped


def stopped_figures(name: str, stopped: Stopped, since: float) -> dict[str, float]:
    """A stopped read: how it ended, its bytes taken and held unread, when
    it stopped and ended (s from `since`, monotonic)."""
    return {f"{name} {stopped.how}": 1.0, f"{name} status": float(stopped.status),
            f"{name} taken bytes": float(stopped.taken), f"{name} unread max bytes": float(stopped.unread),
            f"{name} stopped at s": stopped.stopped - since, f"{name} ended at s": stopped.ended - since}


def ended_at_figures(name: str, reading: Reading, ended_at: float, since: float) -> dict[str, float]:
    """A read the case ends ("stopped") unless the server did first: how it
    ended, when (s from `since`), its first byte (s) and body bytes."""
    how = "503" if reading.answer.status == 503 else reading.ended
    return {f"{name} {how}": 1.0, f"{name} ended at s": ended_at - since, f"{name} first byte s": reading.first_byte,
            f"{name} body bytes": float(reading.answer.length)}


def paced_events(port: int, source: str, rate: float, receive_buffer: int | None, until: threading.Event,
                 subject: str = "reader") -> tuple[Reading, float]:
    """r1's events read from `source` at `rate` bytes/s until `until` is
    set or the server ends it: the read and when it ended (monotonic)."""
    reading = read(port, events_request("header", subject), source, receive_buffer, lambda elapsed: rate * elapsed,
                   math.inf, until=until)
    return reading, time.monotonic()


def waited(reading: Reading) -> float:
    """How long a read waited from connecting (s): to its first byte, or
    to its end without one."""
    return reading.seconds if math.isnan(reading.first_byte) else reading.first_byte


def read_in_time(reading: Reading) -> bool:
    """Whether a read's answer began (200, or a 503 with Retry-After), or
    the server closed it before any byte, within ASK_LIMIT of connecting."""
    if reading.answer.status:
        return reading.first_byte <= ASK_LIMIT and (reading.answer.status == 200 or (
            reading.answer.status == 503 and "retry-after" in reading.answer.fields))
    return math.isnan(reading.first_byte) and reading.ended in ("closed", "reset") and reading.seconds <= ASK_LIMIT


# 23. A client's stopped answer beside its live read and another client's, at a cap of 3.

TINY_CAP = 3
STOPPED_AFTER = 5_900_000  # bytes X takes at full speed before it stops
NEWCOMER_SECONDS = 13.0  # from the start
LIVE_SECONDS = 60.0
X_ADDRESS, Y_ADDRESS = address(4), address(5)


def stopped_beside_live(store: str):
    def measure() -> tuple[dict[str, float], dict]:
        with fresh(store, "header", TINY_CAP) as (url, process):
            port = port_of(url)
            until = threading.Event()
            got: dict[str, tuple] = {}
            live = {name: threading.Thread(target=lambda name=name, source=source: got.__setitem__(
                        name, paced_events(port, source, 20_000, None, until, name)))
                    for name, source in (("X live", X_ADDRESS), ("Y", Y_ADDRESS))}
            start = time.monotonic()
            stopper = threading.Thread(target=lambda: got.__setitem__("X stopped", stopped_read(
                port, events_request("header", "X"), X_ADDRESS, STOPPED_AFTER, until, live["X live"].start)))
            stopper.start()
            live["Y"].start()
            time.sleep(max(0.0, start + NEWCOMER_SECONDS - time.monotonic()))
            arrived = time.monotonic()
            taken, status = probe(port, bench_http_flood.HEALTH, NEWCOMER_ADDRESS)
            until.wait(max(0.0, start + LIVE_SECONDS - time.monotonic()))
            until.set()
            for thread in (stopper, *live.values()):
                if thread.ident is not None:  # X's live read opens once X stopped
                    thread.join()
            figures = server_ended(process)
        stopped = got["X stopped"]
        figures |= {"newcomer came at s": arrived - start, "newcomer /health ms": taken,
                    "newcomer /health status": float(status)} | stopped_figures("X stopped", stopped, start)
        for name in live:
            if name in got:
                figures |= ended_at_figures(name, *got[name], start)
        figures["holds"] = float(status == 200 and taken <= HEALTH_LIMIT_MS and stopped.how == "reset"
                                 and all(name in got and got[name][0].ended == "stopped"
                                         and got[name][0].answer.status != 503 for name in live))
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 24. Readers that stop: each cut within the README's bound.

# README, Connections and requests: one that stops taking is cut within 18
# minutes of when it stopped (34 times 30 s at 64 KiB per 30 s: the 64 KiB it
# may have taken ahead, 64 KiB behind and 2 MiB its system may hold unread).
STOPPED_TAKER_CUT_MINUTES = 18
STOPPING_READERS = {"5 MiB": 5 << 20, "50 MiB": 50 << 20}  # name: the bytes it takes before it stops


def tcp_rmem() -> dict[str, float]:
    """The host's TCP receive buffer sizes: min, default, max (bytes)."""
    with open("/proc/sys/net/ipv4/tcp_rmem") as sizes:
        return {f"tcp_rmem {name} bytes": float(size) for name, size in zip(("min", "default", "max"),
                                                                             sizes.read().split())}


def stopping_readers() -> tuple[dict[str, float], dict]:
    limit = STOPPED_TAKER_CUT_MINUTES * 60.0
    figures = tcp_rmem()
    with contextlib.ExitStack() as servers:
        readers = [(f"{store} {name}:", port_of(servers.enter_context(fresh(store, "header"))[0]), size)
                   for store in stores() for name, size in STOPPING_READERS.items()]
        until = threading.Event()
        got = {name: Stopped() for name, *_ in readers}
        threads = [threading.Thread(target=stopped_read, args=(port, events_request("header", name),
                                                               address(4 + index), size, until),
                                    kwargs={"stopped": got[name]})
                   for index, (name, port, size) in enumerate(readers)]
        for thread in threads:
            thread.start()
        # Each is let be until the server ends it, or for the limit (and 10 s) from the last stop.
        while any(thread.is_alive() for thread in threads):
            if all(not thread.is_alive() or not math.isnan(one.stopped) for thread, one in zip(threads, got.values())):
                stops = [one.stopped for one in got.values() if not math.isnan(one.stopped)]
                if time.monotonic() > max(stops, default=0.0) + limit + 10.0:
                    break
            time.sleep(1.0)
        until.set()
        ended = time.monotonic()
        for thread in threads:
            thread.join()
    holds = True
    for name, *_ in readers:
        stopped = got[name]
        cut = stopped.how in ("reset", "closed") and stopped.ended - stopped.stopped <= limit
        figures |= {f"{name} {stopped.how}": 1.0, f"{name} taken bytes": float(stopped.taken),
                    f"{name} unread max bytes": float(stopped.unread),
                    f"{name} stop to cut s": stopped.ended - stopped.stopped, f"{name} cut in time": float(cut),
                    f"{name} watched after its stop s": (
                        ended if math.isnan(stopped.ended) else stopped.ended) - stopped.stopped}
        holds &= cut
    figures["holds"] = float(holds)
    return {key: round(value, 2) for key, value in figures.items()}, {}


# 25. Paced reads of more addresses than places, beside a newcomer's /health loop.

PACED_ADDRESSES = 20
PACED_OPEN_SECONDS = 60.0
NEWCOMER_LOOP_AFTER = 5.0  # s after the reads opened


def paced_reads_of_many(store: str, receive_buffer: int | None):
    def measure() -> tuple[dict[str, float], dict]:
        with fresh(store, "header", SMALL_CAP) as (url, process):
            port = port_of(url)
            until = threading.Event()
            got: dict[int, tuple[Reading, float]] = {}
            threads = [threading.Thread(target=lambda index=index, source=source: got.__setitem__(
                           index, paced_events(port, source, 2_500, receive_buffer, until, f"reader {index}")))
                       for index, source in enumerate(many_addresses(PACED_ADDRESSES))]
            opened = time.monotonic()
            for thread in threads:
                thread.start()
            time.sleep(NEWCOMER_LOOP_AFTER)
            asks = asked_in_a_loop(port, bench_http_flood.HEALTH, OTHER_ADDRESS,
                                   lambda _: time.monotonic() >= opened + PACED_OPEN_SECONDS)
            until.set()
            for thread in threads:
                thread.join()
            figures = server_ended(process)
        readings = [reading for reading, _ in got.values()]
        cut_at = [ended - opened for reading, ended in got.values()
                  if reading.answer.status == 200 and reading.ended != "stopped"]
        began = [reading for reading in readings if reading.answer.status == 200]
        others = [reading for reading in readings if reading.answer.status != 200]
        cut = collections.Counter(reading.ended for reading in began if reading.ended != "stopped")
        figures |= {"reads": float(len(readings)), "reads begun": float(len(began)),
                    "reads begun then cut": float(cut.total()),
                    **{f"reads begun, cut, {how}": float(count) for how, count in sorted(cut.items())},
                    "reads begun, first cut at s": min(cut_at, default=math.nan),
                    "reads begun, first byte max s": max((reading.first_byte for reading in began), default=math.nan),
                    "reads not begun, 503 with Retry-After": float(sum(
                        reading.answer.status == 503 and "retry-after" in reading.answer.fields for reading in others)),
                    "reads not begun, closed before any byte": float(sum(
                        math.isnan(reading.first_byte) and reading.ended in ("closed", "reset") for reading in others)),
                    "reads not begun, still waiting at the end": float(sum(
                        math.isnan(reading.first_byte) and reading.ended == "stopped" for reading in others)),
                    "reads not begun, longest wait s": max((waited(reading) for reading in others), default=math.nan),
                    "reads not in time": float(sum(not read_in_time(reading) for reading in readings))}
        figures |= asked_figures("/health from other", asks)
        figures["holds"] = float(not cut and figures["reads not in time"] == 0
                                 and figures["/health from other not in time"] == 0)
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 26. A newcomer beside 300 addresses' never-read requests, at the default cap.

UNREAD_ADDRESSES = 300


def newcomer_beside_many_unread(store: str):
    def measure() -> tuple[dict[str, float], dict]:
        parts = [held_part(UNREAD_ADDRESSES, [("r1 events", events_request("header"))],
                           many_addresses(UNREAD_ADDRESSES))]
        with fresh(store, "header", DEFAULT_CAP) as (url, process):
            port = port_of(url)
            digest = lone_read(port, "header", NEWCOMER_ADDRESS).answer.digest.hexdigest()
            with Sampler(process) as sampler, flooding(port, parts) as tally:
                time.sleep(WARM_UP)
                health = on_uvloop(ask(port, bench_http_flood.HEALTH, NEWCOMER_ADDRESS))
                reading = read(port, events_request("header", "newcomer"), NEWCOMER_ADDRESS)
            figures = server_ended(process)
        figures |= {"/health ms": health.ms, "/health status": float(health.status), f"/health {health.kind}": 1.0,
                    "read status": float(reading.answer.status), "read first byte s": reading.first_byte,
                    f"read ended {reading.ended}": 1.0, "read whole": float(reading.whole(digest)),
                    "read s": reading.seconds, "RSS MB peak": sampler.peak} | flood_figures(tally)
        figures["holds"] = float(health.in_time() and read_in_time(reading))
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 27. /health beside 200 addresses' silent pairs, at a cap of 64.

SILENT_ADDRESSES = 200


def pairs_of(sources: list[str]) -> list[str]:
    """Each of `sources` twice: a held part's sources for two connections each."""
    return [source for source in sources for _ in range(2)]


def silent_pairs() -> list[dict]:
    sources = pairs_of(many_addresses(SILENT_ADDRESSES))
    return [held_part(len(sources), [("silent", b"")], sources)]


# 28. /health sent late on its connection, at a small cap of idle clients.

LATE_SEND = 0.3  # s after connecting
LATE_ASKS = 20


def late_health_beside_idle(store: str):
    def measure() -> tuple[dict[str, float], dict]:
        with fresh(store, "header", SMALL_CAP) as (url, process):
            port = port_of(url)
            with flooding(port, idle_clients()) as tally:
                time.sleep(WARM_UP)
                asks = asked_in_a_loop(port, bench_http_flood.HEALTH, OTHER_ADDRESS,
                                       lambda asks: len(asks) >= LATE_ASKS, LATE_SEND)
            figures = server_ended(process)
        figures |= asked_figures("late /health", asks) | flood_figures(tally)
        figures["holds"] = float(all(asked.in_time() for asked in asks))
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


# 29. The cost of an accept at a large cap beside as many held connections.

SCALE_ASKERS = 500
SCALE_RATES = (200, 1_000)
# The holders first open over 30 s, the time the server lets a connection be
# silent: the idle ones it closes then come back evenly, not all at once.
SCALE_SPREAD = 30.0
SCALE_WINDOW = 15.0
SCALE_LOOK = 1.0  # how often the holders look at each of their connections (s)
SLOW_READ_PACE = 2_500.0  # bytes/s: above the write pace (2.2 kB/s)
OPENAPI_BYTES = 112_000  # about the answer of /openapi.json


@dataclasses.dataclass(frozen=True)
class Holding:
    """The caps (the large one first; cap: the addresses holding 2
    connections each), what each held connection sends (nothing: an idle
    one), the pace it reads its answers at (bytes/s), its TCP_MAXSEG, the
    requests it keeps asked ahead, and the warm-up before the windows (s):
    past the first openings, and, for reads, past the first answers' ends,
    when every connection asks again in its turn."""
    caps: dict[int, int]
    payload: bytes
    pace: float = 0.0
    segment: int | None = None
    ahead: int = 1
    warm_up: float = SCALE_SPREAD + 5.0


HOLDINGS = {
    "idle pairs": Holding({10_000: 5_000, 256: 128}, b""),
    # The server's write waits for each (three answers asked ahead, more than
    # its send buffer holds): some 350 KB of the kernel's TCP memory and 40
    # looks a second of the server's each, which 2,048 of them bear here.
    "slow reads": Holding({2_048: 1_024, 256: 128}, OPENAPI, SLOW_READ_PACE, 536, 3,
                          SCALE_SPREAD + OPENAPI_BYTES / SLOW_READ_PACE + 5.0),
}
SEND_QUEUE_LOOK = 3.0  # how often the server's send queues are sampled (s)
CPU_RATIO_LIMIT, P99_RATIO_LIMIT = 1.5, 2.0


def established_connections(port: int) -> int:
    """The server's established connections on `port` (`ss`)."""
    shown = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{port} )"], capture_output=True,
                           text=True).stdout
    return len(shown.splitlines())


def open_files_limit(process) -> float:
    """The soft limit of open files of `process`."""
    with open(f"/proc/{process.pid}/limits") as limits:
        return float(next(line.split()[3] for line in limits if line.startswith("Max open files")))


def tcp_memory_pages() -> int:
    """The pages the system's TCP sockets hold (/proc/net/sockstat)."""
    with open("/proc/net/sockstat") as sockstat:
        line = next(line for line in sockstat if line.startswith("TCP:"))
    fields = line.split()
    return int(fields[fields.index("mem") + 1])


def tcp_memory_bounds() -> dict[str, float]:
    """The system's TCP memory bounds (tcp_mem: below pressure, pressure,
    most; MB)."""
    with open("/proc/sys/net/ipv4/tcp_mem") as bounds:
        pages = bounds.read().split()
    return {f"tcp_mem {name} MB": int(count) * resource.getpagesize() / 1e6
            for name, count in zip(("low", "pressure", "high"), pages)}


class SendQueues:
    """The send queues (Send-Q, `ss`) of the server's established
    connections on `port`, and the pages of the system's TCP memory, sampled
    every SEND_QUEUE_LOOK s while in use."""

    def __init__(self, port: int) -> None:
        self.port = port
        self.samples: list[list[int]] = []  # each sample's send queues (bytes)
        self.tcp_pages: list[int] = []
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch)

    def _watch(self) -> None:
        while True:
            shown = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{self.port} )"],
                                   capture_output=True, text=True).stdout
            self.samples.append([int(line.split()[1]) for line in shown.splitlines()])
            self.tcp_pages.append(tcp_memory_pages())
            if self._done.wait(SEND_QUEUE_LOOK):
                return

    def figures(self, name: str) -> dict[str, float]:
        """Per sample, the share of the connections with bytes queued (mean
        and least); the mean queue of those; the most queued in all (MB);
        the system's TCP memory at the first sample and at its most (MB)."""
        shares = [sum(queued > 0 for queued in sample) / len(sample) for sample in self.samples if sample]
        queued = [size for sample in self.samples for size in sample if size > 0]
        page = resource.getpagesize()
        return {f"{name} send queues samples": float(len(self.samples)),
                f"{name} connections with bytes queued, share mean": statistics.fmean(shares) if shares else math.nan,
                f"{name} connections with bytes queued, share least": min(shares, default=math.nan),
                f"{name} queued bytes per such connection, mean": statistics.fmean(queued) if queued else 0.0,
                f"{name} queued MB most": max((sum(sample) for sample in self.samples), default=0) / 1e6,
                f"{name} TCP memory MB at the first sample": self.tcp_pages[0] * page / 1e6,
                f"{name} TCP memory MB most": max(self.tcp_pages) * page / 1e6}

    def __enter__(self) -> SendQueues:
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._done.set()
        self._thread.join()


def opened(snapshot: dict[str, float]) -> float:
    """The connections a flood had opened by its `snapshot`."""
    return sum(count for key, count in snapshot.items() if key.endswith(": opened"))


def accept_cost(store: str, cap: int, holding: str) -> dict[str, float]:
    """At `cap`, the holding's addresses of that cap holding 2 connections each (the
    holding's), after a warm-up: windows of SCALE_WINDOW s, the holders
    alone, then new connections at each of SCALE_RATES from SCALE_ASKERS
    other addresses (each asking GET /health), then the holders alone again.
    For each rate: the server's CPU time and the connections it accepted
    (the /health ones and the holders' reopened ones), the CPU ms per 1,000
    accepts, also less the holders alone (the mean of their two windows:
    "net"), and /health's figures."""
    held = HOLDINGS[holding]
    sources = pairs_of(many_addresses(held.caps[cap]))
    askers = many_addresses(max(held.caps.values()) + SCALE_ASKERS)[-SCALE_ASKERS:]
    name = f"cap {cap}"
    cpu: list[float] = []  # the server's CPU time at each window's start, and at the last one's end
    asked: list[list[Asked]] = []  # each window's asks
    with fresh(store, "header", cap) as (url, process):
        port = port_of(url)
        with Sampler(process) as sampler, flooding(port, [held_part(
                len(sources), [(holding, held.payload)], sources, SCALE_LOOK, held.pace, SCALE_SPREAD,
                held.segment, held.ahead)]) as tally:
            time.sleep(held.warm_up)
            figures = {f"{name} held at the start": float(established_connections(port)),
                       f"{name} server open files limit": open_files_limit(process)}
            # The windows follow one another, each flood snapshot ending one and
            # starting the next (snapshots asked closer than that may come as one).
            asking = threading.Thread()
            with SendQueues(port) as queues:
                for rate in (0, *SCALE_RATES, 0, None):  # the holders alone first and last
                    tally.snapshot()
                    cpu.append(http_peers.cpu_seconds(process))
                    if asking.ident is not None:
                        asking.join()  # the last answers of the window before
                    if rate is None:
                        break
                    asked.append([])
                    asking = threading.Thread(target=lambda rate=rate, asks=asked[-1]: asks.extend(asked_at_rate(
                        port, bench_http_flood.HEALTH, askers, rate, SCALE_WINDOW)) if rate else None)
                    asking.start()
                    time.sleep(SCALE_WINDOW)
        figures |= server_ended(process, f"{name} ") | {f"{name} RSS MB peak": sampler.peak} | queues.figures(name)
    if len(tally.snapshots) != len(cpu):
        raise RuntimeError(f"the holders' flood answered {len(tally.snapshots)} snapshots of {len(cpu)}")
    windows = [(after - before, asks) for before, after, asks in zip(cpu, cpu[1:], asked)]
    reopened = [opened(after) - opened(before) for before, after in zip(tally.snapshots, tally.snapshots[1:])]
    alone_cpu = (windows[0][0] + windows[-1][0]) / 2
    alone_reopened = (reopened[0] + reopened[-1]) / 2
    figures |= {f"{name} holders alone CPU s": alone_cpu, f"{name} holders alone reopened": alone_reopened}
    for rate, (spent, asks), holders_reopened in zip(SCALE_RATES, windows[1:], reopened[1:]):
        accepts = len(asks) + holders_reopened
        figures |= {f"{name} {rate}/s accepts": float(accepts), f"{name} {rate}/s holders reopened": holders_reopened,
                    f"{name} {rate}/s CPU s": spent,
                    f"{name} {rate}/s CPU ms per 1000 accepts": spent / accepts * 1e6,
                    f"{name} {rate}/s net CPU ms per 1000 accepts": (spent - alone_cpu) / (
                        accepts - alone_reopened) * 1e6} | asked_figures(f"{name} {rate}/s /health", asks)
    return figures


def accept_cost_at_scale(store: str, holding: str):
    def measure() -> tuple[dict[str, float], dict]:
        figures = tcp_memory_bounds()
        large_cap, small_cap = HOLDINGS[holding].caps
        for cap in (large_cap, small_cap):
            figures |= accept_cost(store, cap, holding)
        holds = True
        for rate in SCALE_RATES:
            large, small = f"cap {large_cap} {rate}/s", f"cap {small_cap} {rate}/s"
            # nan where a figure is not above 0: a net CPU time the holders' windows
            # did not leave (the server had none to spare for the accepts).
            ratios = {f"{rate}/s {what}, cap {large_cap} / cap {small_cap}": (
                          figures[f"{large} {what}"] / figures[f"{small} {what}"]
                          if min(figures[f"{large} {what}"], figures[f"{small} {what}"]) > 0 else math.nan)
                      for what in ("net CPU ms per 1000 accepts", "CPU ms per 1000 accepts", "/health p99 ms")}
            figures |= ratios
            cpu_ratio, _, p99_ratio = ratios.values()
            holds &= cpu_ratio <= CPU_RATIO_LIMIT and p99_ratio <= P99_RATIO_LIMIT
        figures["holds"] = float(holds)
        return {key: round(value, 2) for key, value in figures.items()}, {}

    return measure


def reports():
    """Every chosen case's reports, in the order of the docstring."""
    cases = chosen_cases()
    listed = [  # (case, name, measure, target)
        *(("1", f"1 floods {store} {mode} cap {cap}", floods_at_cap(store, mode, cap),
           "every probe's p99 under 1000 ms; listen queue below the cap")
          for store in stores() for mode in MODES for cap in CAPS),
        *(("2", f"2 readers beside a flood {store} {mode} {per_second}/s",
           readers_beside_flood(store, mode, per_second), "every read whole: none reset, none 503")
          for store in stores() for mode in MODES for per_second in STREAM_RATES),
        *(("3", f"3 full-speed read beside 200 unread {store}", read_beside_unread(store),
           "each read whole within 3 times the lone time") for store in stores()),
        *(("4", f"4 budget share {store} {mode}", budget_share(store, mode), "B's read whole")
          for store in stores() for mode in ("token", "header")),
        ("5", "5 paced readers", paced_readers, "every read whole"),
        *(("6a", f"6a giving way at the cap {store} {mode}", giving_way(store, mode),
           "each closed request got a 503 with Retry-After or its answer's start; no bare reset")
          for store in stores() for mode in MODES),
        *(("6b", f"6b half-closed wait {store}", half_closed_waits(store),
           "503 with Retry-After or the whole answer; never a bare reset") for store in stores()),
        *(("7", f"7 full-speed reads beside 200 addresses' unread {store}", reads_beside_many_unread(store),
           f"every read whole; first byte within {FIRST_BYTE_LIMIT:g} s") for store in stores()),
        *(("8", f"8 victim among 249 addresses {store} cap {cap}",
           victim_beside(store, cap, [crowd("header", CROWD_ADDRESSES)]), VICTIM_TARGET)
          for store in stores() for cap in CAPS),
        *(("9", f"9 /health beside idle addresses {store} {mode}", health_beside_idle(store, mode),
           "/health p99 under 100 ms") for store in stores() for mode in MODES),
        *(("10", f"10 reads at a cap of idle clients {store}", victim_beside(store, SMALL_CAP, idle_clients()),
           VICTIM_TARGET) for store in stores()),
        *(("11", f"11 burst reader and follower {store}", burst_reader_and_follower(store),
           f"P and F whole; F's first byte within {FIRST_BYTE_LIMIT:g} s") for store in stores()),
        *(("12", f"12 16 MB/s reader beside never-readers {store}", steady_beside_never_readers(store),
           f"whole; its longest wait for a byte under {LONGEST_WAIT_LIMIT:g} s") for store in stores()),
        *(("13", f"13 read beside never-read clients {store} {mode}", read_beside_never_read_clients(store, mode),
           f"whole; its first byte within {FIRST_BYTE_LIMIT:g} s") for store in stores() for mode in MODES),
        *(("14", f"14 checkpoint beside slow readers {store}", checkpoint_beside_slow_readers(store),
           "each full-speed read whole within 3 times the lone time") for store in stores()),
        *(("15", f"15 answer files {kind} {store}", files_at_their_bound(store, kind),
           "no read cut; the others whole or 503 with Retry-After; the looping address's reads get in")
          for store in stores() for kind in ("bound small", "full disk")),
        *(("16", f"16 newcomer beside one address's 2.5 kB/s reads {store} {mode}", newcomer_beside_holders(
            store, mode, {"holder": (FLOOD_ADDRESS, HOLDER_READS)}, "2.5 kB/s"), NEWCOMER_TARGET + "the holder keeps 8 reads going")
          for store in stores() for mode in MODES),
        *(("17", f"17 newcomer beside one address's 20 kB/s reads {store} {mode}", newcomer_beside_holders(
            store, mode, {"holder": (FLOOD_ADDRESS, HOLDER_READS)}, "20 kB/s"), NEWCOMER_TARGET + "the holder keeps 8 reads going")
          for store in stores() for mode in MODES),
        *(("18", f"18 newcomer beside two addresses' {pace} reads {store} {mode}", newcomer_beside_holders(
            store, mode, {"holder a": (FLOOD_ADDRESS, HOLDER_READS // 2),
                          "holder b": (SECOND_HOLDER_ADDRESS, HOLDER_READS // 2)}, pace),
           NEWCOMER_TARGET + "each holder keeps 5 reads going") for store in stores() for mode in MODES for pace in HOLDER_PACES),
        *(("19", f"19 newcomers at the default cap {store} {mode}", newcomers_at_default_cap(store, mode),
           f"every /health 200 within {HEALTH_LIMIT_MS:g} ms; every checkpoint read whole")
          for store in stores() for mode in MODES),
        *(("20", f"20 /health beside a flood queued behind its reads {store} {mode}",
           health_beside_queued_flood(store, mode), f"every /health 200 within {QUEUED_HEALTH_LIMIT_MS:g} ms")
          for store in stores() for mode in MODES),
        *(("21", f"21 20 kB/s reader beside its own full-speed reads {store}", paced_reader_runs(store),
           f"the 20 kB/s reader never cut in {runs(READER_RUNS)} runs") for store in stores()),
        *(("22", f"22 burst reader and follower again {store}", burst_pair_runs(store),
           f"P and F whole in each of {runs(PAIR_RUNS)} runs") for store in stores()),
        *(("23", f"23 stopped answer beside live reads at cap 3 {store}", stopped_beside_live(store),
           f"/health 200 within {HEALTH_LIMIT_MS:g} ms; X's live read and Y's never cut; X's stopped answer reset")
          for store in stores()),
        ("24", "24 stopped readers", stopping_readers,
         f"each cut within {STOPPED_TAKER_CUT_MINUTES} minutes of its stop"),
        *(("25", f"25 paced reads of 20 addresses at cap 16 {buffers} buffers {store}",
           paced_reads_of_many(store, receive_buffer), "no read cut once begun; every read and /health answered "
           f"(200, or 503 with Retry-After) or closed within {ASK_LIMIT:g} s")
          for store in stores() for buffers, receive_buffer in NEVER_READER_BUFFERS.items()),
        *(("26", f"26 newcomer beside 300 addresses' unread at cap 256 {store}", newcomer_beside_many_unread(store),
           f"/health and the read answered (200, or 503 with Retry-After) or closed within {ASK_LIMIT:g} s")
          for store in stores()),
        *(("27", f"27 /health beside 200 addresses' silent pairs at cap 64 {store}", health_beside(
            store, "header", silent_pairs, lambda figures: figures["/health from other not 200"] == 0),
           "every /health 200") for store in stores()),
        *(("28", f"28 late /health among 64 idle addresses at cap 16 {store}", late_health_beside_idle(store),
           f"each /health answered 200, or 503 with Retry-After, or closed unanswered, within {ASK_LIMIT:g} s") for store in stores()),
        *(("29", f"29 accept cost at scale {holding} {store}", accept_cost_at_scale(store, holding),
           f"at each rate, net CPU per 1000 accepts at cap {max(HOLDINGS[holding].caps)} within "
           f"{CPU_RATIO_LIMIT:g}x cap {min(HOLDINGS[holding].caps)}'s; /health p99 within {P99_RATIO_LIMIT:g}x")
          for store in stores() for holding in HOLDINGS),
    ]
    for case, name, measure, target in listed:
        if case in cases:
            yield Report(name, measure, target=target, higher_is_better=())

if __name__ == "__main__":
    if sys.argv[1:2] == ["flood"]:
        flood_main()
    else:
        raise SystemExit("run through bench/run.py client_fairness")

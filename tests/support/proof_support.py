"""What the durability and concurrency proofs of both stores share
(sqlite_proofs.py, pg_proofs.py): a child interpreter killed with SIGKILL at
a random moment, and the claim workers of the contention proofs with the
check of their logs.

A killed child writes one JSON line per report to its stdout, the first being
{"ready": true} once it is set up; `run_killed_child` starts it, waits for
that line, kills it a random 0 to `longest_delay` seconds later and answers
the reports that were written whole. A child that died of anything but the
kill found a fault (its stderr is in the assertion).
"""

import collections
import inspect
import json
import random
import signal
import subprocess
import sys
import threading
import time

# A job's states in the order its steps reach them; a reported step allows
# its state and every later one (the next step may have landed unreported).
JOB_STATES = ["PENDING", "DOING", "DONE"]
JOB_STEP = {"job-enqueue": "PENDING", "job-claim": "DOING", "job-done": "DONE"}


def _read_lines(stream, lines):
    for line in stream:
        lines.append(line)


def run_killed_child(code, arguments, rng, longest_delay):
    child = subprocess.Popen([sys.executable, "-c", code, *map(str, arguments)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
    lines = []
    reader = threading.Thread(target=_read_lines, args=(child.stdout, lines))
    reader.start()
    deadline = time.monotonic() + 60
    while not lines and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    assert lines and json.loads(lines[0]) == {"ready": True}, (lines, child.poll(), child.stderr.read())
    time.sleep(rng.uniform(0, longest_delay))
    child.send_signal(signal.SIGKILL)
    child.wait()
    reader.join()
    errors = child.stderr.read()
    child.stderr.close()
    assert child.returncode == -signal.SIGKILL, (child.returncode, errors)
    return [json.loads(line) for line in lines[1:] if line.endswith("\n")]


def transition(run, kind, transition_id, expected, step, **fields):
    """A recorded transition of `run` (workflow "w", conversation "c") as
    the store protocol takes it; `fields` adds the rest."""
    return {"contract_version": 1, "transition_id": transition_id, "expected_event_seq": expected, "kind": kind,
            "run_id": run, "workflow_id": "w", "conversation_id": "c", "step_seq": step, **fields}


# Helpers of the killed children, after a prelude that defines out (the
# report stream) and store: say(record) writes one report line and flushes
# it; the builders of a transition (the one above), a lane message and a raw
# event of namespace "crash"; claim(message, worker) claims that one message.
CRASH_CHILD_HELPERS = inspect.getsource(transition) + r'''
def say(record):
    out.write(json.dumps(record) + "\n")
    out.flush()

def lane(message_id, run=None, step=None):
    return {"kind": "project_lane_message", "message_id": message_id, "namespace": "crash",
            "inbox_id": "inbox", "conversation_id": "c", "recipient_id": "worker", "sender_id": "server",
            "msg_type": "step", "status": "pending", "created_at": 0, "available_at": 0, "run_id": run,
            "step_id": step, "correlation_id": step, "payload_json": json.dumps({"token_id": "tok"})}

def event(event_id):
    return {"kind": "raw_append", "namespace": "crash", "event_id": event_id, "entity_kind": "doc",
            "entity_id": "d", "op": "UPSERT", "payload_json": json.dumps({"id": event_id})}

def claim(message, worker, **envelope):
    claimed = store({"kind": "claim_projected_lane_messages", "namespace": "crash", "inbox_id": "inbox",
                     "claimed_by": worker, "limit": 1, "message_ids": [message], "lease_seconds": 600}, **envelope)
    assert [m["message_id"] for m in claimed] == [message], claimed
'''


# The steps both stores' killed children take alike, after a prelude that
# defines store(operation, **envelope) (the store caller), out, rng and jobs
# (the child's own namespace of index jobs) and CRASH_CHILD_HELPERS. Every
# step writes an "intent" line before each call that can land unreported and
# a "done" line once it has returned; `tag` makes the step's ids unique and
# `i` is its number. A child adds its own transaction step and runs
# CRASH_CHILD_LOOP.
CRASH_CHILD_STEPS = r'''
def append_step(tag, i):
    say({"intent": "append", "event_ids": [tag]})
    answer = store(event(tag))
    say({"done": "append", "event_ids": [tag], "seqs": [answer["seq"]]})

def run_step(tag, i):
    run = f"run-{tag}"
    say({"intent": "run", "run_id": run})
    store({"kind": "create_server_run", "run_id": run, "conversation_id": "c", "workflow_id": "w",
           "user_turn_node_id": "turn"})
    start = transition(run, "start", f"start-{run}", 0, 0, user_turn_node_id="turn", initial_state={"n": i},
                       frontier={"pending": [["plan", 0, "tok", None]]})
    started = store({"kind": "apply_recorded_runtime_transition", "transition": start})
    say({"done": "run-start", "run_id": run, "transition": start, "event_seq": started["event_seq"]})
    message = f"step-{tag}"
    say({"intent": "lane", "message_id": message})
    store(lane(message, run, "plan"))
    claim(message, "stepper")
    say({"done": "lane-claim", "message_id": message})
    say({"intent": "run-step", "message_id": message})
    handoff = {"message_id": message, "claimed_by": "stepper", "run_id": run, "step_id": "plan",
               "correlation_id": "plan"}
    step_transition = transition(run, "recorded_step_success", f"step-{run}", started["event_seq"], 1,
                                 node_id="plan", token_id="tok", update={"done": i}, frontier={})
    stepped = store({"kind": "apply_claimed_recorded_runtime_transition", "handoff": handoff,
                     "transition": step_transition})
    say({"done": "run-step", "run_id": run, "message_id": message, "transition": step_transition,
         "handoff": handoff, "event_seq": stepped["event_seq"]})

def lane_step(tag, i):
    message = f"lane-{tag}"
    say({"intent": "lane", "message_id": message})
    store(lane(message))
    claim(message, "worker")
    say({"done": "lane-claim", "message_id": message})
    if rng.random() < 0.5:
        say({"intent": "lane-ack", "message_id": message})
        assert store({"kind": "ack_projected_lane_message", "message_id": message, "claimed_by": "worker"}) is None
        say({"done": "lane-ack", "message_id": message})

def batch_step(tag, i):
    ids = [f"batch-{tag}-{k}" for k in range(3)]
    say({"intent": "batch", "event_ids": ids})
    answer = store({"kind": "batch", "operations": [{"kind": "next_global_seq"}] + [event(e) for e in ids]})
    say({"done": "batch", "event_ids": ids, "global_seq": answer[0], "seqs": [a["seq"] for a in answer[1:]]})

def job_step(tag, i):
    job = f"job-{tag}"
    say({"intent": "job", "job_id": job})
    assert store({"kind": "enqueue_index_job", "job_id": job, "namespace": jobs, "entity_kind": "doc",
                  "entity_id": job, "index_kind": "vec", "op": "UPSERT"}) == job
    say({"done": "job-enqueue", "job_id": job})
    claimed = store({"kind": "claim_index_jobs", "namespace": jobs, "limit": 1, "lease_seconds": 600})
    assert [j["job_id"] for j in claimed] == [job], claimed
    say({"done": "job-claim", "job_id": job})
    assert store({"kind": "mark_index_job_done", "job_id": job, "claim_token": claimed[0]["claim_token"]})
    say({"done": "job-done", "job_id": job})
'''


# The loop of a killed child, after CRASH_CHILD_STEPS and a prelude that
# defines generation (the child's number, in every id) and STEPS (the steps
# it chooses from at random, one repeated to weight it): it reports it is
# ready and takes steps until it is killed.
CRASH_CHILD_LOOP = r'''
say({"ready": True})
i = 0
while True:
    i += 1
    rng.choice(STEPS)(f"g{generation}-{i}", i)
'''


class CrashModel:
    """What the reports of a store's killed children say the store must
    hold. This part follows the steps of CRASH_CHILD_STEPS but the events:
    the runs' transitions and the statuses of lane messages and jobs. A
    store's model follows its events and transactions (`add_done` of the
    other finished steps, `add_pending` of the other steps left in flight)
    and checks the rest."""

    def __init__(self):
        self.events = {}          # event id -> seq, reported present
        self.absent = set()       # event ids that must not exist
        self.maybe = []           # writes left in flight: all present or none
        self.global_seq = 0
        self.starts = {}          # run id -> (transition, event_seq)
        self.steps = {}           # run id -> (handoff, transition, event_seq)
        self.recent_runs = []     # runs reported since the last check
        self.lanes = {}           # message id -> the statuses it may have (None: absent)
        self.jobs = {}            # job id -> the statuses it may have
        self.in_flight = None     # the last child's unfinished step

    def add(self, records):
        """The reports of one child; its last step may be left in flight."""
        pending = None
        for record in records:
            if "intent" in record:
                pending = record
            elif "done" in record:
                pending = None
                self._add_done(record)
        self.in_flight = pending
        if pending is None:
            return
        if pending["intent"] in ("run-step", "lane-ack"):
            self.lanes[pending["message_id"]].add("completed")  # the step or the ack may have landed
        else:
            self.add_pending(pending)

    def _add_done(self, record):
        done = record["done"]
        if done == "run-start":
            self.starts[record["run_id"]] = (record["transition"], record["event_seq"])
            self.recent_runs.append(record["run_id"])
        elif done == "run-step":
            self.steps[record["run_id"]] = (record["handoff"], record["transition"], record["event_seq"])
            self.lanes[record["message_id"]] = {"completed"}
        elif done == "lane-claim":
            self.lanes[record["message_id"]] = {"claimed"}
        elif done == "lane-ack":
            self.lanes[record["message_id"]] = {"completed"}
        elif done.startswith("job-"):
            self.jobs[record["job_id"]] = set(JOB_STATES[JOB_STATES.index(JOB_STEP[done]):])
        else:
            self.add_done(record)

    def add_done(self, record):
        raise NotImplementedError

    def add_pending(self, pending):
        raise NotImplementedError

    def check_runs(self, store, generation, older):
        """A repeated transition answers the stored result, through
        store(operation): for the runs the last child reported and `older`
        of the others, sampled by `generation`."""
        recent = set(self.recent_runs) | set(random.Random(generation).sample(sorted(self.starts),
                                                                             min(older, len(self.starts))))
        self.recent_runs.clear()
        for run, (transition, event_seq) in ((r, self.starts[r]) for r in recent if r in self.starts):
            again = store({"kind": "apply_recorded_runtime_transition", "transition": transition})
            assert (again["idempotent"], again["event_seq"]) == (True, event_seq), (run, again)
        for run, (handoff, transition, event_seq) in ((r, self.steps[r]) for r in recent if r in self.steps):
            again = store({"kind": "apply_claimed_recorded_runtime_transition", "handoff": handoff,
                           "transition": transition})
            assert (again["idempotent"], again["event_seq"]) == (True, event_seq), (run, again)

    def check_statuses(self, lanes, jobs):
        """The stored statuses (message id -> status, job id -> status)."""
        for message, allowed in self.lanes.items():
            assert lanes.get(message) in allowed, (message, allowed, lanes.get(message))
        for job, allowed in self.jobs.items():
            assert jobs.get(job) in allowed, (job, allowed, jobs.get(job))

    def checked(self):
        """How many reported results the checks cover."""
        return len(self.events) + len(self.absent) + len(self.starts) + len(self.lanes) + len(self.jobs)


# The loop of a contention worker, after a prelude that defines
# store(operation) and reads mode ("lanes" or "jobs"), name and seed: it
# claims with limits 1-5 until a claim comes back empty, settles what it
# claimed, and writes its log of claims as one JSON line.
CLAIM_WORKER_LOOP = r'''
rng = random.Random(seed)
sys.stdout.write("ready\n")
sys.stdout.flush()
sys.stdin.readline()  # the start signal
claims = []
while True:
    limit = rng.randint(1, 5)
    started = time.perf_counter()
    if mode == "lanes":
        got = store({"kind": "claim_projected_lane_messages", "namespace": "busy", "inbox_id": "inbox",
                     "claimed_by": name, "limit": limit, "lease_seconds": 3600})
        ids = [m["message_id"] for m in got]
        assert all(m["claimed_by"] == name and m["status"] == "claimed" for m in got), got
    else:
        got = store({"kind": "claim_index_jobs", "namespace": "busy", "limit": limit, "lease_seconds": 3600})
        ids = [j["job_id"] for j in got]
        assert all(j["status"] == "DOING" for j in got), got
    elapsed = time.perf_counter() - started
    claims.append({"ids": ids, "seconds": elapsed})
    if not ids:
        break
    assert len(ids) <= limit
    for item in got:
        if mode == "lanes":
            assert store({"kind": "ack_projected_lane_message", "message_id": item["message_id"],
                          "claimed_by": name}) is None
        else:
            assert store({"kind": "mark_index_job_done", "job_id": item["job_id"],
                          "claim_token": item["claim_token"]}) is True
sys.stdout.write(json.dumps(claims) + "\n")
'''


def queue_operations(mode, count):
    """The operations that fill the contention proofs' queue: `count`
    pending messages of inbox "inbox" (jobs) in namespace "busy"."""
    operations = []
    for i in range(count):
        if mode == "lanes":
            operations.append({"kind": "project_lane_message", "message_id": f"m{i:06d}", "namespace": "busy",
                               "inbox_id": "inbox", "conversation_id": f"c{i % 7}", "recipient_id": "worker",
                               "sender_id": "server", "msg_type": "step", "status": "pending", "created_at": i,
                               "available_at": 0})
        else:
            operations.append({"kind": "enqueue_index_job", "job_id": f"j{i:06d}", "namespace": "busy",
                               "entity_kind": "doc", "entity_id": f"d{i}", "index_kind": "vec", "op": "UPSERT"})
    return operations


def check_claim_logs(logs, ids):
    """The claim logs of the workers (name -> entries) against the ids of
    the queue: none claimed twice (leases never expire in the proofs, so
    twice means two holders at once), none lost, every worker stopped at an
    empty claim. Answers (claims that got something, longest claim seconds)."""
    holders = collections.defaultdict(list)
    claims = 0
    longest = 0.0
    for name, entries in logs.items():
        assert not entries[-1]["ids"], name
        for entry in entries:
            longest = max(longest, entry["seconds"])
            claims += bool(entry["ids"])
            for item in entry["ids"]:
                holders[item].append(name)
    double = {item: names for item, names in holders.items() if len(names) > 1}
    assert not double, list(double.items())[:5]
    assert sorted(holders) == sorted(ids), (len(holders), len(ids))
    return claims, longest

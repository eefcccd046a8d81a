"""The eight runtime decisions from Python, against the same rule written in
plain Python (json.loads, the rule, json.dumps) on the same request.

Every peer is checked to give exactly our answer text before it is timed.
"""

from __future__ import annotations

import json
import uuid

import marnivole._native as native
from run import Case

TARGET = ">= 5x"
NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "vantelmoor")


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def stable_id(kind, *parts):
    return uuid.uuid5(NAMESPACE, dumps([kind, *parts]))


# ---------------------------------------------------------------------------
# The rules in plain Python


def py_select_route(text):
    request = json.loads(text)
    edges = request.get("edges", [])
    fanout = request.get("fanout", False)
    nodes, indices, evaluated, selected = [], [], [], []

    def answer():
        return dumps({"next_node_ids": nodes, "selected_edge_indices": indices,
                      "evaluated": evaluated, "selected": selected})

    for name in request.get("explicit_next", []):
        found = next((i for i, e in enumerate(edges) if e.get("target_ids") and name in e.get("aliases", [])), None)
        evaluated.append(["_route_next:" + name, found is not None])
        if found is not None:
            e = edges[found]
            selected.append([e["edge_id"], e["target_ids"][0], "explicit"])
            indices.append(found)
            nodes.append(e["target_ids"][0])
    if nodes:
        return answer()
    candidates = []
    for i, e in enumerate(edges):
        if e.get("predicate") is None or not e.get("target_ids"):
            continue
        matched = e.get("predicate_result") is True
        evaluated.append([e["edge_id"] + ":" + e["predicate"], matched])
        if matched:
            selected.append([e["edge_id"], e["target_ids"][0], "predicate"])
            candidates.append(i)
    candidates.sort(key=lambda i: -edges[i].get("priority", 100))
    for i in candidates:
        e = edges[i]
        if fanout or e.get("multiplicity", "one") == "many":
            indices.append(i)
            nodes.append(e["target_ids"][0])
            continue
        if not nodes:
            indices.append(i)
            nodes.append(e["target_ids"][0])
        break
    if nodes or request.get("failure_only", False):
        return answer()
    kept = []
    for i, e in enumerate(edges):
        if e.get("predicate") is not None or not e.get("target_ids"):
            continue
        matched = e.get("base_result") is True
        evaluated.append([e["edge_id"] + ":<base>", matched])
        if not matched:
            continue
        selected.append([e["edge_id"], e["target_ids"][0], "base"])
        if not fanout and e.get("multiplicity", "one") != "many":
            indices.append(i)
            nodes.append(e["target_ids"][0])
            return answer()
        kept.append(i)
    if kept:
        indices.extend(kept)
        nodes.extend(edges[i]["target_ids"][0] for i in kept)
        return answer()
    for i, e in enumerate(edges):
        if e.get("is_default", False) and e.get("target_ids"):
            indices.append(i)
            nodes.extend(e["target_ids"] if fanout else e["target_ids"][:1])
            selected.append([e["edge_id"], e["target_ids"][0], "default"])
            break
    return answer()


def adjust(counters, mask, step):
    if mask <= 0:
        return
    for i in range(min(63, len(counters))):
        if mask >> i & 1:
            counters[i] = max(0, min(counters[i] + step, 2**63 - 1))


def py_plan_successors(text):
    request = json.loads(text)
    counters = list(request["join_outstanding"])
    current = request["current_join_mask"]
    tokens = []
    for i, s in enumerate(request.get("successors", [])):
        mask = s["join_mask"]
        if i == 0:
            adjust(counters, current & ~mask, -1)
            adjust(counters, mask & ~current, +1)
            tokens.append({"node_id": s["node_id"], "join_mask": mask, "token_id": request["token_id"],
                           "parent_token_id": request.get("parent_token_id"), "spawned": False})
            continue
        adjust(counters, mask, +1)
        name = f"{request['token_id']}/{request['step_seq']}:{i}:{s['node_id']}"
        tokens.append({"node_id": s["node_id"], "join_mask": mask, "token_id": stable_id("token_id", name).hex,
                       "parent_token_id": request["token_id"], "spawned": True})
    return dumps({"tokens": tokens, "join_outstanding": counters})


def waiter(w, mask=None):
    return {"join_mask": w["join_mask"] if mask is None else mask, "token_id": w["token_id"],
            "parent_token_id": w.get("parent_token_id")}


def py_apply_join_arrival(text):
    request = json.loads(text)
    counters = list(request["join_outstanding"])
    index = request["join_index"]
    bit = 1 << index if index < 64 else 0
    if bit >= 2**63:
        bit -= 2**64
    arrival = waiter(request["arrival"])
    if arrival["join_mask"] & bit:
        adjust(counters, bit, -1)
        arrival["join_mask"] &= ~bit
    waiters = [waiter(w) for w in request.get("waiters", [])] + [arrival]
    remaining = counters[index] if index < len(counters) else 0
    merge = request.get("merge", False)
    if not merge or remaining != 0:
        return dumps({"join_outstanding": counters, "waiters": waiters, "released": None if merge else arrival,
                      "collapsed_work_items": 0, "outstanding": remaining})
    merged = -1
    for w in waiters:
        adjust(counters, w["join_mask"], -1)
        merged &= w["join_mask"]
    adjust(counters, merged, +1)
    return dumps({"join_outstanding": counters, "waiters": [], "released": waiter(waiters[0], merged),
                  "collapsed_work_items": len(waiters) - 1, "outstanding": 0})


def py_decide_retry(text):
    request = json.loads(text)
    budget = request["retry_budget"] or 1
    attempt = request["attempt_number"]
    retry = attempt < budget
    return dumps({"retry_budget": budget, "attempt_number": attempt, "should_retry": retry,
                  "exhausted": not retry, "next_attempt_number": attempt + 1 if retry else None})


def py_plan_nested_invocation(text):
    r = json.loads(text)
    turn = r.get("turn_node_id") if r.get("turn_node_id") is not None else r["parent_turn_node_id"]
    key = r.get("result_state_key")
    child = r.get("run_id")
    if child is None:
        child = str(stable_id("workflow.child_run", r["parent_run_id"], r["workflow_id"], key or "", turn,
                              r.get("invocation_key") or ""))
    conversation = r.get("conversation_id")
    return dumps({"child_run_id": child,
                  "conversation_id": conversation if conversation is not None else r["parent_conversation_id"],
                  "turn_node_id": turn,
                  "result_state_key": key if key is not None else "workflow_result::" + r["workflow_id"]})


def launch(max_workers, inflight, pending, cancelling):
    limit = max_workers if max_workers >= 1 else 1
    if cancelling:
        return limit, 0, inflight > 0, inflight == 0 and pending == 0
    return limit, min(pending, max(0, limit - inflight)), False, False


def py_decide_dispatch(text):
    r = json.loads(text)
    limit, capacity, drain, complete = launch(r["max_workers"], r["inflight"], r["pending"],
                                              r.get("cancelling", False))
    return dumps({"worker_limit": limit, "launch_capacity": capacity, "should_launch": capacity > 0,
                  "should_drain": drain, "cancellation_complete": complete})


def py_decide_budget_suspend(text):
    r = json.loads(text)
    reason = None
    for name, budget, used in (("token", "token_budget", "token_used"), ("time", "time_budget_ms", "time_used_ms"),
                               ("rate", "rate_limit", "rate_used"), ("step", "step_budget", "step_used"),
                               ("call", "call_budget", "call_used"), ("cost", "cost_budget", "cost_used")):
        if r[budget] > 0 and r[used] >= r[budget]:
            reason = name
            break
    return dumps({"should_suspend": reason is not None, "reason": reason})


def py_scheduler_tick(text):
    r = json.loads(text)
    pending = [{"node_id": t["node_id"], "join_mask": t["join_mask"], "token_id": t["token_id"],
                "parent_token_id": t.get("parent_token_id")} for t in r.get("pending", [])]
    _, capacity, drain, complete = launch(r["max_workers"], r["inflight"], len(pending), r.get("cancelling", False))
    return dumps({"dispatch": pending[:capacity], "pending": pending[capacity:], "should_drain": drain,
                  "cancellation_complete": complete})


# ---------------------------------------------------------------------------
# Requests

ROUTE = dumps({
    "edges": [
        {"edge_id": "approve", "target_ids": ["publish"], "aliases": ["ok"], "predicate": "score > 0.8",
         "predicate_result": False, "priority": 200},
        {"edge_id": "review", "target_ids": ["human_review"], "predicate": "score > 0.5",
         "predicate_result": True, "priority": 100},
        {"edge_id": "audit", "target_ids": ["audit_log"], "predicate": "flagged", "predicate_result": True,
         "multiplicity": "many", "priority": 300},
        {"edge_id": "retry", "target_ids": ["draft"], "predicate": "score < 0.2", "predicate_result": False},
        {"edge_id": "notify", "target_ids": ["notify"], "base_result": True, "multiplicity": "many"},
        {"edge_id": "fallback", "target_ids": ["archive", "report"], "is_default": True},
    ],
    "explicit_next": ["later"],
})

SUCCESSORS = dumps({
    "token_id": "4f2a9c1e7b3d4e5fa0b1c2d3e4f50617", "parent_token_id": "root", "step_seq": 42,
    "current_join_mask": 3, "join_outstanding": [2, 1, 0, 4],
    "successors": [{"node_id": "summarise", "join_mask": 1}, {"node_id": "classify", "join_mask": 5},
                   {"node_id": "index", "join_mask": 8}],
})

JOIN = dumps({
    "join_index": 1, "join_outstanding": [1, 1, 3],
    "waiters": [{"join_mask": 5, "token_id": "a1", "parent_token_id": "root"},
                {"join_mask": 4, "token_id": "b2", "parent_token_id": "root"},
                {"join_mask": 4, "token_id": "c3", "parent_token_id": None}],
    "arrival": {"join_mask": 6, "token_id": "d4", "parent_token_id": "a1"},
    "merge": True,
})

RETRY = dumps({"retry_budget": 3, "attempt_number": 1})

NESTED = dumps({"parent_run_id": "0f8e4c1a-3b2d-4e5f-8a9b-0c1d2e3f4a5b", "workflow_id": "summarise_documents",
                "invocation_key": "batch-7", "parent_conversation_id": "conv-19",
                "parent_turn_node_id": "turn-3"})

DISPATCH = dumps({"max_workers": 8, "inflight": 5, "pending": 12, "cancelling": False})

BUDGET = dumps({"token_budget": 100000, "token_used": 5120, "time_budget_ms": 600000, "time_used_ms": 1200,
                "rate_limit": 0, "rate_used": 0, "step_budget": 50, "step_used": 12, "call_budget": 20,
                "call_used": 20, "cost_budget": 2.5, "cost_used": 0.75})

TICK = dumps({
    "pending": [{"node_id": f"node_{i}", "join_mask": i % 4, "token_id": f"{i:032x}",
                 "parent_token_id": None if i % 3 else "root"} for i in range(8)],
    "inflight": 2, "max_workers": 5, "cancelling": False,
})

DECISIONS = [
    ("select_route", native.runtime_select_route, py_select_route, ROUTE),
    ("plan_successors", native.runtime_plan_successors, py_plan_successors, SUCCESSORS),
    ("apply_join_arrival", native.runtime_apply_join_arrival, py_apply_join_arrival, JOIN),
    ("decide_retry", native.runtime_decide_retry, py_decide_retry, RETRY),
    ("plan_nested_invocation", native.runtime_plan_nested_invocation, py_plan_nested_invocation, NESTED),
    ("decide_dispatch", native.runtime_decide_dispatch, py_decide_dispatch, DISPATCH),
    ("decide_budget_suspend", native.runtime_decide_budget_suspend, py_decide_budget_suspend, BUDGET),
    ("scheduler_tick", native.runtime_scheduler_tick, py_scheduler_tick, TICK),
]


def cases():
    for name, ours, peer, request in DECISIONS:
        expected = ours(request)
        actual = peer(request)
        assert actual == expected, (name, actual, expected)
        yield Case(name, lambda ours=ours, request=request: ours(request),
                   {"python": lambda peer=peer, request=request: peer(request)}, TARGET)

"""Workflow design routes on SQLite: our route bodies (a native benchmark
program) against the same replay and fold written in plain Python over the
events read with sqlite3, at 10^2, 10^3 and 10^4 versions.

    python bench/design_routes.py [REPS]

For each size the native program fills a store with one design (node
upserts over 64 node ids, an undo and a redo every 20 versions), then both
sides time, on their own copy of the file: GET graph, GET history (the view
and the projection write), a node upsert (read, fold, replay, one write
transaction with the entity event, the commit record, the delta row and
the projection, the second read and fold) and an undo followed by a redo.
Printed: the time of each, the peer/ours ratio (target >= 5) and the growth
from one size to the next (target: 10x the events in at most 12x the time).
The peer reads and parses every event as the routes are specified to; ours
parses only the control records where the history alone is folded, with
the same answers. Until the design routes are reachable over HTTP from
Python, this script stands beside bench/run.py and times the route bodies
without the server.
"""

from __future__ import annotations

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

from native_programs import build

SIZES = (100, 1000, 10_000)
TS = 1_700_000_000_000


# ---------------------------------------------------------------------------
# The peer: replay, fold and change in plain Python.

def integer(value, default=0):
    if isinstance(value, int) and not isinstance(value, bool) and -2**63 <= value < 2**63:
        return value
    return default


def read_events(conn, workflow_id):
    rows = conn.execute(
        "SELECT namespace, seq, event_id, entity_kind, entity_id, op, payload_json FROM entity_events "
        "WHERE namespace = ?1 AND seq > ?2 ORDER BY seq ASC", (f"wf_design:{workflow_id}", 0)).fetchall()
    events = []
    for namespace, seq, event_id, kind, entity_id, op, payload_json in rows:
        try:
            payload = json.loads(payload_json)
        except ValueError:
            payload = None
        events.append({"namespace": namespace, "seq": seq, "event_id": event_id, "entity_kind": kind,
                       "entity_id": entity_id, "op": op, "payload": payload})
    return events


def lineage(commits, version):
    if version <= 0:
        return [{"version": 0, "prev_version": 0, "target_seq": 0, "created_at_ms": 0}]
    chain, seen, cursor = [], set(), version
    while True:
        if cursor in seen:
            raise ValueError(f"Workflow design lineage loop detected at version={cursor}")
        seen.add(cursor)
        record = commits.get(cursor)
        if record is None:
            raise ValueError(f"Workflow design history missing committed version={cursor}")
        chain.append(dict(record))
        cursor = integer(record["prev_version"])
        if cursor <= 0:
            break
    chain.reverse()
    return [{"version": 0, "prev_version": 0, "target_seq": 0, "created_at_ms": 0}] + chain


def history_value(workflow_id, events, status="ready"):
    latest = max((e["seq"] for e in events), default=0)
    current = tip = allocated = 0
    commits, dropped, timeline = {}, [], []
    for event in events:
        if event["entity_kind"] != "design_control":
            continue
        payload = event["payload"] if isinstance(event["payload"], dict) else {}
        entry = dict(payload)
        entry["seq"] = event["seq"]
        entry["op"] = event["op"]
        entry.setdefault("designer_id", "")
        entry.setdefault("ts_ms", 0)
        timeline.append(entry)
        op = event["op"]
        if op == "MUTATION_COMMITTED":
            version = integer(payload.get("version"))
            target = integer(payload["target_seq"]) if "target_seq" in payload else integer(payload.get("seq"))
            entity_id = payload.get("entity_id")
            action = payload.get("action")
            commits[version] = {"version": version, "prev_version": integer(payload.get("prev_version")),
                                "target_seq": target, "created_at_ms": integer(payload.get("ts_ms")),
                                "entity_id": entity_id if isinstance(entity_id, str) else None,
                                "action": action if isinstance(action, str) else None}
            allocated = max(allocated, version)
            current = tip = version
        elif op in ("UNDO_APPLIED", "REDO_APPLIED"):
            to_version = payload.get("to_version")
            if integer(to_version, None) is not None:
                current = to_version
        elif op == "BRANCH_DROPPED":
            start_v = integer(payload.get("drop_from_version"))
            end_v = integer(payload.get("drop_to_version"), -1)
            start_s = integer(payload.get("drop_from_seq"))
            end_s = integer(payload.get("drop_to_seq"), -1)
            if start_v >= 0 and end_v >= start_v and start_s >= 0 and end_s >= start_s:
                dropped.append({"start_version": start_v, "end_version": end_v, "start_seq": start_s,
                                "end_seq": end_s})
                if start_v <= tip <= end_v:
                    tip = current
    active = lineage(commits, tip)
    selected = lineage(commits, current)
    active_versions = [r["version"] for r in active]
    can_redo = current in active_versions and active_versions.index(current) != len(active_versions) - 1
    record = commits.get(current)
    return {
        "workflow_id": workflow_id, "namespace": f"wf_design:{workflow_id}", "current_version": current,
        "active_tip_version": tip, "max_version": tip, "allocated_max_version": allocated,
        "current_seq": integer(record["target_seq"]) if record else 0, "can_undo": current > 0,
        "can_redo": can_redo,
        "versions": [{"version": r["version"], "seq": r["target_seq"], "created_at_ms": r["created_at_ms"]}
                     for r in active],
        "selected_versions": [{"version": r["version"], "seq": r["target_seq"], "created_at_ms": r["created_at_ms"],
                               "prev_version": r["prev_version"], "target_seq": r["target_seq"]} for r in selected],
        "dropped_ranges": dropped, "latest_seq": latest, "timeline": timeline[-500:],
        "commits": {str(v): commits[v] for v in sorted(commits)}, "materialization_status": status,
    }


def apply_event(graph, event):
    key = "nodes" if event["entity_kind"] == "node" else "edges"
    entities = graph.pop(key, [])
    if not isinstance(entities, list):
        entities = []
    graph[key] = entities
    op, entity_id = event["op"], event["entity_id"]
    if op in ("ADD", "REPLACE"):
        for i, entity in enumerate(entities):
            if isinstance(entity, dict) and entity.get("id") == entity_id:
                entities[i] = event["payload"]
                break
        else:
            entities.append(event["payload"])
    elif op in ("DELETE", "TOMBSTONE"):
        entities[:] = [e for e in entities if not (isinstance(e, dict) and e.get("id") == entity_id)]
        if key == "nodes" and isinstance(graph.get("edges"), list):
            graph["edges"] = [e for e in graph["edges"] if entity_id not in e.get("source_ids", [])
                              and entity_id not in e.get("target_ids", [])]


def graph_at_version(events, version):
    graph = {"nodes": [], "edges": []}
    if version <= 0:
        return graph
    records, first_at = {}, {}
    for event in events:
        if event["entity_kind"] == "design_control" and event["op"] == "MUTATION_COMMITTED" \
                and isinstance(event["payload"], dict):
            records[integer(event["payload"].get("version"))] = event["payload"]
        elif event["entity_kind"] in ("node", "edge"):
            first_at.setdefault(event["seq"], event)
    chain, seen, cursor = [], set(), version
    while cursor > 0 and cursor not in seen:
        seen.add(cursor)
        record = records.get(cursor)
        if record is None:
            return {"nodes": [], "edges": []}
        chain.append(record)
        cursor = integer(record.get("prev_version"))
    for record in reversed(chain):
        event = first_at.get(integer(record.get("target_seq")))
        if event is not None:
            apply_event(graph, event)
        elif isinstance(record.get("graph"), dict):
            graph = dict(record["graph"])
    return graph


def graph_value(workflow_id, events):
    history = history_value(workflow_id, events)
    graph = graph_at_version(events, history["current_version"])
    return {"workflow_id": workflow_id, "current_version": history["current_version"],
            "active_tip_version": history["active_tip_version"], "can_undo": history["can_undo"],
            "can_redo": history["can_redo"], "materialization_status": "ready",
            "nodes": graph.get("nodes", []), "edges": graph.get("edges", [])}


def visible_delta(before, after):
    def by_id(graph, key):
        return {e["id"]: e for e in graph.get(key, []) if isinstance(e, dict) and isinstance(e.get("id"), str)}
    delta = {}
    for key, upserts, deletes in (("nodes", "upsert_nodes", "delete_node_ids"),
                                  ("edges", "upsert_edges", "delete_edge_ids")):
        old, new = by_id(before, key), by_id(after, key)
        delta[upserts] = [new[i] for i in sorted(new) if old.get(i) != new[i]]
        delta[deletes] = [i for i in sorted(old) if i not in new]
    return {k: delta[k] for k in ("upsert_nodes", "delete_node_ids", "upsert_edges", "delete_edge_ids")}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def append(conn, workflow_id, kind, entity_id, op, payload):
    namespace = f"wf_design:{workflow_id}"
    seq = conn.execute(
        "INSERT INTO namespace_seq(namespace, next_seq) VALUES (?1, 2) ON CONFLICT(namespace) DO UPDATE "
        "SET next_seq = namespace_seq.next_seq + 1 RETURNING next_seq - 1", (namespace,)).fetchone()[0]
    conn.execute("INSERT INTO entity_events(namespace, seq, event_id, entity_kind, entity_id, op, payload_json, "
                 "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                 (namespace, seq, str(uuid.uuid4()), kind, entity_id, op, compact(payload), int(time.time())))
    return seq


def write_projection(conn, workflow_id, history):
    payload = {"current_version": history["current_version"],
               "active_tip_version": history["active_tip_version"], "snapshot_schema_version": 1,
               "versions": history["selected_versions"], "dropped_ranges": history["dropped_ranges"]}
    conn.execute(
        "INSERT INTO named_projections(namespace, key, payload_json, last_authoritative_seq, last_materialized_seq, "
        "projection_schema_version, materialization_status, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, 1, "
        "'native_event_only', ?6) ON CONFLICT(namespace, key) DO UPDATE SET payload_json = excluded.payload_json, "
        "last_authoritative_seq = excluded.last_authoritative_seq, "
        "last_materialized_seq = excluded.last_materialized_seq, updated_at_ms = excluded.updated_at_ms",
        ("workflow_design", workflow_id, json.dumps(payload, sort_keys=True, separators=(",", ":")),
         history["latest_seq"], history["current_seq"], int(time.time() * 1000)))


def control(**members):
    return {"designer_id": "alice", "source": "rest", "ts_ms": TS, **members}


def peer_change(conn, workflow_id, index):
    events = read_events(conn, workflow_id)
    history = history_value(workflow_id, events)
    current = history["current_version"]
    before = graph_at_version(events, current)
    after = {"nodes": list(before["nodes"]), "edges": list(before["edges"])}
    node_id = f"n{index % 64}"
    node = {"id": node_id, "label": f"L{index}", "type": "entity", "metadata": {"workflow_id": workflow_id}}
    for i, entity in enumerate(after["nodes"]):
        if entity.get("id") == node_id:
            after["nodes"][i] = node
            break
    else:
        after["nodes"].append(node)
    version = history["allocated_max_version"] + 1
    conn.execute("BEGIN IMMEDIATE")
    seq = append(conn, workflow_id, "node", node_id, "ADD", node)
    append(conn, workflow_id, "design_control", workflow_id, "MUTATION_COMMITTED",
           control(action="node_upsert", entity_id=node_id, version=version, prev_version=current, target_seq=seq))
    conn.execute("INSERT INTO workflow_design_version_deltas(workflow_id, version, prev_version, target_seq, "
                 "forward_json, inverse_json, schema_version, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7) "
                 "ON CONFLICT(workflow_id, version) DO UPDATE SET forward_json = excluded.forward_json",
                 (workflow_id, version, current, seq, compact(visible_delta(before, after)),
                  compact(visible_delta(after, before)), int(time.time() * 1000)))
    fresh = history_value(workflow_id, read_events(conn, workflow_id))
    write_projection(conn, workflow_id, fresh)
    conn.execute("COMMIT")
    return compact({"workflow_id": workflow_id, "namespace": f"wf_design:{workflow_id}", "node_id": node_id,
                    "designer_id": "alice", "deleted": False, "version": fresh["current_version"], "seq": seq,
                    "can_undo": fresh["can_undo"], "can_redo": fresh["can_redo"]})


def peer_move(conn, workflow_id, undo):
    history = history_value(workflow_id, read_events(conn, workflow_id))
    current = history["current_version"]
    if undo:
        target = next((e["prev_version"] for e in history["selected_versions"] if e["version"] == current), 0)
    else:
        versions = [e["version"] for e in history["versions"]]
        at = versions.index(current) if current in versions else -1
        target = versions[at + 1] if 0 <= at < len(versions) - 1 else current
    conn.execute("BEGIN IMMEDIATE")
    append(conn, workflow_id, "design_control", workflow_id, "UNDO_APPLIED" if undo else "REDO_APPLIED",
           control(from_version=current, to_version=target,
                   target_seq=history["commits"].get(str(target), {}).get("target_seq", 0)))
    fresh = history_value(workflow_id, read_events(conn, workflow_id))
    write_projection(conn, workflow_id, fresh)
    conn.execute("COMMIT")
    fresh["status"] = "ok"
    return compact(fresh)


def peer_graph(conn, workflow_id):
    return compact(graph_value(workflow_id, read_events(conn, workflow_id)))


def peer_history(conn, workflow_id):
    read_events(conn, workflow_id)  # the route reads before its second capability check, then again
    history = history_value(workflow_id, read_events(conn, workflow_id))
    conn.execute("BEGIN IMMEDIATE")
    write_projection(conn, workflow_id, history)
    conn.execute("COMMIT")
    return compact(history)


def peer_times(directory: str, reps: int) -> dict[str, float]:
    conn = sqlite3.connect(os.path.join(directory, "store.db"), isolation_level=None, timeout=30)
    for statement in ("PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL", "PRAGMA journal_mode = WAL"):
        conn.execute(statement)

    def mean(operation) -> float:
        start = time.perf_counter()
        for i in range(reps):
            operation(i)
        return (time.perf_counter() - start) / reps

    times = {
        "graph": mean(lambda i: peer_graph(conn, "wf")),
        "history": mean(lambda i: peer_history(conn, "wf")),
        "change": mean(lambda i: peer_change(conn, "wf", 1_000_000 + i)),
        "undo_redo": mean(lambda i: (peer_move(conn, "wf", True), peer_move(conn, "wf", False))),
    }
    conn.close()
    return times


# ---------------------------------------------------------------------------

def main(argv: list[str]) -> int:
    reps = int(argv[1]) if len(argv) > 1 else 5
    program = build("design_routes_bench")
    rows = []
    for size in SIZES:
        with tempfile.TemporaryDirectory() as filled, tempfile.TemporaryDirectory() as ours_dir, \
                tempfile.TemporaryDirectory() as peer_dir:
            subprocess.run([str(program), "fill", filled, str(size)], check=True)
            best_ours, best_peer = None, None
            for _ in range(3):
                for target in (ours_dir, peer_dir):
                    for name in os.listdir(target):
                        os.remove(os.path.join(target, name))
                    shutil.copy(os.path.join(filled, "store.db"), os.path.join(target, "store.db"))
                out = subprocess.run([str(program), "time", ours_dir, str(reps)], check=True, capture_output=True,
                                     text=True)
                ours = {k: v * 1e-9 for k, v in json.loads(out.stdout).items()}
                peer = peer_times(peer_dir, reps)
                best_ours = ours if best_ours is None else {k: min(v, ours[k]) for k, v in best_ours.items()}
                best_peer = peer if best_peer is None else {k: min(v, peer[k]) for k, v in best_peer.items()}
            rows.append((size, best_ours, best_peer))

    print(f"design routes on SQLite, best of 3 runs of {reps} each (time per operation):")
    print(f"{'versions':>9} {'operation':>10} {'ours':>12} {'python':>12} {'ratio':>7}")
    for size, ours, peer in rows:
        for name in ours:
            print(f"{size:>9} {name:>10} {ours[name] * 1e3:>9.3f} ms {peer[name] * 1e3:>9.3f} ms"
                  f" {peer[name] / ours[name]:>7.2f}")
    print("ratio target >= 5; growth per 10x versions (target <= 12):")
    for (small, ours_small, _), (large, ours_large, _) in zip(rows, rows[1:]):
        growth = "  ".join(f"{name} {ours_large[name] / ours_small[name]:5.2f}" for name in ours_small)
        print(f"  {small} -> {large}: {growth}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Service registry on SQLite: our operation bodies (a native benchmark
program) against the same work in plain Python (sqlite3, json.loads, dicts)
over the same events, at 10^3, 10^4 and 10^5 events in "workflow".

    python bench/service_registry.py [REPS]

For each size the native program fills a store (one declaration of each of
N/100 services, then lifecycle events spread over them, every row written);
both sides then time, on their own copy of the file: a declaration (three
appends, the full replay and fold, the row write, in one transaction), the
events view of one service (the full replay and fold), a heartbeat (read and
write of one row), a repair of every row (replay, fold and every row
written in one transaction), and the fold alone over the events read once. Printed: the time of each, the peer/ours ratio
(targets: >= 5 for the folds, >= 1 for the heartbeat) and the growth from
one size to the next (target: linear, 10x the events in at most 12x the
time).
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

SIZES = (1000, 10_000, 100_000)
NOW = 1_800_000_000_000


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def canonical(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def integer(holder, key):
    value = holder.get(key) if isinstance(holder, dict) else None
    if isinstance(value, int) and not isinstance(value, bool) and -2**63 <= value < 2**63:
        return value
    return None


def text(holder, key):
    value = holder.get(key) if isinstance(holder, dict) else None
    return value if isinstance(value, str) else None


def boolean(holder, key):
    value = holder.get(key) if isinstance(holder, dict) else None
    return value if isinstance(value, bool) else None


def parsed(holder, key):
    value = text(holder, key)
    if value is None:
        return None
    try:
        return json.loads(value)
    except ValueError:
        return None


def replay(conn):
    return conn.execute("SELECT seq, entity_kind, entity_id, op, payload_json FROM entity_events "
                        "WHERE namespace = 'workflow' AND seq > 0 ORDER BY seq ASC").fetchall()


def current_nodes(events):
    nodes = {}
    for seq, kind, entity_id, op, payload_json in events:
        if kind != "node":
            continue
        op = op.upper()
        if op in ("ADD", "UPSERT", "REPLACE"):
            try:
                node = json.loads(payload_json)
            except ValueError:
                continue
            if isinstance(node, dict):
                nodes[entity_id] = (seq, node)
        elif op in ("DELETE", "REMOVE", "TOMBSTONE"):
            nodes.pop(entity_id, None)
    return nodes


def fold(events):
    row_seq = max((event[0] for event in events), default=0)
    definitions, service_events = {}, {}
    for entity_id in sorted(current_nodes_cache := current_nodes(events)):
        seq, node = current_nodes_cache[entity_id]
        metadata = node.get("metadata")
        if not isinstance(metadata, dict):
            continue
        service_id, kind = text(metadata, "service_id"), text(metadata, "entity_type")
        if service_id is None or kind is None:
            continue
        if kind == "service_event":
            service_events.setdefault(service_id, []).append((seq, node))
        elif kind == "service_definition":
            key = (integer(metadata, "updated_at_ms") or 0, seq)
            if service_id not in definitions or key > definitions[service_id][0]:
                definitions[service_id] = (key, node)
    rows = {}
    for service_id in sorted(definitions):
        node = definitions[service_id][1]
        metadata, props = node.get("metadata"), node.get("properties")
        if not isinstance(metadata, dict):
            raise ValueError("service definition metadata must be an object")
        if not isinstance(props, dict):
            raise ValueError("service definition properties must be an object")
        enabled = boolean(props, "enabled")
        enabled = True if enabled is None else enabled
        created = integer(props, "created_at_ms")
        created = integer(metadata, "created_at_ms") if created is None else created
        created = 0 if created is None else created
        updated = integer(props, "updated_at_ms")
        updated = integer(metadata, "updated_at_ms") if updated is None else updated
        updated = created if updated is None else updated
        ttl = integer(props, "heartbeat_ttl_ms")
        policy, rules = parsed(props, "restart_policy_json"), parsed(props, "trigger_specs_json")
        status = "degraded" if enabled else "stopped"
        row = {
            "service_id": service_id, "service_kind": text(props, "service_kind") or "service",
            "target_kind": text(props, "target_kind") or "workflow", "target_ref": text(props, "target_ref") or "",
            "enabled": enabled, "autostart": bool(boolean(props, "autostart")),
            "storage_namespace": text(props, "storage_namespace") or "workflow",
            "execution_namespace": text(props, "execution_namespace") or "workflow",
            "security_scope": text(props, "security_scope") or "workflow",
            "lifecycle_status": status, "health_status": status, "last_heartbeat_ms": None, "restart_count": 0,
            "current_child_run_id": None, "current_child_status": None, "current_child_started_at_ms": None,
            "last_handled_child_run_id": None, "last_trigger_type": None, "last_triggered_at_ms": None,
            "heartbeat_ttl_ms": max(1, 60000 if ttl is None else ttl),
            "restart_policy": {} if policy is None else policy, "trigger_specs": [] if rules is None else rules,
            "last_message_seen_ms": 0, "last_graph_event_seq": 0, "next_due_at_ms": None,
            "restart_not_before_ms": None, "created_at_ms": created, "updated_at_ms": updated,
        }
        for _, event in sorted(service_events.get(service_id, []), key=lambda pair: pair[0]):
            meta = event.get("metadata")
            kind = text(meta, "service_event_type") or ""
            ts = integer(meta, "ts_ms") or 0
            payload = parsed(event.get("properties"), "payload_json")
            payload = {} if payload is None else payload
            row["updated_at_ms"] = max(row["updated_at_ms"] if isinstance(row["updated_at_ms"], int) else 0, ts)
            if kind == "service.enabled":
                flag = boolean(payload, "enabled")
                row["enabled"] = True if flag is None else flag
            elif kind == "service.stopped":
                flag = boolean(payload, "enabled")
                flag = row["enabled"] if flag is None else flag
                row["enabled"] = flag
                if not flag:
                    row["lifecycle_status"] = row["health_status"] = "stopped"
            elif kind == "service.healthy":
                row["lifecycle_status"], row["health_status"] = "healthy", text(payload, "health_status") or "healthy"
            elif kind == "service.degraded":
                row["lifecycle_status"] = "degraded"
                row["health_status"] = text(payload, "health_status") or "degraded"
            elif kind == "service.heartbeat":
                row["last_heartbeat_ms"] = ts
        rows[service_id] = (row_seq, row)
    return rows


def node(node_id, label, summary, service_id, properties, metadata):
    doc = f"_wf:{service_id}"
    span = {"collection_page_url": f"workflow/{doc}", "context_after": "", "context_before": "", "doc_id": doc,
            "document_page_url": f"workflow/{doc}", "end_char": 1, "excerpt": "", "page_number": 1,
            "source_cluster_id": None, "start_char": 0}
    return {"id": node_id, "label": label, "type": "entity", "summary": summary, "mentions": [{"spans": [span]}],
            "properties": properties, "metadata": metadata}


def event_node(service_id, kind, payload, ts):
    node_id = f"service_evt:{service_id}:{ts}:{uuid.uuid4().hex}"
    metadata = {"entity_type": "service_event", "artifact_kind": "service_event", "service_id": service_id,
                "service_event_type": kind, "ts_ms": ts, "in_conversation_chain": False,
                "lifecycle_status": "active", "redirect_to_id": None}
    return node_id, node(node_id, f"service_event:{kind}", f"Service event {kind} for {service_id}", service_id,
                         {"payload_json": compact(payload)}, metadata)


def append(conn, node_id, value):
    (seq,) = conn.execute("SELECT coalesce(max(seq), 0) + 1 FROM entity_events WHERE namespace = 'workflow'").fetchone()
    conn.execute("INSERT INTO entity_events(namespace, seq, event_id, entity_kind, entity_id, op, payload_json, "
                 "created_at) VALUES ('workflow', ?, ?, 'node', ?, 'ADD', ?, ?)",
                 (seq, str(uuid.uuid4()), node_id, compact(value), int(time.time())))


def write_row(conn, service_id, seq, row):
    conn.execute("INSERT OR REPLACE INTO named_projections(namespace, key, payload_json, last_authoritative_seq, "
                 "last_materialized_seq, projection_schema_version, materialization_status, updated_at_ms) "
                 "VALUES ('service_registry', ?, ?, ?, ?, 1, 'ready', ?)",
                 (service_id, canonical(row), seq, seq, int(time.time() * 1000)))


def peer_declare(conn):
    conn.execute("BEGIN IMMEDIATE")
    sid = "s0"
    def_id = f"service_def:{sid}:{NOW}:{uuid.uuid4().hex}"
    props = {"service_id": sid, "service_kind": "daemon", "target_kind": "workflow", "target_ref": "wf",
             "target_config_json": "{}", "enabled": True, "autostart": False, "restart_policy_json": "{}",
             "heartbeat_ttl_ms": 60000, "trigger_specs_json": "[]", "security_scope": "workflow",
             "storage_namespace": "workflow", "execution_namespace": "workflow", "created_at_ms": NOW,
             "updated_at_ms": NOW}
    meta = {"entity_type": "service_definition", "artifact_kind": "service_definition", "service_id": sid,
            "service_kind": "daemon", "target_kind": "workflow", "target_ref": "wf", "enabled": True,
            "updated_at_ms": NOW, "created_at_ms": NOW, "in_conversation_chain": False,
            "lifecycle_status": "active", "redirect_to_id": None}
    append(conn, def_id, node(def_id, f"service_definition:{sid}", f"Service definition {sid}", sid, props, meta))
    append(conn, *event_node(sid, "service.enabled", {"enabled": True, "autostart": False}, NOW))
    append(conn, *event_node(sid, "service.degraded", {"health_status": "degraded"}, NOW))
    seq, row = fold(replay(conn))[sid]
    write_row(conn, sid, seq, row)
    conn.execute("COMMIT")
    return compact(row)


def peer_events(conn):
    kept = []
    for entity_id, (seq, value) in sorted(current_nodes(replay(conn)).items()):
        meta = value.get("metadata")
        if not isinstance(meta, dict) or meta.get("entity_type") != "service_event" or meta.get("service_id") != "s0":
            continue
        ts = integer(meta, "ts_ms") or 0
        payload = parsed(value.get("properties"), "payload_json")
        kept.append(((ts, seq), {"event_id": value["id"] if isinstance(value.get("id"), str) else entity_id,
                                 "service_id": "s0", "event_type": text(meta, "service_event_type") or "",
                                 "ts_ms": ts, "payload": payload if isinstance(payload, dict) else {}}))
    kept.sort(key=lambda pair: pair[0])
    return compact({"service_id": "s0", "events": [event for _, event in kept[:500]]})


def peer_heartbeat(conn):
    conn.execute("BEGIN IMMEDIATE")
    payload_json, seq = conn.execute("SELECT payload_json, last_authoritative_seq FROM named_projections "
                                     "WHERE namespace = 'service_registry' AND key = 's0'").fetchone()
    row = json.loads(payload_json)
    row.update({"instance_id": "i1", "last_heartbeat_ms": NOW, "lifecycle_status": "healthy",
                "health_status": "healthy", "updated_at_ms": NOW, "last_error": None})
    write_row(conn, "s0", seq, row)
    conn.execute("COMMIT")
    return compact(row)


def peer_repair_all(conn):
    conn.execute("BEGIN IMMEDIATE")
    rows = fold(replay(conn))
    for service_id, (seq, row) in list(rows.items())[:10000]:
        write_row(conn, service_id, seq, row)
    conn.execute("COMMIT")
    return compact({"repaired_service_ids": list(rows)[:10000]})


def mean(function, reps):
    start = time.perf_counter()
    for _ in range(reps):
        function()
    return (time.perf_counter() - start) / reps


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    program = build("service_registry_bench")
    previous = None
    for size in SIZES:
        with tempfile.TemporaryDirectory() as ours_dir, tempfile.TemporaryDirectory() as peer_dir:
            subprocess.run([str(program), "fill", ours_dir, str(size), str(max(1, size // 100))], check=True)
            shutil.copy(os.path.join(ours_dir, "store.db"), os.path.join(peer_dir, "store.db"))
            run_reps = max(1, reps if size < 100_000 else reps // 2)
            ours = json.loads(subprocess.run([str(program), "time", ours_dir, str(run_reps)], check=True,
                                             capture_output=True, text=True).stdout)
            conn = sqlite3.connect(os.path.join(peer_dir, "store.db"), isolation_level=None)
            conn.execute("PRAGMA journal_mode=WAL")
            conn.execute("PRAGMA synchronous=NORMAL")
            peer = {"declare": mean(lambda: peer_declare(conn), run_reps),
                    "events": mean(lambda: peer_events(conn), run_reps),
                    "heartbeat": mean(lambda: peer_heartbeat(conn), run_reps),
                    "repair_all": mean(lambda: peer_repair_all(conn), run_reps)}
            events = replay(conn)
            peer["fold"] = mean(lambda: fold(events), run_reps)
            conn.close()
        print(f"{size} events, {max(1, size // 100)} services")
        for name in ("declare", "events", "heartbeat", "repair_all", "fold"):
            ours_s = ours[name] / 1e9
            growth = f"  growth x{ours_s / previous[name]:.1f}" if previous else ""
            print(f"  {name:<11} ours {ours_s * 1e3:9.3f} ms  python {peer[name] * 1e3:9.3f} ms  "
                  f"ratio {peer[name] / ours_s:6.2f}{growth}")
        previous = {name: ours[name] / 1e9 for name in ours}


if __name__ == "__main__":
    main()

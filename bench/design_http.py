"""Workflow design editing over HTTP (`api_run_server`), against plain Python
doing the same work, with the HTTP floor (GET /health on the same server and
connection) measured alongside:

1. POST /api/document.validate_graph with a 1,000-node, 1,000-edge
   proposal against the same rules in plain Python (json.loads, the checks,
   json.dumps of the answer); ratio = python / (ours - floor), target >= 5.
2. The design routes on SQLite at 10^3 versions over HTTP: GET graph, GET
   history, a node upsert, an undo + redo, each with the floor taken off,
   against the Python replay and fold of bench/design_routes.py on a copy of
   the same file.
3. On PostgreSQL (MARNIVOLE_TEST_PG_DSN, a server of scripts/pg.sh): node
   changes by 8 clients on 8 designs against 8 clients on one design (the
   first scales with the clients, the second runs one change at a time).

    python bench/design_http.py [REPS]
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import httpx
import jwt

import design_routes
import http_peers
from native_programs import build

SECRET = "bench-design-secret-of-sufficient-length-0123"
HEADERS = {"authorization": "Bearer " + jwt.encode(
    {"sub": "alice", "role": "rw", "caps": "workflow.design.inspect,workflow.design.write", "exp": 4102444800},
    SECRET, algorithm="HS256")}


# ---------------------------------------------------------------------------
# The peer of document graph validation: the same rules in plain Python.

def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool) and -2**63 <= value < 2**63


def span_error(span):
    if not isinstance(span, dict):
        return "mention span must be an object"
    for key in ("collection_page_url", "document_page_url", "doc_id", "insertion_method"):
        if not isinstance(span.get(key), str):
            return f"mention span {key} must be a string"
    start, end = span.get("start_char"), span.get("end_char")
    if not is_int(start):
        return "mention span start_char must be an integer"
    if not is_int(end):
        return "mention span end_char must be an integer"
    if start < 0:
        return "mention span start_char must be >= 0"
    if end != -1 and end <= start:
        return "mention span end_char must be > start_char"
    return None


def entity_error(entity, doc_id, method, is_edge):
    if "mentions" not in entity:
        metadata = entity.get("metadata")
        pointers = metadata.get("pointers") if isinstance(metadata, dict) else None
        if isinstance(pointers, list) and pointers:
            spans = []
            for pointer in pointers:
                pointer = pointer if isinstance(pointer, dict) else {}
                if not isinstance(pointer.get("source_cluster_id"), str):
                    return "pointer source_cluster_id must be a string"
                if not is_int(pointer.get("start_char")):
                    return "pointer start_char must be an integer"
                if not is_int(pointer.get("end_char")):
                    return "pointer end_char must be an integer"
                text = pointer.get("verbatim_text")
                spans.append({"doc_id": doc_id, "collection_page_url": f"doc://{doc_id}",
                              "document_page_url": f"doc://{doc_id}#{pointer['source_cluster_id']}",
                              "insertion_method": method, "start_char": pointer["start_char"],
                              "end_char": 1000000000 if pointer["end_char"] == -1 else pointer["end_char"],
                              "excerpt": text[:400] if isinstance(text, str) else ""})
            entity["mentions"] = spans
    if not isinstance(entity.get("label"), str):
        return "label must be a string"
    if not isinstance(entity.get("summary"), str):
        return "summary must be a string"
    if entity.get("type") not in ("entity", "relationship", "reference_pointer"):
        return "type must be entity, relationship, or reference_pointer"
    mentions = entity.get("mentions")
    if not isinstance(mentions, list) or not mentions:
        return "at least one mention is required"
    for mention in mentions:
        if isinstance(mention, dict) and "spans" not in mention and \
                ("document_page_url" in mention or "doc_id" in mention):
            error = span_error(mention)
        else:
            spans = mention.get("spans") if isinstance(mention, dict) else None
            if not isinstance(spans, list) or not spans:
                return "grounding spans must be a non-empty array"
            error = next((e for e in map(span_error, spans) if e), None)
        if error:
            return error
    if not is_edge:
        return None
    if not isinstance(entity.get("relation"), str):
        return "relation must be a string"
    for key in ("source_ids", "target_ids"):
        ids = entity.get(key)
        if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
            return f"{key} must be an array of strings"
    for key in ("source_edge_ids", "target_edge_ids"):
        if key not in entity or not (entity[key] is None or (isinstance(entity[key], list) and
                                                             all(isinstance(i, str) for i in entity[key]))):
            return f"{key} must be null or an array of strings"
    return None


def peer_validate(body: bytes) -> str:
    proposal = json.loads(body)
    doc_id, method = proposal["doc_id"], proposal.get("insertion_method", "document_parser_v1")
    node_errors, edge_errors = {}, {}
    for node in proposal["nodes"]:
        error = entity_error(node, doc_id, method, False)
        if error:
            key = node["id"] if "id" in node else node.get("label", "unknown")
            node_errors[key if isinstance(key, str) else "unknown"] = json.dumps(
                [{"type": "value_error", "msg": error}], separators=(",", ":"))
    for edge in proposal.get("edges", []):
        error = entity_error(edge, doc_id, method, True)
        if error:
            key = edge.get("id")
            edge_errors[key if isinstance(key, str) else "unknown-edge"] = json.dumps(
                [{"type": "value_error", "msg": error}], separators=(",", ":"))
    return json.dumps({"ok": not node_errors and not edge_errors, "node_errors": node_errors,
                       "edge_errors": edge_errors}, separators=(",", ":"), ensure_ascii=False)


def proposal(size=1000) -> bytes:
    span = {"collection_page_url": "doc://d", "document_page_url": "doc://d#c", "doc_id": "d",
            "insertion_method": "m", "start_char": 0, "end_char": 10}
    nodes, edges = [], []
    for i in range(size):
        node = {"id": f"n{i}", "label": f"Node {i}", "summary": "s" * 40, "type": "entity",
                "metadata": {"rank": i}}
        if i % 3 == 0:  # grounded by pointers
            node["metadata"]["pointers"] = [{"source_cluster_id": f"c{i}", "start_char": i, "end_char": -1,
                                             "verbatim_text": "text " * 30}]
        else:
            node["mentions"] = [{"spans": [dict(span, start_char=i, end_char=i + 5)]}]
        if i % 50 == 0:
            node["summary"] = None  # some fail
        nodes.append(node)
        edges.append({"id": f"e{i}", "label": "rel", "summary": "s", "type": "relationship", "relation": "r",
                      "mentions": [span], "source_ids": [f"n{i}"], "target_ids": [f"n{(i + 1) % size}"],
                      "source_edge_ids": None, "target_edge_ids": []})
    return json.dumps({"doc_id": "d", "nodes": nodes, "edges": edges}).encode()


# ---------------------------------------------------------------------------

def per_call(function, reps: int) -> float:
    function()
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(reps):
            function()
        best = min(best, (time.perf_counter() - start) / reps)
    return best


def row(name, ours, floor, peer):
    net = max(ours - floor, 1e-9)
    print(f"{name:>24} {ours * 1e3:9.3f} ms {floor * 1e3:7.3f} ms {net * 1e3:9.3f} ms {peer * 1e3:9.3f} ms"
          f" {peer / net:7.2f}")


def header():
    print(f"{'operation':>24} {'ours HTTP':>12} {'floor':>10} {'ours-floor':>12} {'python':>12} {'ratio':>7}")


def validation(reps: int) -> None:
    body = proposal()
    with tempfile.TemporaryDirectory() as directory, \
            http_peers.ours({"JWT_SECRET": SECRET, "MARNIVOLE_META_SQLITE_PATH": os.path.join(directory, "s.db")}) \
            as url, httpx.Client(base_url=url, headers=HEADERS) as client:
        answer = client.post("/api/document.validate_graph", content=body)
        assert answer.status_code == 200
        assert json.loads(answer.content) == json.loads(peer_validate(body))
        floor = per_call(lambda: client.get("/health"), reps * 5)
        ours = per_call(lambda: client.post("/api/document.validate_graph", content=body), reps)
    peer = per_call(lambda: peer_validate(body), reps)
    header()
    row("validate_graph 1000+1000", ours, floor, peer)


def design_routes_sqlite(reps: int, size: int = 1000) -> None:
    program = build("design_routes_bench")
    with tempfile.TemporaryDirectory() as filled, tempfile.TemporaryDirectory() as ours_dir, \
            tempfile.TemporaryDirectory() as peer_dir:
        subprocess.run([str(program), "fill", filled, str(size)], check=True)
        for target in (ours_dir, peer_dir):
            shutil.copy(os.path.join(filled, "store.db"), os.path.join(target, "store.db"))
        env = {"JWT_SECRET": SECRET, "MARNIVOLE_META_SQLITE_PATH": os.path.join(ours_dir, "store.db")}
        with http_peers.ours(env) as url, \
                httpx.Client(base_url=url + "/api/workflow/design/wf/", headers=HEADERS) as client:
            floor = per_call(lambda: client.get("/health"), reps * 5)
            count = iter(range(10**9))
            node = lambda: client.post("nodes", json={"designer_id": "alice", "node_id": f"n{next(count) % 64}",
                                                      "label": "L"})
            assert node().status_code == 200
            ours = {
                "graph": per_call(lambda: client.get("graph"), reps),
                "history": per_call(lambda: client.get("history"), reps),
                "change": per_call(node, reps),
                "undo_redo": per_call(lambda: (client.post("undo", json={"designer_id": "alice"}),
                                               client.post("redo", json={"designer_id": "alice"})), reps),
            }
        peer = design_routes.peer_times(peer_dir, reps)
    print(f"design routes on SQLite at {size} versions over HTTP:")
    header()
    for name, value in ours.items():
        row(name, value, floor * (2 if name == "undo_redo" else 1), peer[name])


def postgres_changes(reps: int) -> None:
    dsn = os.environ.get("MARNIVOLE_TEST_PG_DSN", "")
    if not dsn:
        print("PostgreSQL: MARNIVOLE_TEST_PG_DSN is not set (scripts/pg.sh start); skipped")
        return
    import psycopg

    schema = "bench_" + uuid.uuid4().hex[:12]
    env = {"JWT_SECRET": SECRET, "MARNIVOLE_BACKEND": "pg", "MARNIVOLE_PG_DSN": dsn,
           "MARNIVOLE_PG_SCHEMA_BASE": schema}
    try:
        with http_peers.ours(env) as url:
            def run(designs: list[str], each: int) -> float:
                barrier = threading.Barrier(len(designs))

                def client_loop(index, design):
                    with httpx.Client(base_url=url, headers=HEADERS) as client:
                        barrier.wait()
                        for i in range(each):
                            answer = client.post(f"/api/workflow/design/{design}/nodes",
                                                 json={"designer_id": "alice", "node_id": f"c{index}-{i}",
                                                       "label": "c"})
                            assert answer.status_code == 200, answer.text

                threads = [threading.Thread(target=client_loop, args=(i, d)) for i, d in enumerate(designs)]
                start = time.perf_counter()
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                return len(designs) * each / (time.perf_counter() - start)

            spread = run([f"spread{i}" for i in range(8)], reps * 4)
            one = run(["one"] * 8, reps * 4)
            alone = run(["alone"], reps * 8)
        print("PostgreSQL node changes (changes/s; the designs start empty):")
        print(f"  1 client on 1 design:   {alone:9.1f}")
        print(f"  8 clients on 8 designs: {spread:9.1f}  ({spread / alone:.2f}x one client)")
        print(f"  8 clients on 1 design:  {one:9.1f}  ({one / alone:.2f}x one client)")
    finally:
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def main(argv: list[str]) -> int:
    reps = int(argv[1]) if len(argv) > 1 else 10
    validation(reps)
    design_routes_sqlite(reps)
    postgres_changes(reps)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

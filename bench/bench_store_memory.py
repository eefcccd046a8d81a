"""store_memory_read_json against json.loads + numpy.

vector_query: a snapshot of 10 000 records of dimension 384 and one cosine
query with limit 10. The peer reads the same request text with json.loads,
computes the cosine distances with numpy, ranks them with a stable argsort
and writes the same answer with json.dumps. Its distances may differ from
ours in the last bits (numpy sums pairwise); the ranking is checked equal.

snapshot_load: a snapshot of 10^5 events over 10 namespaces plus cursors,
answering one replay of the last events. The peer reads the request with
json.loads, checks sequences and event ids per namespace the same way and
writes the same answer.

Large answers, where writing the answer weighs: graph_records_all answers
every one of 10 000 records of dimension 64 (id, document, metadata,
embedding); replay_all answers all 10^4 events of one namespace of the
snapshot above. The peers read with json.loads and write with json.dumps.
"""

from __future__ import annotations

import json

import numpy as np

import marnivole._native as native
from run import Case

DIMENSION = 384
RECORDS = 10_000
EVENTS = 100_000
NAMESPACES = 10


def vector_request():
    rng = np.random.default_rng(384)
    embeddings = rng.standard_normal((RECORDS, DIMENSION)).astype(np.float32)
    query = rng.standard_normal(DIMENSION).astype(np.float32)
    records = [
        {"namespace": "docs", "id": f"doc-{i}", "document": f"document {i}", "metadata": {"shard": i % 8},
         "embedding": embeddings[i].tolist()}
        for i in range(RECORDS)
    ]
    operation = {"kind": "vector_query", "namespace": "docs", "embedding": query.tolist(), "limit": 10}
    return json.dumps({"snapshot": {"records": records}, "operation": operation})


def numpy_vector_query(text):
    request = json.loads(text)
    operation = request["operation"]
    records = [r for r in request["snapshot"]["records"] if r["namespace"] == operation["namespace"]]
    matrix = np.array([r["embedding"] for r in records], dtype=np.float32).astype(np.float64)
    query = np.array(operation["embedding"], dtype=np.float32).astype(np.float64)
    distances = 1.0 - (matrix @ query) / (np.linalg.norm(query) * np.linalg.norm(matrix, axis=1))
    order = np.argsort(distances, kind="stable")[: operation["limit"]]
    answer = []
    for i in order:
        r = records[i]
        record = {"id": r["id"], "document": r.get("document"), "metadata": r.get("metadata", {}),
                  "embedding": [float(x) for x in np.array(r["embedding"], dtype=np.float32)]}
        answer.append({"record": record, "distance": float(distances[i])})
    return json.dumps(answer, separators=(",", ":"), ensure_ascii=False)


def events_request():
    per_namespace = EVENTS // NAMESPACES
    events = []
    for seq in range(1, per_namespace + 1):
        for n in range(NAMESPACES):
            events.append([f"ns-{n}", seq, f"evt-{n}-{seq}", "doc", f"d{seq % 977}", "upsert",
                           {"title": f"t{seq}", "rank": seq % 13}])
    cursors = [[f"ns-{n}", "indexer", per_namespace // 2] for n in range(NAMESPACES)]
    operation = ["replay_events", "ns-3", per_namespace - 10, 10]
    return json.dumps({"snapshot": {"events": events, "cursors": cursors}, "operation": operation})


def python_snapshot_load(text):
    request = json.loads(text)
    namespaces = {}
    for event in request["snapshot"]["events"]:
        namespace, seq, event_id = event[0], event[1], event[2]
        if not namespace:
            raise ValueError("namespace must not be empty")
        state = namespaces.setdefault(namespace, ([], set(), {}))
        if seq < 1 or (state[0] and seq <= state[0][-1][1]):
            raise ValueError("sequence")
        if event_id in state[1]:
            raise ValueError("duplicate")
        state[1].add(event_id)
        state[0].append(event)
    for namespace, consumer, last_seq in request["snapshot"]["cursors"]:
        namespaces.setdefault(namespace, ([], set(), {}))[2][consumer] = last_seq
    _, namespace, after, limit = request["operation"]
    answer = [
        {"namespace": e[0], "seq": e[1], "event_id": e[2], "entity_kind": e[3], "entity_id": e[4], "op": e[5],
         "payload": e[6]}
        for e in namespaces.get(namespace, ([], None, None))[0] if e[1] > after
    ][:limit]
    return json.dumps(answer, separators=(",", ":"), ensure_ascii=False)


def records_request():
    rng = np.random.default_rng(64)
    embeddings = rng.standard_normal((RECORDS, 64)).astype(np.float32)
    records = [
        {"namespace": "docs", "id": f"doc-{i}", "document": f"document {i}",
         "metadata": {"shard": i % 8, "tags": ["a", "b"], "title": f"title {i}"},
         "embedding": embeddings[i].tolist()}
        for i in range(RECORDS)
    ]
    operation = {"kind": "graph_records", "namespace": "docs"}
    return json.dumps({"snapshot": {"records": records}, "operation": operation})


def python_graph_records(text):
    request = json.loads(text)
    namespace = request["operation"]["namespace"]
    answer = [
        {"id": r["id"], "document": r.get("document"), "metadata": r.get("metadata", {}),
         "embedding": [float(x) for x in np.array(r["embedding"], dtype=np.float32)]}
        for r in request["snapshot"]["records"] if r["namespace"] == namespace
    ]
    return json.dumps(answer, separators=(",", ":"), ensure_ascii=False)


def replay_all_request():
    request = json.loads(events_request())
    request["operation"] = ["replay_events", "ns-3", 0, EVENTS]
    return json.dumps(request)


def cases():
    vector_text = vector_request()
    ours = json.loads(native.store_memory_read_json(vector_text))
    theirs = json.loads(numpy_vector_query(vector_text))
    assert [m["record"] for m in ours] == [m["record"] for m in theirs]
    assert all(abs(a["distance"] - b["distance"]) < 1e-12 for a, b in zip(ours, theirs))
    yield Case(
        "vector_query_10k_x_384",
        lambda: native.store_memory_read_json(vector_text),
        {"json+numpy": lambda: numpy_vector_query(vector_text)},
        target=">= 1 (at least as fast as json.loads + numpy)",
    )

    events_text = events_request()
    assert native.store_memory_read_json(events_text) == python_snapshot_load(events_text)
    yield Case(
        "snapshot_load_100k_events",
        lambda: native.store_memory_read_json(events_text),
        {"json+python": lambda: python_snapshot_load(events_text)},
        target="report",
    )

    records_text = records_request()
    assert json.loads(native.store_memory_read_json(records_text)) == json.loads(python_graph_records(records_text))
    yield Case(
        "graph_records_all_10k_x_64",
        lambda: native.store_memory_read_json(records_text),
        {"json+python": lambda: python_graph_records(records_text)},
        target="report",
    )

    replay_text = replay_all_request()
    assert native.store_memory_read_json(replay_text) == python_snapshot_load(replay_text)
    yield Case(
        "replay_all_10k_of_100k_events",
        lambda: native.store_memory_read_json(replay_text),
        {"json+python": lambda: python_snapshot_load(replay_text)},
        target="report",
    )

"""Contract functions against equivalent pure-Python code.

Each peer does the same work as the native function, in plain Python over
the standard library (json, uuid, hashlib), including reading the request
text and writing the answer. Every peer is checked once against the native
answer before timing.
"""

from __future__ import annotations

import functools
import hashlib
import json
import uuid

import marnivole._native as native
from run import Case

NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "vantelmoor")


def canonical(value, ensure_ascii=False):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=ensure_ascii)


# --- stable ids -------------------------------------------------------------

def py_stable_id(kind, parts):
    return str(uuid.uuid5(NAMESPACE, canonical([kind, *parts])))


# --- evidence digest ----------------------------------------------------------

def py_str(value):
    if value is None:
        return "None"
    if value is True:
        return "True"
    if value is False:
        return "False"
    if isinstance(value, (list, dict)):
        return canonical(value)
    return str(value)


def py_ids(value):
    if value is None:
        return []
    if isinstance(value, list):
        return sorted(t for t in map(py_str, value) if t)
    text = py_str(value)
    return [text] if text else []


def py_evidence_digest(text):
    pack = json.loads(text)
    if not isinstance(pack, dict):
        raise ValueError("evidence-pack digest must be a JSON object")
    pack["node_ids"] = py_ids(pack.get("node_ids"))
    pack["edge_ids"] = py_ids(pack.get("edge_ids"))
    pack.pop("evidence_pack_hash", None)
    return hashlib.sha256(canonical(pack, ensure_ascii=True).encode()).hexdigest()


# --- where filter ---------------------------------------------------------------

_MISSING = object()


def py_type_name(value):
    return {bool: "bool", int: "int", float: "float", str: "str", list: "list", dict: "dict"}[type(value)]


def py_compare(op, a, b):
    try:
        return op(a, b)
    except TypeError:
        return False


def py_any_equal_pair(v, x):
    """Some item of v equals some item of x: through a set of x's items
    where every item hashes (Python's hash agrees with its ==)."""
    try:
        keys = set(x)
        return any(a in keys for a in v)
    except TypeError:
        return any(a == b for a in v for b in x)


def py_apply(name, v, x):
    if name == "$eq":
        return v == x
    if name == "$ne":
        return v != x
    if name == "$gt":
        return py_compare(lambda a, b: a > b, v, x)
    if name == "$gte":
        return py_compare(lambda a, b: a >= b, v, x)
    if name == "$lt":
        return py_compare(lambda a, b: a < b, v, x)
    if name == "$lte":
        return py_compare(lambda a, b: a <= b, v, x)
    if name in ("$in", "$nin"):
        if isinstance(v, list) and isinstance(x, list):
            found = py_any_equal_pair(v, x)
        elif isinstance(v, list):
            found = any(a == x for a in v)
        elif isinstance(x, list):
            found = any(v == b for b in x)
        else:
            found = v == x
        return found if name == "$in" else not found
    if name == "$contains":
        if isinstance(v, str):
            return str(x) in v
        if isinstance(v, list):
            return any(a == x for a in v)
        return False
    raise ValueError(f"Unsupported where operator: {name!r}")


def py_matches(metadata, where):
    if not isinstance(where, dict):
        if where:
            raise TypeError(f"where must be a dict or None, got {py_type_name(where)}")
        return True
    for key, condition in where.items():
        if key in ("$and", "$or"):
            if isinstance(condition, list):
                clauses = condition
            elif not condition:
                clauses = []
            else:
                raise TypeError(f"logical operator {key!r} requires an iterable clause list")
            if key == "$and":
                if not all(py_matches(metadata, c) for c in clauses):
                    return False
            elif not any(py_matches(metadata, c) for c in clauses):
                return False
            continue
        value = metadata.get(key, _MISSING)
        if isinstance(condition, dict) and any(k.startswith("$") for k in condition):
            if value is _MISSING:
                return False
            for name, operand in condition.items():
                if not py_apply(name, value, operand):
                    return False
        elif (None if value is _MISSING else value) != condition:
            return False
    return True


def py_metadata_filter_matches(text):
    request = json.loads(text)
    if not isinstance(request, dict):
        raise ValueError("metadata-filter request must be a JSON object")
    if "metadata" not in request:
        raise ValueError("metadata-filter request requires metadata")
    if not isinstance(request["metadata"], dict):
        raise ValueError("metadata-filter metadata must be a JSON object")
    return py_matches(request["metadata"], request.get("where"))


# --- short ids ----------------------------------------------------------------

def py_is_short(text):
    return len(text) > 5 and text.startswith("<sid>") and text[5:].isascii() and text[5:].isdigit()


def py_map(text, state, l2s):
    if l2s:
        if py_is_short(text):
            return text
        known = state["l2s"].get(text)
        if isinstance(known, str):
            return known
        short = f"<sid>{state['next']}"
        state["l2s"][text] = short
        state["s2l"][short] = text
        state["next"] += 1
        return short
    if not py_is_short(text):
        raise ValueError("Only <sid>\u2026 is accepted in id fields.")
    known = state["s2l"].get(text)
    if not isinstance(known, str):
        raise ValueError(f"Unknown short id '{text}' for this run.")
    return known


def py_value(value, state, l2s):
    if isinstance(value, str):
        return py_map(value, state, l2s)
    if isinstance(value, list):
        return [py_value(v, state, l2s) for v in value]
    return value


def py_walk(value, state, depth, scalar_keys, list_keys, l2s):
    if depth < 0:
        return value
    if isinstance(value, list):
        return value if depth == 0 else [py_walk(v, state, depth, scalar_keys, list_keys, l2s) for v in value]
    if not isinstance(value, dict):
        return value
    out = {}
    for key, member in value.items():
        if key in scalar_keys:
            out[key] = py_value(member, state, l2s)
        elif key in list_keys:
            out[key] = [py_value(v, state, l2s) for v in member] if isinstance(member, list) else member
        elif depth == 0:
            out[key] = member
        else:
            out[key] = py_walk(member, state, depth - 1, scalar_keys, list_keys, l2s)
    return out


def py_short_id_transform(text):
    request = json.loads(text)
    state = request["state"]
    l2s = request["direction"] == "l2s"
    if request.get("primitive") is True:
        value = py_value(request["input"], state, l2s)
    else:
        value = py_walk(request["input"], state, request["depth"], request["scalar_keys"], request["list_keys"], l2s)
    return canonical({"state": state, "value": value})


# --- cases ----------------------------------------------------------------------

def _checked(name, ours, peer, target):
    assert ours() == peer(), name
    return Case(name, ours, {"python": peer}, target)


def cases():
    kind, parts = "workflow.child_run", ["run-8c1f", "node-reviewer", "token-17", "attempt-2", "é-branch"]
    yield _checked("stable_id", lambda: native.stable_id(kind, parts), lambda: py_stable_id(kind, parts), ">= 5x")

    pack = json.dumps({
        "run_id": "run-8c1f",
        "query": "Which supplier contracts renew in Q3?",
        "node_ids": [f"node-{i:04d}" for i in range(40, 0, -1)] + [7, None, ""],
        "edge_ids": [f"edge-{i:04d}" for i in range(30, 0, -1)],
        "evidence_pack_hash": "stale",
        "scores": [0.91, 0.5, 0.125],
        "meta": {"model": "ranker-v2", "k": 40, "notes": "naïve"},
    })
    yield _checked("evidence_pack_digest_hash", lambda: native.evidence_pack_digest_hash(pack),
                   lambda: py_evidence_digest(pack), ">= 5x")

    metadata = {f"field_{i}": i for i in range(30)}
    metadata.update({"kind": "contract", "tags": ["legal", "q3", "supplier"], "title": "Supplier renewal 2031",
                     "score": 0.82, "region": "eu-west"})
    where = {
        "kind": "contract",
        "$and": [{"score": {"$gte": 0.5}}, {"field_7": {"$lt": 10, "$ne": 3}}, {"tags": {"$contains": "q3"}}],
        "$or": [{"region": {"$in": ["eu-west", "eu-north"]}}, {"field_2": 99}],
        "title": {"$contains": "renewal"},
    }
    request = json.dumps({"metadata": metadata, "where": where})
    yield _checked("metadata_filter_matches", lambda: native.metadata_filter_matches(request),
                   lambda: py_metadata_filter_matches(request), ">= 5x")

    # $contains with a long needle that almost matches a long text: the
    # search must stay linear (the request is 1.2 MB).
    long_request = json.dumps({"metadata": {"a": "a" * 800_000},
                               "where": {"a": {"$contains": "a" * 399_999 + "b"}}})
    yield _checked("metadata_filter_matches $contains 1.2 MB", lambda: native.metadata_filter_matches(long_request),
                   lambda: py_metadata_filter_matches(long_request), ">= 1x")

    # $in and $nin between two long lists without a common item: every pair
    # would be compared, were the items not looked up by their keys.
    for n in (2_500, 5_000, 10_000, 20_000):
        field = [f"tag-{i}" if i % 2 else i for i in range(n)]
        operand = [f"other-{i}" if i % 2 else i + 0.5 for i in range(n)]
        for name in ("$in", "$nin"):
            lists = json.dumps({"metadata": {"tags": field}, "where": {"tags": {name: operand}}})
            yield _checked(f"metadata_filter_matches {name} {n} x {n}",
                           functools.partial(native.metadata_filter_matches, lists),
                           functools.partial(py_metadata_filter_matches, lists), ">= 1x")

    n = 10_000
    state = {"l2s": {f"urn:doc:{i:08d}": f"<sid>{i}" for i in range(n)},
             "s2l": {f"<sid>{i}": f"urn:doc:{i:08d}" for i in range(n)}, "next": n}
    rows = [{"id": f"urn:doc:{i:08d}", "refs": [f"urn:doc:{(i * 7) % n:08d}", f"urn:new:{i}"],
             "child": {"id": f"urn:doc:{(i * 3) % n:08d}"}} for i in range(0, 200)]
    short_request = json.dumps({"state": state, "input": rows, "direction": "l2s", "depth": 2,
                                "scalar_keys": ["id"], "list_keys": ["refs"]})
    yield _checked("short_id_transform 10^4 ids", lambda: native.short_id_transform(short_request),
                   lambda: py_short_id_transform(short_request), ">= 5x")

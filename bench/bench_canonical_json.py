"""canonical_json against orjson and the standard library.

Each peer reads the same JSON text and writes it back with sorted keys and
no white space: orjson.dumps(orjson.loads(s), option=OPT_SORT_KEYS) and
json.dumps(json.loads(s), sort_keys=True, separators=(",", ":"),
ensure_ascii=False). Documents are mixed records (nested objects and arrays,
ASCII and non-ASCII text, escapes, integers, floats, booleans, nulls) of
about 200 B, 100 KB and 10 MB. The standard library peer is checked once
against the native answer before timing.
"""

from __future__ import annotations

import json
import random

import marnivole._native as native
from run import Case

try:
    import orjson
except ImportError:  # pragma: no cover - the bench extra installs it
    orjson = None

WORDS = ["alpha", "beta", "gamma", "delta", "épsilon", "zêta", "ήτα", "θήτα", "日本語", "naïve", "tab\there",
         "quote\"d", "back\\slash", "line\nfeed", "emoji 😀", "plain text of a few words", "/path/to/item"]


def record(rng: random.Random, depth: int = 0) -> dict:
    value = {
        "id": f"node-{rng.randrange(10**9):09d}",
        "name": rng.choice(WORDS),
        "count": rng.randrange(-1000, 10**6),
        "score": round(rng.uniform(-1000, 1000), rng.randrange(1, 6)),
        "active": rng.random() < 0.5,
        "parent": None if rng.random() < 0.3 else f"node-{rng.randrange(10**6)}",
        "tags": [rng.choice(WORDS) for _ in range(rng.randrange(0, 5))],
        "weights": [rng.randrange(100) for _ in range(rng.randrange(0, 6))],
    }
    if depth < 2 and rng.random() < 0.5:
        value["meta"] = {f"k{rng.randrange(50)}": record(rng, depth + 1) for _ in range(rng.randrange(1, 3))}
    keys = list(value)
    rng.shuffle(keys)
    return {k: value[k] for k in keys}


def document(size: int, seed: int) -> str:
    rng = random.Random(seed)
    if size <= 500:
        return json.dumps(record(rng, 2), ensure_ascii=False)
    items = []
    total = 2
    while total < size:
        item = record(rng)
        items.append(item)
        total += len(json.dumps(item, ensure_ascii=False)) + 1
    return json.dumps({"items": items, "count": len(items), "version": 1}, ensure_ascii=False)


def stdlib(text: str) -> str:
    return json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def cases():
    for name, size in (("small", 200), ("medium", 100_000), ("large", 10_000_000)):
        text = document(size, seed=size)
        assert native.canonical_json(text) == stdlib(text), name
        peers = {"json": lambda text=text: stdlib(text)}
        if orjson is not None:
            peers["orjson"] = lambda text=text: orjson.dumps(orjson.loads(text), option=orjson.OPT_SORT_KEYS)
        target = ">= 3x json" if size < 100_000 else ">= 3x json, >= 0.7x orjson"
        yield Case(f"canonical_json/{name} ({len(text.encode()):,} B)",
                   lambda text=text: native.canonical_json(text), peers, target)

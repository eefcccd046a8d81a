"""evidence_pack_digest_hash: SHA-256 of the canonical evidence pack."""

import hashlib
import json

import pytest

import marnivole._native as native


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


# (pack as JSON text, canonical text of the canonical pack)
CASES = [
    ("{}", '{"edge_ids":[],"node_ids":[]}'),
    ('{"node_ids": [], "edge_ids": []}', '{"edge_ids":[],"node_ids":[]}'),
    ('{"node_ids": null}', '{"edge_ids":[],"node_ids":[]}'),
    ('{"node_ids": ["b", "a", "b", ""]}', '{"edge_ids":[],"node_ids":["a","b","b"]}'),
    ('{"node_ids": [null, true, 1, 1.0, "x"]}', '{"edge_ids":[],"node_ids":["1","1.0","None","True","x"]}'),
    ('{"node_ids": "abc"}', '{"edge_ids":[],"node_ids":["abc"]}'),
    ('{"node_ids": 5}', '{"edge_ids":[],"node_ids":["5"]}'),
    ('{"node_ids": ""}', '{"edge_ids":[],"node_ids":[]}'),
    ('{"node_ids": false}', '{"edge_ids":[],"node_ids":["False"]}'),
    ('{"node_ids": {"b": 1, "a": "\\u00e9"}}', '{"edge_ids":[],"node_ids":["{\\"a\\":\\"\\u00e9\\",\\"b\\":1}"]}'),
    ('{"node_ids": [["a"]]}', '{"edge_ids":[],"node_ids":["[\\"a\\"]"]}'),
    ('{"edge_ids": [1e16, 0.00001, -0.0]}', '{"edge_ids":["-0.0","0.00001","1e+16"],"node_ids":[]}'),
    ('{"evidence_pack_hash": "abc", "z": [2, 1], "a": {"y": 1, "x": 2}}',
     '{"a":{"x":2,"y":1},"edge_ids":[],"node_ids":[],"z":[2,1]}'),
    ('{"title": "\\u00e9\\ud83d\\ude00\\u007f/", "node_ids": ["\\u00fc", "z"]}',
     '{"edge_ids":[],"node_ids":["z","\\u00fc"],"title":"\\u00e9\\ud83d\\ude00\x7f/"}'),
]


@pytest.mark.parametrize("pack,canonical", CASES)
def test_digest_is_sha256_of_canonical_pack(pack, canonical):
    digest = native.evidence_pack_digest_hash(pack)
    assert digest == sha(canonical)
    assert len(digest) == 64 and digest == digest.lower()


@pytest.mark.parametrize(
    "a,b,same",
    [
        ('{"node_ids": [1]}', '{"node_ids": ["1"]}', True),
        ('{"node_ids": [1]}', '{"node_ids": [1.0]}', False),
        ('{"node_ids": ["a", "b"], "evidence_pack_hash": "x"}', '{"node_ids": ["b", "a"]}', True),
        ('{"edge_ids": ["b", "a"]}', '{"edge_ids": ["a", "b"]}', True),
        ('{"other": [1, 2]}', '{"other": [2, 1]}', False),
        ('{"other": {"a": 1, "b": 2}}', '{"other": {"b": 2, "a": 1}}', True),
    ],
)
def test_digest_equalities(a, b, same):
    assert (native.evidence_pack_digest_hash(a) == native.evidence_pack_digest_hash(b)) is same


def test_digest_matches_python_over_many_packs():
    for i in range(50):
        pack = {"run": f"r{i}", "node_ids": [f"n{j}" for j in range(i, 0, -1)], "meta": {"k": i, "t": "é" * i}}
        canonical = dict(pack, node_ids=sorted(pack["node_ids"]), edge_ids=[])
        text = json.dumps(canonical, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
        assert native.evidence_pack_digest_hash(json.dumps(pack)) == sha(text)


@pytest.mark.parametrize(
    "text,message,code",
    [
        ("[1, 2]", "evidence-pack digest must be a JSON object", "MARNIVOLE_CONTRACT_EVIDENCE_DIGEST_OBJECT"),
        ("null", "evidence-pack digest must be a JSON object", "MARNIVOLE_CONTRACT_EVIDENCE_DIGEST_OBJECT"),
        ('{"node_ids":', "invalid JSON contract payload: EOF while parsing a value at line 1 column 12",
         "MARNIVOLE_CONTRACT_INVALID_JSON"),
    ],
)
def test_digest_errors(text, message, code):
    with pytest.raises(native.NativeContractValueError) as raised:
        native.evidence_pack_digest_hash(text)
    assert str(raised.value) == message
    assert raised.value.code == code

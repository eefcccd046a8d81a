"""The D3 viewer's model functions in headless Chromium, without D3.

The model script is taken from the page as served (`<script
id="graph-model">`), put on a test page with support/viz_model_cases.js, and run
once; each test reads one scenario's outcome."""

import json
import pathlib
import re

import pytest

from support.viz_browser import PageServer, dump_dom, page_effect

CASES = pathlib.Path(__file__).with_name("support") / "viz_model_cases.js"


@pytest.fixture(scope="module")
def outcome():
    status, _, body = page_effect("GET", "/viz/d3")
    assert status == 200
    model = re.search(r'<script id="graph-model">(.*?)</script>', body.decode(), re.S).group(1)
    server = PageServer()
    try:
        server.serve("/model", "text/html; charset=utf-8",
                     '<!DOCTYPE html><meta charset="utf-8"><pre id="results"></pre>'
                     f"<script>{model}</script><script>{CASES.read_text()}</script>")
        return json.loads(dump_dom(server.url + "/model").text_of("results"))
    finally:
        server.close()


def test_seeding(outcome):
    assert outcome["seed_raw"] == {
        "nodes": [["a", "A summary", "entity", {"k": 1}], ["b", "B", "doc", {}], ["c", "c", "entity", {}],
                  ["x", "x", "entity", {}], ["missing", "missing", "edge-node", {}]],
        "edges": [["e1", "rel", ["a"], ["b", "c"], [], []], ["e2", "r2", ["a"], [], [], ["e1"]],
                  ["e3", None, ["x"], [], [], ["missing"]]],
    }
    assert outcome["seed_links"] == {
        "nodes": [["a", "a", "entity", {}], ["b", "b", "entity", {}], ["z", "z", "entity", {}]],
        "edges": [["a->b:r", "r", ["a"], ["b"], [], []], ["b->a:l", "l", ["b"], ["a"], [], []],
                  ["given", None, ["a"], ["b"], [], []], ["a->z:", None, ["a"], ["z"], [], []]],
    }
    assert outcome["seed_edge_nodes"] == {
        "nodes": ["a", "b", "c"],
        "edges": [["E", "joins", ["a", "b"], ["c"], ["F"], []], ["F", "about", ["c"], [], [], ["E"]],
                  ["plain", "r", ["a"], ["c"], [], []]],
    }
    assert outcome["bad_payload"] == [None, None, None]


def test_projection(outcome):
    project = outcome["project"]
    assert project["reify"] == [["a", "b", "c", "s", "h", "m", "p"],
                                ["s:s:a", "s:t:b", "h:s:a", "h:t:b", "h:t:c", "m:se:s", "m:t:c", "p:s:a", "p:t:c"]]
    # Graph view: a direct link for the plain edge only; the two-target edge,
    # the edge with an edge endpoint and the edge it ends at stay diamonds.
    assert project["graph"] == [["a", "b", "c", "s", "h", "m"],
                                ["s:s:a", "s:t:b", "h:s:a", "h:t:b", "h:t:c", "m:se:s", "m:t:c", "p:a->c"]]
    assert project["unlabelled"] == ["edge", "edge-node"]
    assert outcome["drawable"] == [[["a", None], ["b", "entity"]], ["1"]]


def test_parallel_links_and_shapes(outcome):
    parallel = outcome["parallel"]
    assert parallel["numbers"] == [["1", 0, 3], ["2", 1, 3], ["3", 2, 3], ["4", 0, 1], ["5", 0, 2], ["6", 1, 2]]
    assert parallel["offsets"] == [-14, 0, 14, 0]
    assert parallel["loops"] == [18, 26]
    assert parallel["straight"] == "M0,0 Q5,0 10,0"
    assert parallel["curved"] == "M0,0 Q5,-14 10,0"
    assert parallel["loop"] == "M5,5 A26,26 0 1,1 5.01,5.01"
    assert outcome["failed"] == [True, True, True, True, False, False, False]
    assert outcome["focus"] == [["a", "b"], [], []]


def test_visibility(outcome):
    everything = ["o", "r", "s", "t", "u"]
    depth = [["s", 0], ["r", 1], ["t", 1], ["u", 2]]
    assert outcome["visibility"] == {
        "none_ticked": [["L1", "L2", "L3", "L4", "L5", "L6"], everything, None, None],
        "ticked_has": [["L2", "L6"], everything, None, None],
        "no_orphans": [["L2", "L6"], ["s", "t"], None, None],
        "nothing_visible": [[], everything, "r", [["r", 0]]],
        "tree": [["L1", "L2", "L3", "L4", "L6"], everything, "s", depth],
        "tree_lateral": [["L1", "L2", "L3", "L4", "L5", "L6"], everything, "s", depth],
        "tree_outward": [["L1", "L2", "L3"], everything, "s", depth],
        "tree_inward": [["L4", "L6"], ["s", "t", "u"], "s", depth],
    }
    assert outcome["tree_root"] == ["c", "d", "a", None]


def test_pins_and_open_ref(outcome):
    assert outcome["pins"] == {
        "spine": [["n", {"x": 140, "y": 180}], ["TURN_b", {"x": 380, "y": 180}], ["TURN_7", {"x": 620, "y": 180}]],
        "tree": [["a", {"x": None, "y": 40}], ["b", {"x": None, "y": 240}]],
        "none": [],
        "insertion": [True, True, False, False, False],
    }
    assert outcome["open_ref"] == {
        "targets": ["r1", "e1", None, None],
        "origin": "http://h:8/viz/d3?focus=a%20b%26c&mode=graph",
        "conversation": "file:///x/kg.html?focus=n&mode=reify",
        "knowledge": "https://b/c.html?focus=n&mode=m",
        "file": None,
    }


def test_script_to_graph(outcome):
    script = outcome["script"]
    assert script["plain"] == [["edge@L2", "a", "b", "next"], ["E9", "c", "d", "rel"], ["edge@L4", "p", "q", "edge"],
                               ["edge@L5", "only", "??", "edge"]]
    assert script["plain_nodes"] == ["a", "b", "c", "d", "p", "q", "only", "n1", "node@L8", "node@L10"]
    assert script["reified"][1][:2] == [["edge@L2:in", "a", "EDGE_NODE:edge@L2", "next"],
                                        ["edge@L2:out", "EDGE_NODE:edge@L2", "b", "next"]]
    assert "EDGE_NODE:E9" in script["reified"][0] and "??" not in script["reified"][0]
    assert script["alpha"] == ["Alpha", "start", 6]
    assert script["edge_properties"] == {
        "line": 3, "raw": "g.link(edge_id=\"E9\", src = wid(\"c\"), tgt=wid('d'), relation=\"rel\")",
        "edge_id": "E9", "pred": "rel", "src": "c", "dst": "d"}
    assert script["counts"] == "nodes: 14 \u2022 links: 8"
    assert outcome["sample"] == {
        "lines": 5,
        "nodes": [["start", "start", "start"], ["add_user_turn", "add user turn", "add_user_turn"],
                  ["memory_retrieve", "memory retrieve", "memory_retrieve"]],
        "links": [["start", "add_user_turn", "always"], ["add_user_turn", "memory_retrieve", "always"]],
    }


def test_live_updates(outcome):
    cdc = outcome["cdc"]
    assert cdc["done"] == ["node.upsert", "node.upsert", "edge.upsert", "ignored", "edge.upsert", "threw",
                           "node.remove", "edge.remove", "threw", "threw"]
    assert cdc["last_seq"] == 8
    assert cdc["nodes"] == [["a", "A"], ["b", "B"]]
    assert cdc["a_summary"] == "new"
    # Removing c removed both edges that end at it.
    assert cdc["edges"] == []
    assert outcome["cdc_untyped_page"] == "node.upsert"
    assert outcome["reconnect"] == pytest.approx([500, 800, 1280, 5242.88, 8388.608, 10000, 10000])
    assert outcome["changes_url"] == ["ws://h:8/changes/ws", "wss://h/changes/ws", "ws://given/x", None]
    assert outcome["log"] == [200, "line 5", "line 204"]

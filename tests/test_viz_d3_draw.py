"""The D3 page draws with the D3 release it pins.

The page is served as the server fills it, only with the library's CDN
address pointed at the test server, which answers with the pinned file: the
browser runs it only when it matches the page's integrity hash. A probe
script appended to the page records the picture after the simulation ran,
switches to the graph view (the "Reify edges" box off) and records again."""

import json
import re

import pytest

from support.viz_browser import PageServer, d3_library, dump_dom, page_effect

CDN = b"https://cdn.jsdelivr.net/npm/d3@7.9.0/dist/d3.min.js"
# Headless Chromium under a virtual time budget does not always run
# animation frames, which drive D3's timers: before D3 loads, frames become
# plain timeouts.
FRAMES = (b'<script>window.requestAnimationFrame = function (f) '
          b'{ return setTimeout(function () { f(performance.now()); }, 16); };</script>\n')

# Two links between a and b, a self-link, and an edge-node with one source
# and two targets (a true hyperedge).
GRAPH = {
    "nodes": [
        {"id": "a", "label": "A"},
        {"id": "b", "label": "B", "properties": {"status": "FAILED"}},
        {"id": "c", "label": "C"},
        {"id": "d", "label": "D"},
        {"id": "h-node", "type": "edge-node", "label": "joins"},
    ],
    "links": [
        {"source": "a", "target": "b", "relation": "r1"},
        {"source": "a", "target": "b", "relation": "r2"},
        {"source": "b", "target": "b", "relation": "self"},
        {"source": "c", "target": "h-node", "relation": "joins"},
        {"source": "h-node", "target": "a", "relation": "joins"},
        {"source": "h-node", "target": "d", "relation": "joins"},
    ],
}

PROBE = b"""<pre id="probe"></pre><script>
(function () {
  const shots = [];
  function shot() {
    const links = d3.select("#canvas g.links").selectAll("path");
    const nodes = d3.select("#canvas g.nodes").selectAll("g.node");
    shots.push({
      links: links.data().map(function (d, i) { return [d.id, links.nodes()[i].getAttribute("d")]; }),
      labels: d3.select("#canvas g.link-labels").selectAll("text").nodes().map(function (t) { return t.textContent; }),
      nodes: nodes.data().map(function (d, i) {
        const g = nodes.nodes()[i];
        return { id: d.id, shape: g.querySelector(".shape").tagName, opacity: g.getAttribute("opacity"),
                 ring: !!g.querySelector("circle[stroke='#d00']"), text: g.querySelector("text").textContent,
                 outline: g.querySelector(".shape").getAttribute("stroke") };
      }),
      view: document.getElementById("bar-view").textContent,
      message: document.getElementById("message").textContent
    });
    document.getElementById("probe").textContent = JSON.stringify(shots);
  }
  // Waits until the simulation has placed every link, then takes a shot.
  function settled(then, tries) {
    const paths = d3.select("#canvas g.links").selectAll("path").nodes();
    if (tries > 0 && (!paths.length || paths.some(function (p) { return !p.getAttribute("d"); }))) {
      setTimeout(function () { settled(then, tries - 1); }, 100);
      return;
    }
    shot();
    then();
  }
  setTimeout(function () {
    settled(function () {
      const reify = document.getElementById("reify");
      reify.checked = false;
      reify.dispatchEvent(new Event("change"));
      setTimeout(function () { settled(function () {}, 60); }, 500);
    }, 60);
  }, 500);
})();
</script></body>"""


def control_offset(path):
    """Signed distance of a quadratic curve's control point from the middle
    of its ends, along the perpendicular."""
    x1, y1, cx, cy, x2, y2 = map(float, re.fullmatch(r"M([^,]+),(\S+) Q([^,]+),(\S+) ([^,]+),(\S+)", path).groups())
    dx, dy = x2 - x1, y2 - y1
    length = (dx * dx + dy * dy) ** 0.5
    return ((cx - (x1 + x2) / 2) * -dy + (cy - (y1 + y2) / 2) * dx) / length


@pytest.fixture(scope="module")
def shots():
    status, _, body = page_effect("GET", "/viz/d3?doc_id=d1")
    assert status == 200 and body.count(CDN) == 1
    server = PageServer()
    try:
        server.serve("/page", "text/html; charset=utf-8",
                     body.replace(b'<script src="' + CDN, FRAMES + b'<script src="/lib/d3.min.js')
                     .replace(b"</body>", PROBE))
        server.serve("/lib/d3.min.js", "text/javascript", d3_library())
        server.serve("/api/viz/d3.json", "application/json", json.dumps(GRAPH))
        dom = dump_dom(server.url + "/page?focus=a,%20b,", budget_ms=15000)
        return json.loads(dom.text_of("probe"))
    finally:
        server.close()


def test_reified_view(shots):
    reify = shots[0]
    assert reify["message"] == "" and reify["view"] == "reify"
    nodes = {node["id"]: node for node in reify["nodes"]}
    # Every edge is a diamond in the reified view.
    assert {i for i, node in nodes.items() if node["shape"] == "path"} == {"a->b:r1", "a->b:r2", "b->b:self", "h-node"}
    assert {i for i, node in nodes.items() if node["shape"] == "circle"} == {"a", "b", "c", "d"}
    assert [i for i, node in nodes.items() if node["ring"]] == ["b"]
    # Focus: a and b outlined, everything else dimmed.
    assert {i: (node["opacity"], node["outline"]) for i, node in nodes.items() if node["opacity"] == "1"} == {
        "a": ("1", "#ffb000"), "b": ("1", "#ffb000")}
    assert {node["opacity"] for i, node in nodes.items() if i not in "ab"} == {"0.15"}
    assert sorted(link for link, _ in reify["links"]) == sorted([
        "a->b:r1:s:a", "a->b:r1:t:b", "a->b:r2:s:a", "a->b:r2:t:b", "b->b:self:s:b", "b->b:self:t:b",
        "h-node:s:c", "h-node:t:a", "h-node:t:d"])
    assert reify["labels"] == []
    # One link per pair: drawn straight.
    for _, path in reify["links"]:
        assert abs(control_offset(path)) < 1e-6


def test_graph_view(shots):
    graph = shots[1]
    assert graph["view"] == "graph"
    paths = dict(graph["links"])
    # The two-target edge keeps its diamond; the others are direct links.
    assert {node["id"] for node in graph["nodes"] if node["shape"] == "path"} == {"h-node"}
    assert set(paths) == {"a->b:r1:a->b", "a->b:r2:a->b", "b->b:self:b->b", "h-node:s:c", "h-node:t:a", "h-node:t:d"}
    # Two links between one pair are two distinct curves; the self-link a loop.
    assert [round(control_offset(paths[k]), 6) for k in ("a->b:r1:a->b", "a->b:r2:a->b")] == [-7, 7]
    assert re.fullmatch(r"M\S+ A18,18 0 1,1 \S+", paths["b->b:self:b->b"])
    assert sorted(graph["labels"]) == ["joins", "joins", "joins", "r1", "r2", "self"]

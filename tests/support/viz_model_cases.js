// Runs the D3 viewer's model functions (window.GraphModel, loaded from the
// served page without D3) on fixed inputs and writes the outcomes as JSON
// into <pre id="results">, for test_viz_d3_model.py to compare.
(function () {
  "use strict";
  const M = window.GraphModel;
  const out = {};
  const nodeIds = function (graph) { return graph.nodes.map(function (n) { return n.id; }); };
  const linkIds = function (graph) { return graph.links.map(function (l) { return l.id; }); };
  const sorted = function (set) { return Array.from(set).sort(); };
  const edges = function (model) {
    return Array.from(model.edges.values()).map(function (e) {
      return [e.id, e.relation === undefined ? null : e.relation, e.source_ids, e.target_ids,
              e.source_edge_ids, e.target_edge_ids];
    });
  };
  const nodes = function (model) {
    return Array.from(model.nodes.values()).map(function (n) { return [n.id, n.label, n.type, n.properties]; });
  };
  function run(name, body) {
    try {
      out[name] = body();
    } catch (error) {
      out[name] = "threw: " + (error && error.message ? error.message : String(error));
    }
  }

  // Seeding, raw form: defaults, folded single ids, duplicates, placeholders.
  run("seed_raw", function () {
    const model = M.seedModel({
      raw_nodes: [{ id: "a", summary: "A summary", metadata: { k: 1 } }, { id: "b", label: "B", type: "doc" }],
      raw_edges: [
        { id: "e1", label: "rel", source_id: "a", source_ids: ["a", "a"], target_ids: ["b", "c"] },
        { id: "e2", relation: "r2", source_ids: ["a"], target_edge_id: "e1", properties: { p: 2 } },
        { id: "e3", source_ids: ["x"], target_edge_ids: ["missing"] }
      ]
    });
    return { nodes: nodes(model), edges: edges(model) };
  });

  // Seeding, node-link form without edge-nodes: generated link ids.
  run("seed_links", function () {
    const model = M.seedModel({
      nodes: [{ id: "a" }, { id: "b" }],
      links: [{ source: "a", target: "b", relation: "r" }, { source: { id: "b" }, target: { id: "a" }, label: "l" },
              { id: "given", source: "a", target: "b" }, { source: "a", target: "z" }]
    });
    return { nodes: nodes(model), edges: edges(model) };
  });

  // Seeding, node-link form with edge-nodes: each becomes an edge.
  run("seed_edge_nodes", function () {
    const model = M.seedModel({
      nodes: [{ id: "a" }, { id: "b" }, { id: "c" }, { id: "E", type: "edge-node", label: "joins" },
              { id: "F", type: "edge-node", relation: "about" }],
      links: [{ source: "a", target: "E" }, { source: "b", target: "E" }, { source: "E", target: "c" },
              { source: "F", target: "E" }, { source: "c", target: "F" }, { id: "plain", source: "a", target: "c", relation: "r" }]
    });
    return { nodes: nodes(model).map(function (n) { return n[0]; }), edges: edges(model) };
  });

  run("bad_payload", function () { return [M.seedModel({}), M.seedModel(null), M.seedModel({ nodes: [] })]; });

  // Projection: link ids; diamonds in reify view, and for hyperedges and
  // edges that another edge ends at in graph view.
  run("project", function () {
    const model = M.seedModel({
      raw_nodes: [{ id: "a" }, { id: "b" }, { id: "c" }],
      raw_edges: [{ id: "s", relation: "simple", source_ids: ["a"], target_ids: ["b"] },
                  { id: "h", source_ids: ["a"], target_ids: ["b", "c"] },
                  { id: "m", relation: "meta", source_edge_ids: ["s"], target_ids: ["c"] },
                  { id: "p", relation: "plain", source_ids: ["a", "a"], target_ids: ["c"] }]
    });
    const reify = M.project(model, "reify");
    const graph = M.project(model, "graph");
    const diamond = reify.nodes.filter(function (n) { return n.id === "h"; })[0];
    return { reify: [nodeIds(reify), linkIds(reify)], graph: [nodeIds(graph), linkIds(graph)],
             unlabelled: [diamond.label, diamond.type] };
  });

  run("drawable", function () {
    const shown = M.drawable({ nodes: [{ id: "a" }, "b", { id: "a" }], links: [{ id: "1", source: "a", target: "b" },
                                                                               { id: "2", source: "a", target: "q" }] });
    return [shown.nodes.map(function (n) { return [n.id, n.type]; }), linkIds(shown)];
  });

  // Parallel links and the shapes drawn for them.
  run("parallel", function () {
    const links = M.numberParallel([{ id: "1", source: "a", target: "b" }, { id: "2", source: "a", target: "b" },
                                    { id: "3", source: "a", target: "b" }, { id: "4", source: "b", target: "a" },
                                    { id: "5", source: { id: "c" }, target: { id: "c" } },
                                    { id: "6", source: "c", target: "c" }]);
    return {
      numbers: links.map(function (l) { return [l.id, l.parallel_index, l.parallel_count]; }),
      offsets: links.slice(0, 4).map(M.curveOffset),
      loops: [M.loopRadius(links[4]), M.loopRadius(links[5])],
      straight: M.linkPath(links[3], { x: 0, y: 0 }, { x: 10, y: 0 }),
      curved: M.linkPath(links[0], { x: 0, y: 0 }, { x: 10, y: 0 }),
      loop: M.linkPath(links[5], { x: 5, y: 5 }, { x: 5, y: 5 })
    };
  });

  run("failed", function () {
    return [
      { id: "1", status: "failed" }, { id: "2", properties: { status: "Error" } }, { id: "3", metadata: { status: "FAILURE" } },
      { id: "4", summary: "{\"status\": \"x\"} ended in failure" }, { id: "5", summary: "failure without the key" },
      { id: "6", status: "ok" }, { id: "7", type: "edge-node", status: "failed" }
    ].map(M.isFailed);
  });

  run("focus", function () {
    return [M.focusIds("?focus=%20a%20,,b,&x=1"), M.focusIds("?x=1"), M.focusIds("")];
  });

  // Visibility: relation boxes, orphans, tree roots, directions.
  run("visibility", function () {
    const graph = {
      nodes: [{ id: "r" }, { id: "s" }, { id: "t" }, { id: "u" }, { id: "o" }],
      links: [{ id: "L1", source: "s", target: "r", relation: "summarizes_document" },
              { id: "L2", source: "s", target: "t", relation: "Has" },
              { id: "L3", source: "t", target: "u", relation: "next" },
              { id: "L4", source: "u", target: "t", relation: "back" },
              { id: "L5", source: "r", target: "t", relation: "lateral" },
              { id: "L6", source: "t", target: "s", relation: "up" }]
    };
    const base = { ticked: [], boxes: ["summarizes_document", "has", "next", "back", "lateral"], tree: false,
                   outward: false, inward: false, lateral: false, orphans: true };
    const show = function (changes) {
      const v = M.visibility(graph, Object.assign({}, base, changes));
      return [sorted(v.links), sorted(v.nodes), v.root, v.depth ? Array.from(v.depth) : null];
    };
    return {
      none_ticked: show({}),
      ticked_has: show({ ticked: ["has"] }),
      no_orphans: show({ ticked: ["has"], orphans: false }),
      nothing_visible: show({ ticked: ["next"], boxes: base.boxes.concat(["up"]), orphans: false, tree: true }),
      tree: show({ tree: true }),
      tree_lateral: show({ tree: true, lateral: true }),
      tree_outward: show({ tree: true, outward: true }),
      tree_inward: show({ tree: true, inward: true, orphans: false })
    };
  });

  run("tree_root", function () {
    return [
      M.treeRoot([{ id: "a" }, { id: "b" }, { id: "c" }],
                 [{ source: "a", target: "b", relation: "summarizes_document" },
                  { source: "c", target: "a", relation: "SUMMARIZES_DOCUMENT" }]),
      M.treeRoot([{ id: "a" }, { id: "d", properties: { kind: "Document_Root" } }], []),
      M.treeRoot([{ id: "a" }, { id: "b" }], [{ source: "b", target: "a", relation: "x" }]),
      M.treeRoot([], [])
    ];
  });

  run("pins", function () {
    const turns = [{ id: "TURN_b", label: "x", properties: { turn_index: 2 } }, { id: "n", label: "Turn 1" },
                   { id: "TURN_7" }, { id: "plain" }, { id: "q", label: "Turns" }];
    const depth = new Map([["a", 0], ["b", 2]]);
    return {
      spine: Array.from(M.pins(turns, "spine", false, null, 160)),
      tree: Array.from(M.pins([{ id: "a" }, { id: "b" }, { id: "c" }], "force", true, depth, 100)),
      none: Array.from(M.pins([{ id: "a" }], "force", false, depth, 100)),
      insertion: ["document_ingestion", "DOCUMENT_PARSER_V1", "document_parser_v2", null, ""].map(M.isTreeInsertion)
    };
  });

  run("open_ref", function () {
    return {
      targets: [{ properties: { refers_to_id: "r1", ref_node_ids: ["n1"] } }, { properties: { ref_node_ids: [], ref_edge_ids: ["e1"] } },
                { properties: { ref_node_ids: [] } }, { id: "x" }].map(M.refTarget),
      origin: M.openRefUrl("a b&c", null, "http://h:8/viz/d3?doc_id=1", "graph"),
      conversation: M.openRefUrl("n", { graph_type: "conversation", kg_bundle_href: "kg.html?focus=old" }, "file:///x/conv.html", "reify"),
      knowledge: M.openRefUrl("n", { current_graph_type: "knowledge", conversation_bundle_href: "https://b/c.html" }, "http://h/", "m"),
      file: M.openRefUrl("n", null, "file:///x/page.html", "reify")
    };
  });

  // Script -> Graph.
  run("script", function () {
    const text = [
      "# a comment with src=\"x\" dst=\"y\"",
      "add_edge(src=\"a\", dst=\"b\", pred=\"next\")",
      "g.link(edge_id=\"E9\", src = wid(\"c\"), tgt=wid('d'), relation=\"rel\")",
      "link src=, dst=, \"p\", \"q\"",
      "x src=\"only\" to=",
      "add_node(node_id=\"a\", label=\"Alpha\", op=\"start\")",
      "  add node \"n1\" ",
      "add a node",
      "nothing here",
      "node_id=\"\""
    ].join("\n");
    const reified = M.parseScript(text, true);
    const plain = M.parseScript(text, false);
    const byId = function (graph, id) { return graph.nodes.filter(function (n) { return n.id === id; })[0]; };
    return {
      reified: [nodeIds(reified), reified.links.map(function (l) { return [l.id, l.source, l.target, l.relation]; })],
      plain: plain.links.map(function (l) { return [l.id, l.source, l.target, l.relation]; }),
      plain_nodes: nodeIds(plain),
      alpha: [byId(plain, "a").label, byId(plain, "a").properties.op, byId(plain, "a").properties.line],
      edge_properties: plain.links[1].properties,
      counts: M.scriptCounts(reified)
    };
  });

  run("sample", function () {
    const lines = M.SAMPLE_SCRIPT.split("\n");
    const graph = M.parseScript(M.SAMPLE_SCRIPT, false);
    return { lines: lines.length, nodes: graph.nodes.map(function (n) { return [n.id, n.label, n.properties.op]; }),
             links: graph.links.map(function (l) { return [l.source, l.target, l.relation]; }) };
  });

  // A CDC event sequence.
  run("cdc", function () {
    const model = M.seedModel({ raw_nodes: [{ id: "a", label: "A" }], raw_edges: [] });
    const state = { graphType: "knowledge", lastSeq: null };
    const events = [
      { seq: 3, op: "node.upsert", entity: { id: "b", kind: "node" }, payload: { id: "b", label: "B" } },
      { seq: 4, op: "node.upsert", entity: { id: "a", kg_graph_type: "knowledge" }, payload: { id: "a", summary: "new" } },
      { seq: 5, op: "edge.upsert", entity: { id: "e1" }, payload: { id: "e1", source_id: "a", target_ids: ["b", "c"] } },
      { seq: 9, op: "node.upsert", entity: { id: "z", kg_graph_type: "conversation" }, payload: { id: "z" } },
      { seq: 2, op: "edge.upsert", entity: { id: "e2" }, payload: { source_ids: ["c"], target_ids: ["a"] } },
      { seq: 6, op: "node.upsert", entity: { id: "c" }, payload: { label: "no id" } },
      { seq: 7, op: "node.remove", entity: { id: "c" } },
      { seq: 8, op: "edge.remove", entity: { id: "nope" } },
      { op: "other" },
      "text"
    ];
    const done = events.map(function (event) {
      try { return M.applyChange(model, event, state); } catch (error) { return "threw"; }
    });
    return { done: done, last_seq: state.lastSeq, nodes: nodes(model).map(function (n) { return [n[0], n[1]]; }),
             edges: edges(model), a_summary: model.nodes.get("a").summary };
  });

  run("cdc_untyped_page", function () {
    const model = M.createModel();
    const state = { graphType: null, lastSeq: null };
    return M.applyChange(model, { seq: 1, op: "node.upsert", entity: { id: "q", kg_graph_type: "knowledge" },
                                  payload: { id: "q" } }, state);
  });

  run("reconnect", function () { return [0, 1, 2, 5, 6, 7, 30].map(M.reconnectDelay); });

  run("changes_url", function () {
    return [M.changesUrl(null, "http://h:8/viz/d3"), M.changesUrl(null, "https://h/viz/d3"),
            M.changesUrl("ws://given/x", "http://h/"), M.changesUrl(null, "file:///x.html")];
  });

  run("log", function () {
    const lines = [];
    for (let i = 0; i < 205; ++i) M.appendLog(lines, "line " + i);
    return [lines.length, lines[0], lines[199]];
  });

  document.getElementById("results").textContent = JSON.stringify(out);
})();

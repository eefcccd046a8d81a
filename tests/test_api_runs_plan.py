"""The runtime graph plan of a ready workflow design against an independent
oracle written here from the rules: random designs are stored as the
current design of a workflow, a run is submitted over HTTP (SQLite), and
the frozen graph of its admission payload must be the oracle's (a plan no
run can start on is refused). A submission that gives the plan's own graph
back, routes and aliases shuffled, must be admitted; one that drops a route
must be refused."""

import json
import random

import httpx

from support.api_server import Server
from support.backend_store import SqliteBridge

I64 = range(-2**63, 2**63)


def last_segment(text):
    return text.rsplit("|", 1)[-1]


def member(item, key):
    return item.get(key) if isinstance(item, dict) else None


def metadata(item):
    value = member(item, "metadata")
    return value if isinstance(value, dict) else {}


def texts(value):
    return [item for item in value if isinstance(item, str)] if isinstance(value, list) else []


def oracle(design):
    """The plan of a design payload, or None."""
    nodes, edges = member(design, "nodes"), member(design, "edges")
    if not isinstance(nodes, list) or not isinstance(edges, list):
        return None
    start = next((node for node in nodes if metadata(node).get("wf_start") is True), None)
    if start is None or not isinstance(member(start, "id"), str):
        return None
    ops, aliases, joins, fanout, node_ids = {}, {}, [], set(), set()
    for node in nodes:
        node_id, meta = member(node, "id"), metadata(node)
        if not isinstance(node_id, str):
            continue
        node_ids.add(node_id)
        wf_op, op = meta.get("wf_op"), meta.get("op")
        ops[node_id] = wf_op if isinstance(wf_op, str) else op if isinstance(op, str) else "noop"
        names = {node_id, last_segment(node_id)}
        label = member(node, "label")
        if isinstance(label, str) and label:
            names.add(label)
        if isinstance(wf_op, str) and wf_op:
            names.add(wf_op)
        aliases[node_id] = names
        if meta.get("wf_join") is True:
            joins.append(node_id)
        if meta.get("wf_fanout") is True:
            fanout.add(node_id)
    joins.sort()
    if len(joins) >= 64:
        return None

    routes, successors = [], {}
    for edge in edges:
        meta = metadata(edge)
        edge_id, label = member(edge, "id"), member(edge, "label")
        predicate, multiplicity = meta.get("wf_predicate"), meta.get("wf_multiplicity")
        is_default, priority = meta.get("wf_is_default"), meta.get("wf_priority")
        for source in texts(member(edge, "source_ids")):
            for target in texts(member(edge, "target_ids")):
                if source in node_ids and target in node_ids:
                    successors.setdefault(source, set()).add(target)
                names = set(aliases[target]) if target in aliases else {target, last_segment(target)}
                if isinstance(label, str) and label:
                    names.add(label)
                routes.append({
                    "edge_id": edge_id if isinstance(edge_id, str) else "", "source_node_id": source,
                    "target_node_id": target, "aliases": sorted(names, key=lambda text: text.encode()),
                    "join_mask": None,
                    "predicate": predicate if isinstance(predicate, str) and predicate else None,
                    "multiplicity": multiplicity if isinstance(multiplicity, str) else "one",
                    "is_default": is_default if isinstance(is_default, bool) else False,
                    "priority": priority if type(priority) is int and priority in I64 else 100,
                    "source_fanout": source in fanout,
                })

    join_bit = {join: index for index, join in enumerate(joins)}  # a repeated id: its last index

    def mask(node_id):
        if node_id not in node_ids:
            return 0
        seen, stack = {node_id}, [node_id]
        while stack:
            for successor in successors.get(stack.pop(), ()):
                if successor not in seen:
                    seen.add(successor)
                    stack.append(successor)
        return sum({1 << join_bit[node] for node in seen if node in join_bit})

    for route in routes:
        route["join_mask"] = mask(route["target_node_id"])
    return {"start_node_id": start["id"], "join_node_ids": joins, "start_join_mask": mask(start["id"]),
            "runtime_routes": routes, "node_ops": ops}


def startable(plan):
    """Whether a run can start on the plan's graph: a start node id that is
    not empty, join ids neither empty nor repeated (submission refuses the
    others)."""
    joins = plan["join_node_ids"]
    return plan["start_node_id"] != "" and "" not in joins and len(set(joins)) == len(joins)


IDS = ["a", "b", "c", "p|a", "x|y|b", "j1", "j2", "", "\u00e9|\u00fc"]
ODD = [None, 1, 5.5, "true", [], {}]
FLAGS = [True, True, True, False, "true", 1]
WORDS = ["", "go", "work", "a", "b"]


def random_design(rng):
    """A design with mostly usable parts and some of every unusable kind."""
    def often(value_of, other=lambda: rng.choice(ODD), chance=0.8):
        return value_of() if rng.random() < chance else other()

    def maybe(item, key, value_of, chance=0.5):
        if rng.random() < chance:
            item[key] = value_of()

    def node(start=False):
        item = {"id": often(lambda: rng.choice(IDS), lambda: rng.choice([1, None]), 0.9)}
        maybe(item, "label", lambda: often(lambda: rng.choice(WORDS)))
        meta = {"wf_start": True} if start else {}
        if not start:
            maybe(meta, "wf_start", lambda: rng.choice([False, "true", 1, True]), 0.15)
        for key in ("wf_join", "wf_fanout"):
            maybe(meta, key, lambda: rng.choice(FLAGS), 0.3)
        for key in ("wf_op", "op"):
            maybe(meta, key, lambda: often(lambda: rng.choice(WORDS)), 0.4)
        if meta or rng.random() < 0.5:
            item["metadata"] = meta if rng.random() < 0.9 else rng.choice(ODD)
        return item

    def endpoints():
        return often(lambda: [often(lambda: rng.choice(IDS), lambda: rng.choice(["ghost", "g|h", 3]), 0.85)
                              for _ in range(rng.randint(1, 3))],
                     lambda: rng.choice([[], None, "a", {}]), 0.9)

    def edge():
        item = {"source_ids": endpoints(), "target_ids": endpoints()}
        maybe(item, "id", lambda: often(lambda: rng.choice(["e1", "e2", ""])))
        maybe(item, "label", lambda: often(lambda: rng.choice(WORDS)))
        meta = {}
        maybe(meta, "wf_predicate", lambda: often(lambda: rng.choice(WORDS)), 0.3)
        maybe(meta, "wf_multiplicity", lambda: often(lambda: rng.choice(["", "one", "many"])), 0.3)
        maybe(meta, "wf_is_default", lambda: often(lambda: rng.choice([True, False])), 0.3)
        maybe(meta, "wf_priority", lambda: rng.choice([rng.randint(-5, 5), 2**63 - 1, -2**63, 2**63, 5.5, "7"]), 0.4)
        if meta or rng.random() < 0.5:
            item["metadata"] = meta if rng.random() < 0.9 else rng.choice(ODD)
        return item

    nodes = [node() for _ in range(rng.randint(0, 7))]
    if rng.random() < 0.85:
        nodes.insert(rng.randint(0, len(nodes)), node(start=True))
    design = {"nodes": nodes, "edges": [edge() for _ in range(rng.randint(0, 9))]}
    if rng.random() < 0.05:
        del design[rng.choice(["nodes", "edges"])]
    return design


def test_plans_of_random_designs_against_the_oracle(tmp_path):
    path = tmp_path / "meta.sqlite"
    store = SqliteBridge(path).call
    with Server(MARNIVOLE_META_SQLITE_PATH=str(path), MARNIVOLE_RUNTIME_MAX_QUEUE="100000") as server, \
            httpx.Client(base_url=server.url) as client:
        def submit(workflow_id, **fields):
            answer = client.post("/api/workflow/runs",
                                 json={"workflow_id": workflow_id, "conversation_id": "c", **fields})
            return answer.status_code, answer.json()

        # 260 seeds: some 140 plans that a run can start on are compared
        # with the oracle, some 40 that none can are refused.
        for seed in range(260):
            rng = random.Random(seed)
            design = random_design(rng)
            workflow_id = f"wf{seed}"
            store("put_workflow_design_snapshot", workflow_id=workflow_id, version=1, seq=1,
                  payload_json=json.dumps(design), schema_version=1)
            store("replace_named_projection", namespace="workflow_design", key=workflow_id,
                  payload={"current_version": 1}, last_authoritative_seq=1, last_materialized_seq=1,
                  projection_schema_version=1, materialization_status="ready")
            status, body = submit(workflow_id)
            plan = oracle(design)
            if plan is not None and not startable(plan):
                assert status == 422 and body["message"].startswith("run cannot be started: "), (seed, body)
                continue
            assert status == 202, body
            message = store("get_projected_lane_message", message_id=body["lane_message_id"])
            payload = json.loads(message["payload_json"])
            got = {key: payload[key] for key in ("start_node_id", "join_node_ids", "start_join_mask",
                                                 "runtime_routes")}
            if plan is None:
                assert got == {"start_node_id": "start", "join_node_ids": [], "start_join_mask": 0,
                               "runtime_routes": []}, seed
                assert payload["op"] == "noop"
                continue
            ops = plan.pop("node_ops")
            assert got == plan, seed
            assert payload["op"] == ops[plan["start_node_id"]]
            assert payload["initial_state"].get("_rt_node_ops") == ops
            assert payload["initial_state"].get("_rt_routes") == (plan["runtime_routes"] or None)

            # The plan's graph given back in another order agrees with it;
            # without one of its routes it does not.
            if not plan["start_node_id"].strip():
                continue
            routes = [dict(route, aliases=route["aliases"][::-1] + route["aliases"][:1])
                      for route in plan["runtime_routes"]]
            rng.shuffle(routes)
            frozen = {"start_node_id": f" {plan['start_node_id']} ",
                      "join_node_ids": plan["join_node_ids"], "start_join_mask": plan["start_join_mask"],
                      "runtime_routes": routes, "node_ops": ops}
            assert submit(workflow_id, **frozen)[0] == 202
            if routes:
                assert submit(workflow_id, **dict(frozen, runtime_routes=routes[1:]))[0] == 409


"""The README's sizing rule ("The memory budget"): its recipe for the
largest state, taken out of README.md and run in a shell as written
against a server that holds a run of known state size (SQLite and
PostgreSQL), prints the bytes of the README's worked line, and the line's
figures follow from those bytes by the rule: the size in MiB, the budget
8 × that + 6 MiB a read and the files 2 × that + 3 MiB a slow reader,
each rounded up to whole MiB."""

import math
import re
import subprocess

import httpx
import pytest

from support.api_server import Server
from support.backend_store import postgres_settings
from support.run_script import CHECKOUT

README_URL = "http://127.0.0.1:8000"
RUN = "sized-run"
# The run's state holds these texts, by far its largest part: one a step,
# each within a request body's 2 MiB.
STEPS = 4
PART_BYTES = 950_000
WORKER = {"x-marnivole-roles": "worker"}
MIB = 1 << 20


def memory_budget_section():
    text = (CHECKOUT / "README.md").read_text()
    start = text.index("\n### The memory budget\n")
    return text[start:text.index("\n#", start + 1)]


def recipe():
    """The indented command that prints the size of a run's last checkpoint."""
    lines = memory_budget_section().split("\n")
    first = next(at for at, line in enumerate(lines) if line.startswith("    LAST=$(curl"))
    command = []
    for line in lines[first:]:
        if not line.startswith("    "):
            break
        command.append(line[4:])
    return "\n".join(command)


def worked_line():
    """(bytes, MiB, budget, files) of the README's worked line."""
    found = re.findall(r"^    ([\d,]+) B = ([\d.]+) MiB: budget 8 × \2 \+ 6 = (\d+) MiB a read, files "
                       r"2 × \2 \+ 3 = (\d+) MiB a slow reader$", memory_budget_section(), re.M)
    assert len(found) == 1, "the README's worked line is not where this test reads it"
    size, mib, budget, files = found[0]
    return int(size.replace(",", "")), mib, budget, files


def record_the_run(client):
    """A run of a chain of steps, each adding its part to the state; the
    last checkpoint holds the whole state."""
    nodes = [f"part-{step}" for step in range(1, STEPS + 1)]
    submitted = client.post("/api/workflow/runs", json={
        "run_id": RUN, "workflow_id": "sizing", "conversation_id": "conv-1", "start_node_id": nodes[0],
        "node_ops": {node: node for node in nodes},
        "runtime_routes": [{"source_node_id": a, "target_node_id": b} for a, b in zip(nodes, nodes[1:])]})
    assert submitted.status_code == 202, submitted.text
    for node in nodes:
        work = client.post("/internal/runtime/claim", json={"claimed_by": "worker-1"}, headers=WORKER).json()["work"]
        assert work[0]["step_id"] == node, work
        handoff = {key: work[0][key] for key in ("message_id", "claimed_by", "run_id", "step_id", "correlation_id")}
        effect = {"contract_version": 1, "effect_id": work[0]["message_id"], "status": "success",
                  "update": {node: "x" * PART_BYTES}}
        if node == nodes[-1]:
            effect["result"] = {"done": True}
        reported = client.post("/internal/runtime/results", json={"handoff": handoff, "effect": effect},
                               headers=WORKER)
        assert reported.status_code == 200, reported.text[:500]


@pytest.fixture(params=["sqlite", "postgres"])
def settings(request, tmp_path):
    if request.param == "sqlite":
        return {"MARNIVOLE_META_SQLITE_PATH": str(tmp_path / "meta.sqlite")}
    return postgres_settings(request.getfixturevalue("pg_dsn"), request.getfixturevalue("pg_schema"))


def test_the_worked_line_is_the_recipe_on_a_run_of_known_size(settings):
    size, mib, budget, files = worked_line()
    with Server(**settings) as server, httpx.Client(base_url=server.url, timeout=60) as client:
        record_the_run(client)
        command = recipe().replace(README_URL, server.url).replace("RUN", RUN)
        done = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    printed = int(done.stdout.strip())
    assert printed == size, f"the recipe prints {printed} bytes, the README's worked line {size}"
    # The state is most of it: the answer is the state with a few keys.
    assert STEPS * PART_BYTES < printed < STEPS * PART_BYTES + 1024
    # The figures, from the bytes: the size in MiB to two places, and the
    # budget and the files whole MiB, rounded up.
    exact = printed / MIB
    assert mib == f"{exact:.2f}"
    assert (int(budget), int(files)) == (math.ceil(8 * exact + 6), math.ceil(2 * exact + 3))

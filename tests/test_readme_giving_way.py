"""The README's table of who gives way at the connection cap ("Fairness by
client") against the order the server runs (kGivingWayOrder,
src/api/server/connection_registry.h): row by row, the same ways in the
same order, each from the same clients. A way added, moved, renamed or
given other clients in the code but not in the README fails here. The files
are read as text: nothing is built or imported."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
REGISTRY = ROOT / "src" / "api" / "server" / "connection_registry.h"

# What the README says of each GivingWayWhose: the whole cell, or (for the
# last resort, whose cell goes on with when it is taken) how it begins.
WHOSE = {
    "kBeyondElseAll": "clients beyond their part; every client when none is",
    "kBeyond": "clients beyond their part",
    "kAny": "any client",
    "kMostBeyond": "the client holding most beyond its part;",
}


def code_order():
    """[(name, whose)] of kGivingWayOrder, in its order."""
    text = REGISTRY.read_text()
    block = re.search(r"kGivingWayOrder\{\{(.*?)\}\};", text, re.S)
    assert block, "kGivingWayOrder is not where this test reads it"
    rows = re.findall(r"\{\"(\w+)\",\s*GivingWayWhose::(\w+),\s*&ConnectionRegistry::(\w+)\}", block.group(1))
    assert len(rows) >= 6, rows
    for name, _, function in rows:
        assert name == function, (name, function)
    return [(name, whose) for name, whose, _ in rows]


def readme_rows():
    """[(order, name, whose)] of the README's table of ways."""
    section = README.read_text().split("### Fairness by client", 1)[1].split("\n### ", 1)[0]
    lines = [line for line in section.splitlines() if line.startswith("|")]
    assert lines and lines[0].startswith("| Order | In the code | Whose |"), lines[:1]
    rows = []
    for line in lines[2:]:
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        name = re.fullmatch(r"`(\w+)`", cells[1])
        assert name, line
        rows.append((int(cells[0]), name.group(1), cells[2]))
    return rows


def test_the_readme_lists_the_ways_in_the_order_the_server_tries_them():
    code = code_order()
    readme = readme_rows()
    assert [order for order, _, _ in readme] == list(range(1, len(readme) + 1))
    assert [name for _, name, _ in readme] == [name for name, _ in code]


def test_each_row_names_the_clients_its_way_takes_from():
    for (_, name, whose), (code_name, code_whose) in zip(readme_rows(), code_order()):
        assert name == code_name
        said = WHOSE[code_whose]
        if said.endswith(";"):
            assert whose.startswith(said), (name, whose)
        else:
            assert whose == said, (name, whose)


def test_each_way_is_a_function_of_the_registry():
    text = REGISTRY.read_text()
    for name, _ in code_order():
        assert re.search(rf"RegisteredConnection\* {name}\(GivingWayWhose whose, Look& look\);", text), name

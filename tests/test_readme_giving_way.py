"""The README's table of who gives way at the connection cap ("Fairness by
client") against the order the server runs (kGivingWayOrder,
src/api/server/connection_registry.h): row by row, the same ways in the
same order, each from the same clients, with the same graces. A way added,
moved, renamed, given other clients or another grace in the code but not in
the README fails here. The files are read as text: nothing is built or
imported."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
SERVER = ROOT / "src" / "api" / "server"

# What the README says of each GivingWayWhose: the whole cell.
WHOSE = {
    "kBeyondElseAll": "clients beyond their part; every client when none is",
    "kBeyond": "clients beyond their part",
    "kAny": "any client",
}

MILLISECONDS = r"std::chrono::milliseconds\((\d+)\)"
ROW = re.compile(
    r"\{&ConnectionRegistry::(\w+),\s*GivingWayWhose::(\w+),\s*" + MILLISECONDS
    + r",\s*(?:std::nullopt|" + MILLISECONDS + r"),\s*(?:true|false)\}")


def code_order():
    """[(name, whose, {durations})] of kGivingWayOrder, in its order: each
    row's graces in ms (none for zero), with, for the answers a client
    stopped taking, what the writers count as taking (the stall in ms, the
    rate a reader shows that it reads at in KiB/s, and the longest a
    never-read first fill counts as being taken: kMostFillHeld at that
    rate, kMostFillRead)."""
    text = (SERVER / "connection_registry.h").read_text()
    block = re.search(r"kGivingWayOrder\{\{(.*?)\}\};", text, re.S)
    assert block, "kGivingWayOrder is not where this test reads it"
    rows = ROW.findall(block.group(1))
    assert len(rows) == block.group(1).count("&ConnectionRegistry::"), "a row this test cannot read"
    stall = re.search(r"kTakingStall\{(\d+)\};", (SERVER / "http_server.h").read_text())
    rate = re.search(r"kShowsReadingRate = (\d+) \* 1024;", (SERVER / "write_pace.h").read_text())
    most_fill = re.search(r"kMostFillHeld = (\d+) << (\d+);", (SERVER / "write_pace.h").read_text())
    assert stall and rate and most_fill
    most_fill_bytes = int(most_fill.group(1)) << int(most_fill.group(2))
    most_fill_read_ms = most_fill_bytes * 1000 // (int(rate.group(1)) * 1024)
    order = []
    for name, whose, grace, whole_part_grace in rows:
        durations = {(int(ms), "ms") for ms in (grace, whole_part_grace) if ms and int(ms) != 0}
        if name == "stopped_answer_beyond":
            durations |= {(int(stall.group(1)), "ms"), (int(rate.group(1)), "KiB/s"),
                          (most_fill_read_ms, "ms")}
        order.append((name, whose, durations))
    return order


def durations_said(text):
    """{(value, unit)} of the durations and rates a README cell names, in ms
    and KiB/s."""
    said = set()
    for number, unit in re.findall(r"(\d+(?:\.\d+)?) (ms|s|KiB/s)\b", text):
        if unit == "s":
            said.add((round(float(number) * 1000), "ms"))
        else:
            said.add((round(float(number)), unit))
    return said


def readme_rows():
    """[(order, name, whose, what)] of the README's table of ways."""
    section = README.read_text().split("### Fairness by client", 1)[1].split("\n### ", 1)[0]
    lines = [line for line in section.splitlines() if line.startswith("|")]
    assert lines and lines[0].startswith("| Order | In the code | Whose | What |"), lines[:1]
    rows = []
    for line in lines[2:]:
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        name = re.fullmatch(r"`(\w+)`", cells[1])
        assert name, line
        rows.append((int(cells[0]), name.group(1), cells[2], cells[3]))
    return rows


def test_the_readme_lists_the_ways_in_the_order_the_server_tries_them():
    code = code_order()
    readme = readme_rows()
    assert [order for order, _, _, _ in readme] == list(range(1, len(readme) + 1))
    assert [name for _, name, _, _ in readme] == [name for name, _, _ in code]


def test_each_row_names_the_clients_its_way_takes_from():
    for (_, name, whose, _), (code_name, code_whose, _) in zip(readme_rows(), code_order()):
        assert name == code_name
        assert whose == WHOSE[code_whose], (name, whose)


def test_each_row_names_the_graces_of_its_way():
    for (_, name, _, what), (code_name, _, durations) in zip(readme_rows(), code_order()):
        assert name == code_name
        assert durations_said(what) == durations, (name, durations_said(what), durations)

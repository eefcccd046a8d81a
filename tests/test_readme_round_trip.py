"""The README's worker round trip, run as written: its commands, taken out of
README.md, run in one shell against `scripts/run.sh` on a fresh data file,
and every answer compared with the one the README shows, in its key order.
Only what the README says differs at each run may differ: the admission's
lane message id (also as the first report's transition id, which is built
from it), the digest of that first report's transition (a digest over its
id) and the times (`lease_until` and the `_ms` fields). Then its first steps
once more on the same data file, as the README's "Running it again" says
they answer: the submission finds the run it made, the claim finds no work,
the handoff step says "nothing to claim" and a report sent after it is
refused."""

import json
import re
import subprocess

import httpx

from support.run_script import CHECKOUT, RunScript, require_checkout_interpreter

SECTION = "## A round trip"
AGAIN = "### Running it again"
README_URL = "http://127.0.0.1:8000"
TIMES = ("lease_until", "created_at_ms", "updated_at_ms", "started_at_ms", "finished_at_ms")
DIGEST = re.compile(r"[0-9a-f]{64}")
DONE = "--- command done ---"


def readme_section(title):
    """The text under a heading of README.md, to the next heading."""
    text = (CHECKOUT / "README.md").read_text()
    start = text.index("\n" + title + "\n") + len(title) + 2
    end = text.find("\n#", start)
    return text[start:] if end < 0 else text[start:end]


def fenced_blocks(section):
    """The fenced code blocks of a Markdown section: (info string, text)."""
    blocks, current = [], None
    for line in section.split("\n"):
        if current is None and line.startswith("```"):
            current = (line[3:].strip(), [])
        elif current is not None and line == "```":
            blocks.append((current[0], "\n".join(current[1])))
            current = None
        elif current is not None:
            current[1].append(line)
    assert current is None, "a code block is not closed"
    return blocks


def commands_and_answers(section):
    """(command, answer) pairs: each `sh` block is followed by the `json`
    block of its answer (folded over lines in the README)."""
    blocks = fenced_blocks(section)
    assert [info for info, _ in blocks] == ["sh", "json"] * (len(blocks) // 2) and blocks, blocks
    return [(command, answer) for (_, command), (_, answer) in zip(blocks[0::2], blocks[1::2])]


def ordered(text):
    return json.loads(text, object_pairs_hook=lambda pairs: ("object", pairs))


def same(shown, got, where="answer", digests=()):
    """Compares two answers read by `ordered`; a time compares by its type,
    a digest named in `digests` by its form."""
    if isinstance(shown, tuple):
        assert isinstance(got, tuple) and [k for k, _ in shown[1]] == [k for k, _ in got[1]], (where, shown, got)
        for (key, a), (_, b) in zip(shown[1], got[1]):
            if key in TIMES:
                assert type(a) is type(b) is int, (f"{where}.{key}", a, b)
            elif key in digests:
                assert DIGEST.fullmatch(a) and DIGEST.fullmatch(b), (f"{where}.{key}", a, b)
            else:
                same(a, b, f"{where}.{key}", digests)
    elif isinstance(shown, list):
        assert isinstance(got, list) and len(shown) == len(got), (where, shown, got)
        for i, (a, b) in enumerate(zip(shown, got)):
            same(a, b, f"{where}[{i}]", digests)
    else:
        assert type(shown) is type(got) and shown == got, (where, shown, got)


def test_the_readme_round_trip_runs_as_written(tmp_path):
    require_checkout_interpreter()
    section = readme_section(SECTION)
    for varying in ("`lane_message_id`", "`transition_digest`", "`lease_until`", "`_ms`"):
        assert varying in section, f"the README no longer names {varying} as varying"
    pairs = commands_and_answers(section)
    assert json.loads(pairs[-1][1])["status"] == "succeeded"  # the walk ends with the run done

    server = RunScript(MARNIVOLE_META_SQLITE_PATH=str(tmp_path / "data" / "meta.sqlite"))
    try:
        script = "set -e -o pipefail\n" + "".join(
            f"{command.replace(README_URL, server.url)}\necho '{DONE}'\n" for command, _ in pairs)
        shell = tmp_path / "shell"
        shell.mkdir()
        done = subprocess.run(["bash", "-c", script], cwd=shell, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (done.stdout, done.stderr)
        outputs = done.stdout.split(DONE + "\n")
        assert len(outputs) == len(pairs) + 1 and outputs[-1] == "", outputs

        # The admission's lane message id is new at each run: the README's
        # stands for the one this run got, wherever it appears; a transition
        # whose id is built from it has a digest of its own at each run.
        shown_lane = json.loads(pairs[0][1])["lane_message_id"]
        lane = json.loads(outputs[0])["lane_message_id"]
        for i, ((_, answer), output) in enumerate(zip(pairs, outputs)):
            shown = ordered(answer.replace(shown_lane, lane))
            built = shown_lane in json.loads(answer).get("transition_id", "")
            same(shown, ordered(output), f"answer {i + 1}", ("transition_digest",) if built else ())

        # Walked again: the same submission, claim and handoff step, each
        # on its own, as a user would type them.
        again = readme_section(AGAIN)
        [(info, shown_again)] = fenced_blocks(again)
        assert info == "json"
        submit, claim, handoff = (command.replace(README_URL, server.url) for command, _ in pairs[:3])
        assert handoff.startswith("HANDOFF=")

        def run(command):
            return subprocess.run(["bash", "-c", command], cwd=shell, capture_output=True, text=True, timeout=60)

        submitted = run(submit)
        assert submitted.returncode == 0, submitted.stderr
        same(ordered(shown_again.replace(shown_lane, lane)), ordered(submitted.stdout), "answer again")
        claimed = run(claim)
        assert json.loads(claimed.stdout) == {"work": []} and f"`{claimed.stdout.strip()}`" in again
        handed_off = run(handoff)
        assert (handed_off.returncode, handed_off.stdout, handed_off.stderr) == (1, "", "nothing to claim\n")
        assert "`nothing to claim`" in again
        # A report sent all the same, its handoff empty, is refused as the
        # README says.
        report = pairs[3][0].replace(README_URL, server.url)
        assert report.startswith("curl") and "$HANDOFF" in report
        reported = run(report + " -o /dev/stderr -w '%{http_code}'")
        assert reported.stdout == "422" and f"`{reported.stderr}`" in again, (reported.stdout, reported.stderr)
        assert "is answered 422" in " ".join(again.split())

        # The worker endpoints are served, but not described in the contract.
        contract = httpx.get(server.url + "/openapi.json").json()
        assert not [path for path in contract["paths"] if path.startswith("/internal/")]
    finally:
        code, out, err = server.stop()
    assert (code, out) == (0, ""), err


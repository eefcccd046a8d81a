"""The README's worker round trip, run as written: its commands, taken out of
README.md, run in one shell against `scripts/run.sh` on a fresh data file
(SQLite) and on a fresh schema (PostgreSQL, as "On PostgreSQL" starts it),
and every answer compared with the one the README shows: the text printed,
as the README shows it folded over lines, and its values in their key
order. Only what the README says differs at each run may differ: the
admission's lane message id (also as the first report's transition id,
which is built from it), the digest of that first report's transition (a
digest over its id) and the times (`lease_until` and the `_ms` fields;
`lease_until` is a text on PostgreSQL). Then its first steps once more on
the same data, as the README's "Running it again" says they answer: the
submission finds the run it made, the claim finds no work, the handoff step
says "nothing to claim" and a report sent after it is refused. And its
claim and handoff step as a user walks them who forgot the token in token
mode: the handoff step says the claim's status and body in one line and
stops, as the README says."""

import json
import re
import subprocess

import httpx
import pytest

from support.backend_store import postgres_settings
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


def time_type(key, backend):
    """A time's type in an answer: a number, but `lease_until` on
    PostgreSQL, the database's timestamp as a text."""
    return str if (key, backend) == ("lease_until", "postgres") else int


def same(shown, got, backend, where="answer", digests=()):
    """Compares two answers read by `ordered`; a time compares by its type,
    a digest named in `digests` by its form."""
    if isinstance(shown, tuple):
        assert isinstance(got, tuple) and [k for k, _ in shown[1]] == [k for k, _ in got[1]], (where, shown, got)
        for (key, a), (_, b) in zip(shown[1], got[1]):
            if key in TIMES:
                assert type(a) is int and type(b) is time_type(key, backend), (f"{where}.{key}", a, b)
            elif key in digests:
                assert DIGEST.fullmatch(a) and DIGEST.fullmatch(b), (f"{where}.{key}", a, b)
            else:
                same(a, b, backend, f"{where}.{key}", digests)
    elif isinstance(shown, list):
        assert isinstance(got, list) and len(shown) == len(got), (where, shown, got)
        for i, (a, b) in enumerate(zip(shown, got)):
            same(a, b, backend, f"{where}[{i}]", digests)
    else:
        assert type(shown) is type(got) and shown == got, (where, shown, got)


TIME_TEXT = re.compile(r'"(' + "|".join(TIMES) + r')":(?:[0-9]+|"[^"]*")')


def same_text(shown, printed, where, digests=()):
    """Compares what a command printed with the README's block, unfolded
    (a line break and the indent after it are the README's folding): byte
    for byte, but for the times and the digests named, which compare by
    their place."""
    def settled(text):
        text = TIME_TEXT.sub(lambda match: f'"{match.group(1)}":<time>', text)
        for key in digests:
            text = re.sub(f'"{key}":"[0-9a-f]{{64}}"', f'"{key}":<digest>', text)
        return text
    unfolded = re.sub(r"\n *", "", shown)
    assert printed.endswith("\n") and settled(printed[:-1]) == settled(unfolded), (where, printed, unfolded)


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_the_readme_round_trip_runs_as_written(tmp_path, request, backend):
    require_checkout_interpreter()
    section = readme_section(SECTION)
    for varying in ("`lane_message_id`", "`transition_digest`", "`lease_until`", "`_ms`"):
        assert varying in section, f"the README no longer names {varying} as varying"
    pairs = commands_and_answers(section)
    assert json.loads(pairs[-1][1])["status"] == "succeeded"  # the walk ends with the run done

    if backend == "sqlite":
        settings = {"MARNIVOLE_META_SQLITE_PATH": str(tmp_path / "data" / "meta.sqlite")}
    else:
        settings = postgres_settings(request.getfixturevalue("pg_dsn"), request.getfixturevalue("pg_schema"))
    server = RunScript(**settings)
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
            built = shown_lane in json.loads(answer).get("transition_id", "")
            digests = ("transition_digest",) if built else ()
            same(ordered(answer.replace(shown_lane, lane)), ordered(output), backend, f"answer {i + 1}", digests)
            same_text(answer.replace(shown_lane, lane), output, f"answer {i + 1}", digests)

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
        same(ordered(shown_again.replace(shown_lane, lane)), ordered(submitted.stdout), backend, "answer again")
        same_text(shown_again.replace(shown_lane, lane), submitted.stdout, "answer again")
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



def test_the_handoff_step_after_a_refused_claim_says_why(tmp_path):
    require_checkout_interpreter()
    section = readme_section(SECTION)
    pairs = commands_and_answers(section)
    # Both claims, and both handoff steps, are the same commands.
    assert pairs[1][0] == pairs[4][0] and pairs[2][0] == pairs[5][0]
    server = RunScript(MARNIVOLE_META_SQLITE_PATH=str(tmp_path / "data" / "meta.sqlite"),
                       JWT_SECRET="round-trip-secret-of-32-bytes-or-more")
    try:
        claim, handoff = (command.replace(README_URL, server.url) for command, _ in pairs[1:3])
        shell = tmp_path / "shell"
        shell.mkdir()

        def run(command):
            return subprocess.run(["bash", "-c", command], cwd=shell, capture_output=True, text=True, timeout=60)

        # The claim as written, without a token: refused, its answer kept.
        forbidden = '{"code":"MARNIVOLE_AUTH_FORBIDDEN","message":"required role missing"}'
        claimed = run(claim)
        assert (claimed.returncode, claimed.stdout) == (0, forbidden + "\n"), claimed.stderr
        handed_off = run(handoff + ' && echo "handed off"')
        said = f"claim answered 403: {forbidden}"
        assert (handed_off.returncode, handed_off.stdout, handed_off.stderr) == (1, "", said + "\n")
        assert "Traceback" not in handed_off.stderr
        assert f"`{said}`" in " ".join(section.split())
    finally:
        code, out, err = server.stop()
    assert (code, out, err) == (0, "", "")

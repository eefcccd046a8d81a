"""The README's sentences on what a crowd of never-reading clients costs a
newcomer ("Fairness by client") against the bench row that measures it
(case 35 of bench/bench_client_fairness.py, bench/fairness_send_queues.py):
how long the flood keeps the newcomer out, with default and with 4 KiB
receive buffers; the room's 9 s before a refusal; the refusal at once of a
newcomer that ties in a full room. A figure changed on one side only fails
here. The README is read as text; the bench module is imported, not run."""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
sys.path.insert(0, str(ROOT / "bench"))

import fairness_send_queues as crowd  # noqa: E402


def fairness_section():
    return " ".join(README.read_text().split("### Fairness by client", 1)[1].split("\n### ", 1)[0].split())


def test_the_readme_says_how_long_the_crowd_keeps_a_newcomer_out_as_the_bench_row_checks():
    kept_out = re.search(r"keeps a newcomer that asks every second out for some (\d+) s at the defaults, and some "
                         r"(\d+) s more for each wave of cuts whose moment the newcomer misses \(some (\d+) s, and "
                         r"(\d+) s more for each wave missed, when the flood's receive buffers are 4 KiB\)",
                         fairness_section())
    assert kept_out, "the crowd sentence is not where this test reads it"
    default, default_wave, small, small_wave = (float(figure) for figure in kept_out.groups())
    assert default == default_wave == crowd.KEPT_OUT["default"]
    assert small == small_wave == crowd.KEPT_OUT["4 KiB"]
    # The row asks every second, as the sentence says, and takes "some" as a
    # share of a wave's time, either way.
    assert crowd.PROBE_EVERY == 1.0
    for buffers, wave in crowd.KEPT_OUT.items():
        assert crowd.kept_out_at_a_wave(buffers, wave) and crowd.kept_out_at_a_wave(buffers, 3 * wave)
        assert not crowd.kept_out_at_a_wave(buffers, 1.5 * wave) and not crowd.kept_out_at_a_wave(buffers, 0.5 * wave)


def test_the_refusals_the_readme_names_are_those_the_row_allows():
    section = fairness_section()
    room = re.search(r"meanwhile: 503 after (\d+) s in the waiting room, or at once when the room is full and its "
                     r"client ties", section)
    assert room, "the refusal sentence is not where this test reads it"
    assert float(room.group(1)) == crowd.ROOM_SECONDS
    assert f"no connection waits there longer than {crowd.ROOM_SECONDS:g} s" in section
    tie = re.search(r"as the newest is turned away at once \(503 at once, not after (\d+) s\)", section)
    assert tie, "the tie sentence is not where this test reads it"
    assert float(tie.group(1)) == crowd.ROOM_SECONDS
    # "At once" is well within the room's wait.
    assert crowd.AT_ONCE_SECONDS < crowd.ROOM_SECONDS

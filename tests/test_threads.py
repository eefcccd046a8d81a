"""The module functions called from many Python threads at once give the
answers (and failures) of serial calls."""

import random
import subprocess
import sys
import threading

import marnivole._native as native
from support.sample_requests import INVALID, TEXT_FUNCTIONS, VALID, outcome

THREADS = 8
ROUNDS = 60


def stable_id_outcome(kind, parts):
    try:
        return ("ok", native.stable_id(kind, parts))
    except TypeError as error:
        return ("error", str(error))


STABLE_ID_CALLS = [("token", ["run-1", "step-a"]), ("run", ()), ("token", "run-1"), ("token", ["a", 1]),
                   ("é", ["😀", "\u2028", ""])]


def all_calls():
    calls = []
    for name in TEXT_FUNCTIONS:
        for text in VALID[name] + INVALID[name]:
            calls.append((outcome, (name, text)))
    for kind, parts in STABLE_ID_CALLS:
        calls.append((stable_id_outcome, (kind, parts)))
    return calls


def test_concurrent_calls_match_serial_calls():
    calls = all_calls()
    expected = [function(*args) for function, args in calls]
    start = threading.Barrier(THREADS)
    mismatches = []
    failures = []

    def worker(seed):
        order = list(range(len(calls)))
        rng = random.Random(seed)
        try:
            start.wait()
            for _ in range(ROUNDS):
                rng.shuffle(order)
                for i in order:
                    function, args = calls[i]
                    got = function(*args)
                    if got != expected[i]:
                        mismatches.append((args, got, expected[i]))
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as possible
    try:
        threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert not failures, failures[:3]
    assert not mismatches, mismatches[:3]


def test_module_objects_created_from_many_threads_share_the_classes():
    # In a fresh process, so that the first module object (which creates the
    # exception classes) is one of those built concurrently.
    code = """
import importlib.util, sys, threading
module_location = importlib.util.find_spec("marnivole._native")
assert "marnivole._native" not in sys.modules
modules, start = [], threading.Barrier(8)
def build():
    start.wait()
    module = importlib.util.module_from_spec(module_location)
    module_location.loader.exec_module(module)
    modules.append(module)
sys.setswitchinterval(1e-6)
threads = [threading.Thread(target=build) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
assert len(modules) == 8
for name in ("NativeContractTypeError", "NativeContractValueError", "NativeStoreValueError"):
    assert len({id(getattr(m, name)) for m in modules}) == 1, name
assert len({id(m.canonical_json) for m in modules}) == 8
print("ok")
"""
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0 and result.stdout == "ok\n", result.stderr

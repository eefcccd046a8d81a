"""Leak check: every module function called 10^5 times on valid and on
invalid input keeps the process's memory flat.

Three measures, each taken after a warm-up and a garbage collection:
- the Python heap traced by tracemalloc (objects and buffers that a call
  forgot to release, including the answer texts and raised exceptions);
- the bytes in use in the C allocator's heap, from mallinfo2 (native
  allocations that the C++ side forgot to free; where the C library lacks
  mallinfo2, the resident set size from /proc/self/statm, which is blind to
  leaks that reuse memory freed earlier);
- the reference counts of the objects a call touches (arguments, True and
  False, None, the exception classes), since a leaked reference to an
  existing object costs no memory.
A per-call leak of even one small object or one heap block shows as far more
than the thresholds below after 10^5 calls.
"""

import ctypes
import gc
import os
import sys
import tracemalloc

import pytest

import marnivole._native as native
from support.sample_requests import INVALID, TEXT_FUNCTIONS, VALID

CALLS = 100_000
WARM_UP = 2_000
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")

# The smallest leak per call (one 16-byte block, or one reference) over
# CALLS calls is far above these.
MAX_TRACED_GROWTH = 64 * 1024
MAX_NATIVE_GROWTH = 1024 * 1024
MAX_REFCOUNT_DRIFT = 100

CLASSES = (native.NativeContractTypeError, native.NativeContractValueError, native.NativeStoreValueError,
           AttributeError, TypeError, UnicodeEncodeError)


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _mallinfo2():
    try:
        function = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return None
    function.restype = MallInfo2
    function.argtypes = []
    return function


MALLINFO2 = _mallinfo2()


def native_bytes():
    """Bytes in use in the C heap (small blocks and mapped large ones)."""
    if MALLINFO2 is not None:
        info = MALLINFO2()
        return info.uordblks + info.hblkhd
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


def run(function, calls, count):
    """Calls `function` `count` times, cycling through `calls` (pairs of
    positional and keyword arguments), ignoring the failures."""
    size = len(calls)
    for i in range(count):
        args, kwargs = calls[i % size]
        try:
            function(*args, **kwargs)
        except Exception:
            pass


def watched_objects(calls):
    objects = [True, False, None, *CLASSES]
    for args, kwargs in calls:
        objects.extend(args)
        objects.extend(kwargs.values())
        for value in (*args, *kwargs.values()):
            if isinstance(value, (list, tuple)):
                objects.extend(value)
    return objects


def assert_flat(function, calls):
    watched = watched_objects(calls)
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        run(function, calls, WARM_UP)
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0]
        native_heap = native_bytes()
        counts = [sys.getrefcount(o) for o in watched]

        run(function, calls, CALLS)
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced
        native_growth = native_bytes() - native_heap
        drift = [sys.getrefcount(o) - c for o, c in zip(watched, counts)]
    finally:
        if started:
            tracemalloc.stop()
    assert traced_growth < MAX_TRACED_GROWTH, traced_growth
    assert native_growth < MAX_NATIVE_GROWTH, native_growth
    worst = max(range(len(drift)), key=lambda i: abs(drift[i]))
    assert abs(drift[worst]) < MAX_REFCOUNT_DRIFT, (watched[worst], drift[worst])


def text_calls(texts):
    return [((text,), {}) for text in texts]


# Argument errors go through their own paths (binding, type check, encoding).
ARGUMENT_ERRORS = [((b"{}",), {}), ((), {}), (("{}",), {"payload_json": "{}"}), ((), {"payload": "{}"}),
                   (('"\ud800"',), {}), ((["{}"],), {})]


@pytest.mark.parametrize("name", TEXT_FUNCTIONS)
def test_valid_input(name):
    calls = text_calls(VALID[name]) + [((), {"payload_json": VALID[name][0]})]
    assert_flat(getattr(native, name), calls)


@pytest.mark.parametrize("name", TEXT_FUNCTIONS)
def test_invalid_input(name):
    assert_flat(getattr(native, name), text_calls(INVALID[name]) + ARGUMENT_ERRORS)


def test_stable_id():
    assert_flat(native.stable_id, [
        (("token", ["run-1", "step-a"]), {}),
        (("token", ("é", "😀" * 40)), {}),
        ((), {"kind": "run", "parts": []}),
    ])
    assert_flat(native.stable_id, [
        (("token", "run-1"), {}),
        (("token", ["a", 1]), {}),
        (("token", ["a", "\ud800"]), {}),
        ((b"token", []), {}),
        (("token",), {}),
        (("token", [], []), {}),
        (("token",), {"part": []}),
    ])

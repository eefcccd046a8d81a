"""Calling forms shared by every module function: binding, text arguments,
signatures and doc texts."""

import inspect
import subprocess
import sys

import pytest

import marnivole._native as native

FUNCTION_NAMES = [name for name in native.__all__[5:]]
TEXT_FUNCTIONS = [name for name in FUNCTION_NAMES if name not in ("stable_id", "api_run_server")]

PARAMETERS = {"stable_id": ["kind", "parts"], "api_run_server": []}

MEMORY_READ_DOC = (
    "Build an isolated Native in-memory store from a JSON snapshot, then inspect it.\n"
    "This boundary has no handle to Python-owned backend or meta-store state."
)


class TextSubclass(str):
    pass


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_signature_and_doc(name):
    function = getattr(native, name)
    expected = PARAMETERS.get(name, ["payload_json"])
    assert function.__text_signature__ == "(" + ", ".join(expected) + ")"
    parameters = inspect.signature(function).parameters
    assert list(parameters) == expected
    for parameter in parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty
    assert function.__module__ == "marnivole._native"
    if name == "store_memory_read_json":
        assert function.__doc__ == MEMORY_READ_DOC
    else:
        assert function.__doc__ is None


@pytest.mark.parametrize("name", TEXT_FUNCTIONS)
@pytest.mark.parametrize(
    "args,kwargs",
    [
        ((), {}),
        (("{}", "{}"), {}),
        (("{}",), {"payload_json": "{}"}),
        ((), {"payload": "{}"}),
        ((), {"payload_json": "{}", "other": 1}),
    ],
    ids=["none", "two", "twice", "unknown-keyword", "extra-keyword"],
)
def test_binding_errors(name, args, kwargs):
    with pytest.raises(TypeError) as raised:
        getattr(native, name)(*args, **kwargs)
    assert type(raised.value) is TypeError
    assert not hasattr(raised.value, "code")


@pytest.mark.parametrize("name", TEXT_FUNCTIONS)
@pytest.mark.parametrize("value", [b"{}", None, 1, ["{}"], bytearray(b"{}")])
def test_payload_must_be_text(name, value):
    with pytest.raises(TypeError, match="payload_json"):
        getattr(native, name)(value)
    with pytest.raises(TypeError, match="payload_json"):
        getattr(native, name)(payload_json=value)


@pytest.mark.parametrize("name", TEXT_FUNCTIONS)
def test_lone_surrogate_is_an_encoding_error(name):
    with pytest.raises(UnicodeEncodeError):
        getattr(native, name)('"\ud800"')


@pytest.mark.skipif(not hasattr(native, "canonical_json"), reason="canonical_json not built yet")
def test_keyword_and_subclass_calls_match_positional():
    text = '{"b":1,"a":[true,null]}'
    expected = native.canonical_json(text)
    assert native.canonical_json(payload_json=text) == expected
    assert native.canonical_json(TextSubclass(text)) == expected
    assert type(native.canonical_json(TextSubclass(text))) is str


def test_import_starts_no_thread():
    code = (
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import marnivole._native as m\n"
        "m.__all__\n"
        "after = len(os.listdir('/proc/self/task'))\n"
        "print(before, after)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    before, after = result.stdout.split()
    assert before == after

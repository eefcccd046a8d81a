"""Calling forms shared by every module function: binding, text arguments,
signatures and doc texts."""

import collections
import inspect
import os
import subprocess
import sys

import pytest

import marnivole._native as native
from support import sample_requests as samples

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
    "args,kwargs,named",
    [
        ((), {}, "payload_json"),
        (("{}", "{}"), {}, None),
        (("{}",), {"payload_json": "{}"}, "payload_json"),
        ((), {"payload": "{}"}, "payload"),
        ((), {"payload_json": "{}", "other": 1}, "other"),
        ((), {"Payload_json": "{}"}, "Payload_json"),
        (("{}",), {TextSubclass("payload_json"): "{}"}, "payload_json"),
    ],
    ids=["none", "two", "twice", "unknown-keyword", "extra-keyword", "case", "keyword-subclass-twice"],
)
def test_binding_errors(name, args, kwargs, named):
    with pytest.raises(TypeError) as raised:
        getattr(native, name)(*args, **kwargs)
    assert type(raised.value) is TypeError
    assert not hasattr(raised.value, "code")
    assert name in str(raised.value)
    if named is not None:
        assert f"'{named}'" in str(raised.value)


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


# ---------------------------------------------------------------------------
# Every function built so far, on sample requests


class OddText(str):
    """A str subclass whose Python-level methods lie; the text itself counts."""

    def encode(self, *args, **kwargs):
        return b"[]"

    def __str__(self):
        return "[]"

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


CALLING_FORMS = {
    "keyword": lambda function, text: function(payload_json=text),
    "subclass": lambda function, text: function(TextSubclass(text)),
    "subclass-keyword": lambda function, text: function(payload_json=TextSubclass(text)),
    "odd-subclass": lambda function, text: function(OddText(text)),
}


@pytest.mark.parametrize("form", sorted(CALLING_FORMS))
@pytest.mark.parametrize("name", samples.TEXT_FUNCTIONS)
def test_calling_forms_give_the_positional_outcome(name, form):
    for text in samples.VALID[name] + samples.INVALID[name]:
        expected = samples.outcome(name, text)
        assert samples.outcome(name, text, CALLING_FORMS[form]) == expected
        if expected[0] == "ok" and name not in samples.BOOL_FUNCTIONS:
            assert type(CALLING_FORMS[form](getattr(native, name), text)) is str


@pytest.mark.parametrize(
    "name,request_,expected",
    [
        ("metadata_filter_matches", '{"metadata": {"a": 1}, "where": {"a": 1}}', True),
        ("metadata_filter_matches", '{"metadata": {"a": 1}, "where": {"a": 2}}', False),
        ("workflow_terminal_reachable",
         '{"node_ids": ["s", "t"], "join_ids": [], "edges": [["s", "t"]], "start_node_id": "s", "terminal_ids": ["t"]}',
         True),
        ("workflow_terminal_reachable",
         '{"node_ids": ["s", "t"], "join_ids": [], "edges": [], "start_node_id": "s", "terminal_ids": ["t"]}',
         False),
    ],
)
def test_predicates_return_bool_objects(name, request_, expected):
    assert getattr(native, name)(request_) is expected
    assert getattr(native, name)(payload_json=request_) is expected


def test_text_is_passed_unchanged():
    # No trimming at an embedded NUL, no normalisation, no byte-order mark skipped.
    with pytest.raises(native.NativeContractValueError, match="trailing characters"):
        native.canonical_json("[1]\x00")
    with pytest.raises(native.NativeContractValueError):
        native.canonical_json("\ufeff[]")
    assert native.canonical_json('"e\u0301\U0001f600"') == '"e\u0301\U0001f600"'
    assert native.canonical_json('"\\u0000"') == '"\\u0000"'


def test_error_mapping_edges():
    with pytest.raises(native.NativeContractValueError) as raised:
        native.runtime_decide_retry("nope")
    assert not hasattr(raised.value, "code")
    assert raised.value.args == ("expected ident at line 1 column 2",)

    with pytest.raises(native.NativeContractValueError) as raised:
        native.canonical_json("nope")
    assert raised.value.code == "MARNIVOLE_CONTRACT_INVALID_JSON"
    assert raised.value.args == ("invalid JSON contract payload: expected ident at line 1 column 2",)
    assert "code" not in vars(native.NativeContractValueError)

    try:
        native.metadata_filter_matches('{"metadata": {}, "where": 5}')
    except TypeError as error:  # a handler for TypeError catches the contract type error
        assert type(error) is native.NativeContractTypeError
        assert error.code == "MARNIVOLE_CONTRACT_METADATA_FILTER_WHERE_TYPE"
    else:
        raise AssertionError("no error")

    with pytest.raises(AttributeError) as raised:
        try:
            native.apply_state_update('{"state": {"k": 3}, "state_update": [["a", {"k": 1}]]}')
        except ValueError:
            raise AssertionError("caught as a value error")
    assert type(raised.value) is AttributeError
    assert raised.value.code == "MARNIVOLE_CONTRACT_STATE_UPDATE_TARGET_TYPE"

    try:
        native.store_memory_read_json('{"snapshot": {}}')
    except ValueError as error:
        assert type(error) is native.NativeStoreValueError
        assert error.code == "MARNIVOLE_STORE_INVALID_PAYLOAD"
        assert error.args == (str(error),)
    else:
        raise AssertionError("no error")


# ---------------------------------------------------------------------------
# stable_id(kind, parts)

TOKEN_ID = "69bb26b3-7362-585d-9a66-a044a0c248c5"  # stable_id("token", ["run-1", "step-a"])


class ListSubclass(list):
    pass


class TupleSubclass(tuple):
    pass


class Parts:
    """A sequence by __len__ and __getitem__ only, with faults on request."""

    def __init__(self, items, length=None, failing=None):
        self.items, self.length, self.failing = items, length, failing

    def __len__(self):
        if self.length == "fail":
            raise ValueError("no length")
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, index):
        if index == self.failing:
            raise KeyError(index)
        return self.items[index]


@pytest.mark.parametrize(
    "args,kwargs",
    [
        (("token", ["run-1", "step-a"]), {}),
        (("token", ("run-1", "step-a")), {}),
        (("token", ListSubclass(["run-1", "step-a"])), {}),
        (("token", TupleSubclass(["run-1", "step-a"])), {}),
        (("token", collections.deque(["run-1", "step-a"])), {}),
        (("token", collections.UserList(["run-1", "step-a"])), {}),
        (("token", Parts(["run-1", "step-a"])), {}),
        (("token", Parts(["run-1", "step-a", "ignored"], length=2)), {}),
        (("token", [TextSubclass("run-1"), OddText("step-a")]), {}),
        ((TextSubclass("token"), ["run-1", "step-a"]), {}),
        (("token",), {"parts": ["run-1", "step-a"]}),
        ((), {"parts": ("run-1", "step-a"), "kind": "token"}),
    ],
)
def test_stable_id_accepts_any_sequence_of_str(args, kwargs):
    assert native.stable_id(*args, **kwargs) == TOKEN_ID


@pytest.mark.parametrize(
    "args,kwargs,named",
    [
        (("token", "run-1"), {}, "parts"),
        (("token", TextSubclass("run-1")), {}, "parts"),
        (("token", ""), {}, "parts"),
        (("token", b"run-1"), {}, "parts"),
        (("token", bytearray(b"r")), {}, "parts"),
        (("token", memoryview(b"r")), {}, "parts"),
        (("token", range(2)), {}, "parts"),
        (("token", {"run-1": 1}), {}, "parts"),
        (("token", {"run-1"}), {}, "parts"),
        (("token", iter(["run-1"])), {}, "parts"),
        (("token", None), {}, "parts"),
        (("token", 5), {}, "parts"),
        (("token", ["run-1", None]), {}, "parts"),
        (("token", [b"run-1"]), {}, "parts"),
        (("token", ["run-1", "\udc00"]), {}, "parts"),
        (("token", Parts(["a"], length="fail")), {}, "parts"),
        (("token", Parts(["a", "b"], failing=1)), {}, "parts"),
        (("token", Parts(["a"], length=3)), {}, "parts"),
        # A sequence claiming a huge length: refused at its first missing item,
        # with nothing allocated for the items it never produces.
        (("token", Parts(["a"], length=2**62)), {}, "parts"),
        (("token", Parts(["a"], length=2**40)), {}, "parts"),
        ((None, []), {}, "kind"),
        ((b"token", []), {}, "kind"),
        (("\ud800", []), {}, "kind"),
        ((["token"], []), {}, "kind"),
        (("token",), {}, "parts"),
        ((), {"parts": []}, "kind"),
        ((), {}, "kind"),
        (("token", [], []), {}, None),
        (("token", []), {"kind": "token"}, "kind"),
        (("token",), {"parts": [], "kind": "x"}, "kind"),
        (("token",), {"part": []}, "part"),
        (("token", []), {"extra": 1}, "extra"),
    ],
)
def test_stable_id_argument_errors(args, kwargs, named):
    with pytest.raises(TypeError) as raised:
        native.stable_id(*args, **kwargs)
    assert type(raised.value) is TypeError
    assert not hasattr(raised.value, "code")
    assert "stable_id" in str(raised.value)
    if named is not None:
        assert f"'{named}'" in str(raised.value)


class Interrupted(BaseException):
    pass


class Raising:
    """A sequence whose __len__ or __getitem__ raises the given exception."""

    def __init__(self, exception, where):
        self.exception, self.where = exception, where

    def __len__(self):
        if self.where == "len":
            raise self.exception
        return 1

    def __getitem__(self, index):
        raise self.exception


@pytest.mark.parametrize("where", ["len", "item"])
@pytest.mark.parametrize(
    "exception",
    [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), Interrupted("x"), MemoryError()],
    ids=lambda e: type(e).__name__,
)
def test_stable_id_lets_interrupts_and_memory_errors_through(exception, where):
    # Ctrl-C stays Ctrl-C: exceptions that are not Exception subclasses, and
    # MemoryError, leave unchanged (the very object).
    with pytest.raises(BaseException) as raised:
        native.stable_id("token", Raising(exception, where))
    assert raised.value is exception


@pytest.mark.parametrize("where", ["len", "item"])
@pytest.mark.parametrize("exception", [ValueError("v"), KeyError(1), IndexError(0), RuntimeError("r")],
                         ids=lambda e: type(e).__name__)
def test_stable_id_turns_other_read_failures_into_type_error(exception, where):
    with pytest.raises(TypeError) as raised:
        native.stable_id("token", Raising(exception, where))
    assert type(raised.value) is TypeError
    assert "'parts'" in str(raised.value)


def test_calls_start_no_thread():
    code = (
        "import os, sys\n"
        "sys.path.insert(0, os.getcwd())\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "from support import sample_requests as samples\n"
        "import marnivole._native as native\n"
        "for name in samples.TEXT_FUNCTIONS:\n"
        "    for text in samples.VALID[name] + samples.INVALID[name]:\n"
        "        samples.outcome(name, text)\n"
        "native.stable_id('token', ['run-1'])\n"
        "print(before, len(os.listdir('/proc/self/task')))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                            cwd=os.path.dirname(os.path.abspath(__file__)))
    before, after = result.stdout.split()
    assert before == after

"""The module object: attributes, `__all__` and the exception classes."""

import importlib.util
import subprocess
import sys

import pytest

import marnivole._native as native

ATTRIBUTES_FIRST = [
    "__version__",
    "CONTRACT_VERSION",
    "NativeContractTypeError",
    "NativeContractValueError",
    "NativeStoreValueError",
]

# The functions in the order the module adds them; `__all__` holds those
# built so far, in this order.
FUNCTIONS = [
    "stable_id", "stable_id_json", "canonical_json", "evidence_pack_digest_hash",
    "metadata_filter_matches", "normalize_metadata_filter", "short_id_transform",
    "apply_state_update", "canonical_entity_event", "replay_entity_events",
    "workflow_may_reach_join", "workflow_terminal_reachable", "runtime_select_route",
    "runtime_plan_successors", "runtime_apply_join_arrival", "runtime_decide_retry",
    "runtime_plan_nested_invocation", "runtime_decide_dispatch",
    "runtime_decide_budget_suspend", "runtime_scheduler_tick", "api_health", "api_authorize",
    "api_sse_frame", "api_mcp_result", "api_cli_health", "api_run_server",
    "store_memory_read_json", "store_sqlite_json", "store_postgres_json",
]

EXCEPTIONS = {
    "NativeContractTypeError": TypeError,
    "NativeContractValueError": ValueError,
    "NativeStoreValueError": ValueError,
}


# The rows built so far: the contract functions, the runtime decisions, the
# role rule, the memory read and the PostgreSQL bridge. Every later row keeps
# its place in FUNCTIONS.
BUILT = FUNCTIONS[:20] + ["api_authorize", "store_memory_read_json", "store_postgres_json"]

MODULE_DUNDERS = {"__all__", "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_all_lists_attributes_in_order_of_addition():
    assert type(native.__all__) is list
    assert native.__all__[:5] == ATTRIBUTES_FIRST
    functions = native.__all__[5:]
    assert functions == [name for name in FUNCTIONS if name in functions]
    assert [name for name in functions if name in BUILT] == BUILT
    for name in native.__all__:
        assert type(name) is str
        assert hasattr(native, name)


def test_module_holds_only_what_all_lists():
    assert set(vars(native)) - MODULE_DUNDERS == set(native.__all__)
    assert len(set(native.__all__)) == len(native.__all__)


def test_functions_are_builtins_bound_to_the_module():
    for name in native.__all__[5:]:
        function = getattr(native, name)
        assert type(function) is type(len)
        assert function.__name__ == name
        assert function.__self__ is native
        assert function.__module__ == "marnivole._native"


def test_doc_and_versions():
    assert native.__doc__ == ""
    assert type(native.__version__) is str and native.__version__ == "0.2.0"
    assert type(native.CONTRACT_VERSION) is str and native.CONTRACT_VERSION == "1.0.0"


@pytest.mark.parametrize("name,base", sorted(EXCEPTIONS.items()))
def test_exception_classes(name, base):
    cls = getattr(native, name)
    assert issubclass(cls, base)
    assert cls.__module__ == "marnivole._native"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__doc__ is None
    for other in EXCEPTIONS:
        if other != name:
            assert not issubclass(cls, getattr(native, other))
    assert not hasattr(cls, "code")


def _second_module_object():
    module_location = importlib.util.find_spec("marnivole._native")
    module = importlib.util.module_from_spec(module_location)
    module_location.loader.exec_module(module)
    return module


def test_second_module_object_shares_exception_classes():
    other = _second_module_object()
    assert other is not native
    for name in EXCEPTIONS:
        assert getattr(other, name) is getattr(native, name)
    assert other.__all__ == native.__all__
    for name in native.__all__[5:]:
        assert getattr(other, name) is not getattr(native, name)
    assert sys.modules["marnivole._native"] is native


def test_second_module_object_raises_the_shared_classes():
    other = _second_module_object()
    with pytest.raises(native.NativeContractValueError) as raised:
        other.canonical_json("[1,]")
    assert raised.value.code == "MARNIVOLE_CONTRACT_INVALID_JSON"
    assert other.stable_id.__self__ is other


# Run by the subinterpreter: the same classes, its own functions, the same
# answers and error mapping, and no thread started.
IN_SUBINTERPRETER = r'''
import threading
import marnivole._native as native
for name in ("NativeContractTypeError", "NativeContractValueError", "NativeStoreValueError"):
    assert id(getattr(native, name)) == classes[name], name
assert id(native.canonical_json) != function
assert ",".join(native.__all__) == all_names
assert native.canonical_json(document) == answer
try:
    native.metadata_filter_matches('{"metadata": {}, "where": 2}')
except native.NativeContractTypeError as error:
    assert error.code == "MARNIVOLE_CONTRACT_METADATA_FILTER_WHERE_TYPE"
else:
    raise AssertionError("no error")
try:
    native.store_memory_read_json("{")
except native.NativeStoreValueError as error:
    assert error.code == "MARNIVOLE_STORE_INVALID_JSON"
else:
    raise AssertionError("no error")
assert threading.active_count() == 1
'''

MAIN_INTERPRETER = r'''
import _xxsubinterpreters as interpreters
import marnivole._native as native

document = '{"b":[1.5,-0],"a":"\\u00e9"}'
shared = {"function": id(native.canonical_json), "all_names": ",".join(native.__all__),
          "document": document, "answer": native.canonical_json(document)}
code = "classes = {%s}\n" % ", ".join(
    f"{name!r}: {id(getattr(native, name))}"
    for name in ("NativeContractTypeError", "NativeContractValueError", "NativeStoreValueError"))
interpreter = interpreters.create(isolated=False)
try:
    interpreters.run_string(interpreter, code + SUBINTERPRETER, shared=shared)
finally:
    interpreters.destroy(interpreter)
assert native.canonical_json("[]") == "[]"
print("ok")
'''


def test_subinterpreter_module_shares_exception_classes():
    pytest.importorskip("_xxsubinterpreters")
    # In a child process: the check runs two interpreters in one process,
    # and a fault there must not take the test run down with it.
    script = f"SUBINTERPRETER = {IN_SUBINTERPRETER!r}\n" + MAIN_INTERPRETER
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr

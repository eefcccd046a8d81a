"""The module object: attributes, `__all__` and the exception classes."""

import importlib.util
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


def test_all_lists_attributes_in_order_of_addition():
    assert native.__all__[:5] == ATTRIBUTES_FIRST
    functions = native.__all__[5:]
    assert functions == [name for name in FUNCTIONS if name in functions]
    for name in native.__all__:
        assert hasattr(native, name)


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
    spec = importlib.util.find_spec("marnivole._native")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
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

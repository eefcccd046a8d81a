// Module functions of the contract group: stable ids, the evidence digest,
// the metadata filter, short ids, state updates, entity events and the
// workflow topology checks. Each hands the argument text unchanged to its
// contract entry point and raises a ContractError through the contract
// mapping (contract_errors.h). Interpreter lock held throughout.
#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "contract_errors.h"
#include "functions.h"
#include "py_ref.h"

#include "contracts/canonical_json.h"
#include "contracts/entity_event.h"
#include "contracts/evidence_digest.h"
#include "contracts/where_filter.h"
#include "contracts/short_id.h"
#include "contracts/stable_id.h"
#include "contracts/state_update.h"
#include "contracts/workflow_topology.h"

namespace marnivole::py {

namespace {

template <class Operation>
PyObject* text_call(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Operation&& operation) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string_view> text = payload_json_argument(function, args, nargs, kwnames);
    if (!text) return nullptr;
    auto result = operation(*text);
    if (!result) return raise_contract_error(result.error());
    if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, bool>) {
      return bool_result(*result);
    } else {
      return text_result(*result);
    }
  });
}

// Whether the pending exception, raised while stable_id reads its
// arguments, stays as it is: exceptions that are not Exception subclasses
// (KeyboardInterrupt, SystemExit: Ctrl-C must stay Ctrl-C) and MemoryError.
// Every other failure becomes the TypeError naming the parameter.
bool passes_unchanged() {
  return PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception);
}

// Replaces the pending exception by "parts must be a sequence of str",
// unless it passes unchanged.
void raise_parts_type(PyObject* parts) {
  if (passes_unchanged()) return;
  PyErr_Clear();
  raise_argument_type("stable_id", "parts", "a sequence of str", parts);
}

// A text argument of stable_id; a failure is a TypeError naming the
// parameter (a string that cannot be encoded as UTF-8 included), unless it
// passes unchanged.
std::optional<std::string_view> stable_id_text(const char* parameter, PyObject* value) {
  std::optional<std::string_view> text = text_argument("stable_id", parameter, value);
  if (!text && !PyErr_ExceptionMatches(PyExc_TypeError) && !passes_unchanged()) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "stable_id() argument '%s' must hold text encodable as UTF-8", parameter);
  }
  return text;
}

}  // namespace

MARNIVOLE_PY_FUNCTION(stable_id) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kNames[] = {"kind", "parts"};
    PyObject* bound[2] = {nullptr, nullptr};
    if (!bind_arguments("stable_id", kNames, args, nargs, kwnames, bound)) return nullptr;
    std::optional<std::string_view> kind = stable_id_text("kind", bound[0]);
    if (!kind) return nullptr;
    PyObject* parts_object = bound[1];
    if (PyUnicode_Check(parts_object) || !PySequence_Check(parts_object)) {
      raise_argument_type("stable_id", "parts", "a sequence of str", parts_object);
      return nullptr;
    }
    const Py_ssize_t count = PySequence_Size(parts_object);
    if (count < 0) {
      raise_parts_type(parts_object);
      return nullptr;
    }
    // The items are kept alive while their UTF-8 views are in use. The
    // length is the sequence's own claim, so room is reserved only up to a
    // small bound: a sequence reporting a huge length must not make us
    // allocate for items it never produces.
    constexpr Py_ssize_t kReservedParts = 64;
    std::vector<PyRef> items;
    std::vector<std::string_view> parts;
    items.reserve(static_cast<std::size_t>(std::min(count, kReservedParts)));
    parts.reserve(static_cast<std::size_t>(std::min(count, kReservedParts)));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(parts_object, i));
      if (!item) {
        raise_parts_type(parts_object);
        return nullptr;
      }
      std::optional<std::string_view> part = stable_id_text("parts", item.get());
      if (!part) return nullptr;
      parts.push_back(*part);
      items.push_back(std::move(item));
    }
    return text_result(uuid_hyphenated(marnivole::stable_id(*kind, parts)));
  });
}

MARNIVOLE_PY_FUNCTION(stable_id_json) {
  return text_call("stable_id_json", args, nargs, kwnames,
                   [](std::string_view text) -> std::expected<std::string, ContractError> {
                     std::expected<Uuid, ContractError> id = stable_id_from_json(text);
                     if (!id) return std::unexpected(std::move(id.error()));
                     return uuid_hyphenated(*id);
                   });
}

MARNIVOLE_PY_FUNCTION(canonical_json) {
  return text_call("canonical_json", args, nargs, kwnames, canonical_json_from_str);
}

MARNIVOLE_PY_FUNCTION(evidence_pack_digest_hash) {
  return text_call("evidence_pack_digest_hash", args, nargs, kwnames, evidence_pack_digest_hash_from_str);
}

MARNIVOLE_PY_FUNCTION(metadata_filter_matches) {
  return text_call("metadata_filter_matches", args, nargs, kwnames, metadata_filter_matches_from_str);
}

MARNIVOLE_PY_FUNCTION(normalize_metadata_filter) {
  return text_call("normalize_metadata_filter", args, nargs, kwnames, normalize_metadata_filter_from_str);
}

MARNIVOLE_PY_FUNCTION(short_id_transform) {
  return text_call("short_id_transform", args, nargs, kwnames, short_id_transform_from_str);
}

MARNIVOLE_PY_FUNCTION(apply_state_update) {
  return text_call("apply_state_update", args, nargs, kwnames, apply_state_update_from_str);
}

MARNIVOLE_PY_FUNCTION(canonical_entity_event) {
  return text_call("canonical_entity_event", args, nargs, kwnames, canonical_entity_event_from_str);
}

MARNIVOLE_PY_FUNCTION(replay_entity_events) {
  return text_call("replay_entity_events", args, nargs, kwnames, replay_entity_events_from_str);
}

MARNIVOLE_PY_FUNCTION(workflow_may_reach_join) {
  return text_call("workflow_may_reach_join", args, nargs, kwnames, workflow_may_reach_join_from_str);
}

MARNIVOLE_PY_FUNCTION(workflow_terminal_reachable) {
  return text_call("workflow_terminal_reachable", args, nargs, kwnames, workflow_terminal_reachable_from_str);
}

}  // namespace marnivole::py
